#pragma once

#include <string>
#include <string_view>

namespace sash {

// `text` made safe to stand inside one line: the C0 controls, DEL, the C1
// controls (U+0080 to U+009F) and each byte of an ill-formed UTF-8 sequence
// become "\xNN" (upper-case hex), and '\' becomes "\\", so text from outside
// can neither end the line, nor drive a terminal, nor pass for an escape.
// Every other character, non-ASCII ones included, is kept.
std::string escape_log_text(std::string_view text);

// Writes "[tag] text\n" to standard error in one call, so lines of threads
// writing at once never mix. `text` is escaped (escape_log_text); `tag` is
// the caller's own word and goes as it is.
void log_line(std::string_view tag, std::string_view text);

// Writes `line`, escaped, and a line end to standard error in one call, for
// a line whose tag its maker already wrote.
void write_stderr_line(std::string_view line);

}  // namespace sash
