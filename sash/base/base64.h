#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sash/base/bytes.h"
#include "sash/base/result.h"

namespace sash {

// Standard Base64 (RFC 4648 alphabet, '=' padding required). Surrounding
// ASCII whitespace is ignored; any other stray character fails with a text
// beginning "invalid Base64: ".
Result<Bytes> decode_base64(std::string_view text);

// Standard Base64 of `data`, padded.
std::string encode_base64(std::span<const std::uint8_t> data);
std::string encode_base64(std::string_view data);

}  // namespace sash
