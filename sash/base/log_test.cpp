#include "sash/base/log.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sash
