/*
 * Table-driven checks of the ASCII helpers: case folding limited to A-Z, trimming of exactly four
 * space bytes, and hex digits read and written in both cases.
 */
#include "sash/base/ascii.h"

#include <gtest/gtest.h>

namespace sash {
namespace {

TEST(Ascii, CaseFoldsOnlyAToZ) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Location", "location", true},
      {"GAMEASSETS", "gameassets", true},
      {"a-Z_0@[`{", "A-z_0@[`{", true},  // the bytes around A-Z and a-z stay
      {"\xC3\x89", "\xC3\xA9", false},   // no folding beyond ASCII
      {"abc", "abd", false},
      {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " " + testing::PrintToString(c.b));
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal);
    // The string form of lower-casing must agree with the direct comparison, so both paths are
    // held to the same expectation.
    EXPECT_EQ(to_lower_ascii(c.a) == to_lower_ascii(c.b), c.equal);
    // Any text begins with its own first half, so this holds for every case; for "abc" the half is
    // "a", and for "" it is "".
    EXPECT_TRUE(starts_with_ignoring_case(c.a, c.a.substr(0, c.a.size() / 2)));
  }
  EXPECT_EQ(to_lower_ascii("HTTPS://X.Y"), "https://x.y");
  EXPECT_TRUE(starts_with_ignoring_case("LOCATION: /a", "location:"));
  EXPECT_FALSE(starts_with_ignoring_case("Loc", "location:"));
}

TEST(Ascii, TrimsSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {" \t\r\n", ""}, {"a", "a"}, {"\r\n a b \t", "a b"}, {"\va\f", "\va\f"}};
  // Vertical tab and form feed are not in the trimmed set, so "\va\f" comes back unchanged.
  for (auto [in, out] : cases) EXPECT_EQ(trim_ascii_space(in), out) << testing::PrintToString(in);
}

TEST(Ascii, HexDigitsInEitherCase) {
  // '/', ':', '@' and '`' are the bytes just outside the digit and letter ranges, so they catch
  // off-by-one range bounds.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},   {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1},  {'/', -1},   {':', -1},
                                        {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (auto [c, value] : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(hex_value(c), value);
    EXPECT_EQ(is_hex_digit(c), value >= 0);
    if (value >= 0) {
      // Writing a digit and reading it back is the identity, in either case.
      EXPECT_EQ(hex_value(upper_hex_digit(static_cast<unsigned>(value))), value);
      EXPECT_EQ(hex_value(lower_hex_digit(static_cast<unsigned>(value))), value);
    }
  }
  EXPECT_EQ(upper_hex_digit(0x1A), 'A');  // only the low four bits count
  EXPECT_EQ(lower_hex_digit(0x1A), 'a');
  std::string escaped;
  // Each byte splits into a high and a low nibble, one upper-case digit each; 0x23 gives "%23" and
  // 0xAB gives "%AB".
  for (unsigned char c : {0x00, 0x20, 0x23, 0xAB, 0xFF}) append_percent_escape(escaped, c);
  EXPECT_EQ(escaped, "%00%20%23%AB%FF");
}

}  // namespace
}  // namespace sash
