#include "sash/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sash {
namespace {

TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                  // two-byte sequence
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // three-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence
      {"\x80", fffd},                            // lone continuation byte
      {"\xC0\xAF", fffd + fffd},                 // overlong: never a lead byte
      {"\xE0\x80", fffd + fffd},                 // overlong lead: two marks
      {"\xE2\x82", fffd},                        // truncated at the end: one replacement
      {"\xE2\x82x", fffd + "x"},                 // truncated before ASCII
      {"a\xF0\x9F\x98"
       "b",
       "a" + fffd + "b"},                               // truncated inside: one mark
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\xE0\x80\x80", fffd + fffd + fffd},  // overlong three-byte
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(to_valid_utf8(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

}  // namespace
}  // namespace sash
