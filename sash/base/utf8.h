#pragma once

#include <string>
#include <string_view>

namespace sash {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart is replaced
// by one U+FFFD, everything else kept.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace sash
