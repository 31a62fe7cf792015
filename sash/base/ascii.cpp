/*
 * Text-level ASCII helpers built on the per-byte to_lower_ascii from the header, so case folding
 * touches only A-Z and every other byte passes through as it is.
 */
#include "sash/base/ascii.h"

namespace sash {

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view k_space = " \t\r\n";
  auto b = text.find_first_not_of(k_space);
  // Empty or all-space input has no first non-space byte, so an empty view is returned before the
  // end is searched.
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(k_space);
  return text.substr(b, e - b + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // With equal lengths, a prefix match over the whole length means every byte matched.
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (to_lower_ascii(text[i]) != to_lower_ascii(prefix[i])) return false;
  }
  return true;
}

}  // namespace sash
