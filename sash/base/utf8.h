#pragma once

#include <string>
#include <string_view>

namespace sash {

// The length of the well-formed UTF-8 sequence at the start of `bytes` (not
// empty), or the negated length of its maximal ill-formed prefix (at least 1).
int utf8_sequence_length(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart is replaced
// by one U+FFFD, everything else kept.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace sash
