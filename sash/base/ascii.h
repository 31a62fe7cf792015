#pragma once

// ASCII only, whatever the locale: protocol text (schemes, header names,
// hex) is compared byte by byte.

#include <string>
#include <string_view>

namespace sash {

constexpr char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char to_upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with A-Z lower-cased; every other byte kept.
std::string to_lower_ascii(std::string_view text);

// True when `a` and `b` are equal after lower-casing A-Z.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, A-Z compared without case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The hex digit of `v` (0 to 15) in upper or lower case.
constexpr char upper_hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
constexpr char lower_hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Appends `c` as a URL escape: '%' and two upper-case hex digits.
inline void append_percent_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(upper_hex_digit(c >> 4));
  out.push_back(upper_hex_digit(c));
}

// `text` without leading and trailing spaces, tabs, CRs and LFs.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace sash
