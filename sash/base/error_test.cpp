#include "sash/base/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "sash/base/result.h"

namespace sash {
namespace {

TEST(Error, CodeErrnoAndTextTravelTogether) {
  struct Case {
    std::string_view name;
    Error error;
    ErrorCode code;
    int os_error;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain", Error("no such window"), ErrorCode::failed, 0, "no such window"},
      {"coded", Error(ErrorCode::closed, "semaphore closed"), ErrorCode::closed, 0,
       "semaphore closed"},
      {"errno", Error::from_errno(ENOENT), ErrorCode::os, ENOENT, "No such file or directory"},
      {"errno with context", Error::from_errno(EACCES).with_context("cannot replace /bin/x"),
       ErrorCode::os, EACCES, "cannot replace /bin/x: Permission denied"},
      {"code with context", Error(ErrorCode::closed, "closed").with_context("fetch"),
       ErrorCode::closed, 0, "fetch: closed"},
      {"fail_errno", fail_errno(EISDIR).error(), ErrorCode::os, EISDIR, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.os_error(), c.os_error);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(Error, ShowsOnlyItsTextWhereverItIsPrinted) {
  Error error = Error::from_errno(ENOENT).with_context("cannot read a.txt");
  EXPECT_EQ(fmt::format("[{}]", error), "[cannot read a.txt: No such file or directory]");
  EXPECT_EQ(fmt::format("{:>8}", Error("ab")), "      ab");  // format specs reach the text
  std::ostringstream out;
  out << error << '|' << ErrorCode::os << '|' << ErrorCode::cancelled;
  EXPECT_EQ(out.str(), error.message() + "|os|cancelled");
  std::string as_string = Result<int>(fail(error)).error();
  EXPECT_EQ(as_string, error.message());
}

}  // namespace
}  // namespace sash
