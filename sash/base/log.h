#pragma once

#include <string_view>

namespace sash {

// Writes "[tag] text\n" to standard error in one call, so lines of threads
// writing at once never mix.
void log_line(std::string_view tag, std::string_view text);

// Writes `line` and a line end to standard error in one call, for a line
// whose tag its maker already wrote.
void write_stderr_line(std::string_view line);

}  // namespace sash
