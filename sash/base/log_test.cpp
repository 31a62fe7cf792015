#include "sash/base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace sash {
namespace {

TEST(LogLine, WritesOneTaggedLine) {
  struct Case {
    std::string_view tag, text, line;
  };
  const Case cases[] = {
      {"assetstore", "write 0123456789 failed: No space left on device",
       "[assetstore] write 0123456789 failed: No space left on device\n"},
      {"sash", "", "[sash] \n"},
      {"sash", "a % sign and a \"quote\"", "[sash] a % sign and a \"quote\"\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    log_line(c.tag, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    testing::internal::CaptureStderr();
    write_stderr_line(c.line.substr(0, c.line.size() - 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// Outside text inside a line: nothing may end the line, steer a terminal, be
// taken for an escape, or reach the reader as broken UTF-8.
TEST(EscapeLogText, EscapesControlsBrokenUtf8AndTheEscapeCharacter) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text, escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /a/b.png?v=1&e=2 %0D", "plain /a/b.png?v=1&e=2 %0D"},
      // Valid non-ASCII text stays, the line's own dash and ellipsis too.
      {"\xE2\x80\x94 \xE2\x80\xA6 d/\xC3\xA9 \xF0\x9F\x8E\xAE",
       "\xE2\x80\x94 \xE2\x80\xA6 d/\xC3\xA9 \xF0\x9F\x8E\xAE"},
      {"b/x\r\nX-Injected: 1.bin", "b/x\\x0D\\x0AX-Injected: 1.bin"},
      {"a\0b\tc\x1B[31md\x7F"sv, "a\\x00b\\x09c\\x1B[31md\\x7F"},
      // C1 controls (CSI is U+009B), but not the character after them.
      {"\xC2\x9B"
       "2J \xC2\x80 \xC2\x9F \xC2\xA0",
       "\\xC2\\x9B"
       "2J \\xC2\\x80 \\xC2\\x9F \xC2\xA0"},
      // Ill-formed: a lone byte, a cut sequence, an overlong form, a
      // surrogate; each byte of the ill-formed part is shown.
      {"\xFF", "\\xFF"},
      {"\xE2\x80x", "\\xE2\\x80x"},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xE2\x80", "\\xE2\\x80"},
      // A backslash is doubled, so a written "\x0A" is not a line end.
      {"C:\\x0A", "C:\\\\x0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.text;
    testing::internal::CaptureStderr();
    log_line("assetstore", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[assetstore] " + std::string(c.escaped) + "\n");
    testing::internal::CaptureStderr();
    write_stderr_line(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.escaped) + "\n");
  }
}

}  // namespace
}  // namespace sash
