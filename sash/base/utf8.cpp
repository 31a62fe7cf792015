/*
 * Checks UTF-8 one sequence at a time. utf8_sequence_length returns the length of a well-formed
 * sequence, or minus the number of bytes in an ill-formed prefix. The other two functions step
 * through the text by that length: one rejects the first ill-formed part, the other replaces each
 * ill-formed part with U+FFFD.
 */
#include "sash/base/utf8.h"

namespace sash {

int utf8_sequence_length(std::string_view s) {
  // s must not be empty: its first byte is read unchecked.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  // Only the second byte gets the narrowed range, which excludes overlong forms, surrogates and
  // anything above U+10FFFF; later bytes go back to 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF are ill-formed on their own.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // A cut sequence counts only the bytes present: 0xE2 0x80 at the end of s gives -2.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = utf8_sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

}  // namespace sash
