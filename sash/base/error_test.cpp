/*
 * Checks that an Error keeps its ErrorCode, its errno and its text together, whether it is built
 * from plain text, from a code, from an errno, from a std::error_code or from a failed filesystem
 * call. It also checks that printing an Error through fmt or a stream shows only its text.
 * with_context puts "context: " before the text and leaves the code and the errno unchanged. Each
 * test runs a table of cases under SCOPED_TRACE, so a failing row is named in the report.
 */
#include "sash/base/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ios>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>

#include "sash/base/result.h"

namespace sash {
namespace {

// Text alone gives ErrorCode::failed and errno 0; an errno gives ErrorCode::os and the system's
// text for that errno.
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

// Neither fmt nor a stream output adds the code or the errno to the text.
TEST(Error, ShowsOnlyItsTextWhereverItIsPrinted) {
  Error error = Error::from_errno(ENOENT).with_context("cannot read a.txt");
  EXPECT_EQ(fmt::format("[{}]", error), "[cannot read a.txt: No such file or directory]");
  // The format spec is applied to the text itself: "ab" padded to a width of 8 gets six leading
  // spaces.
  EXPECT_EQ(fmt::format("{:>8}", Error("ab")), "      ab");  // format specs reach the text
  std::ostringstream out;
  // An ErrorCode on its own prints as its name.
  out << error << '|' << ErrorCode::os << '|' << ErrorCode::cancelled;
  EXPECT_EQ(out.str(), error.message() + "|os|cancelled");
}

// The text is taken only by asking for it, so no caller passes an error on
// as a bare string and drops its code on the way.
static_assert(!std::is_convertible_v<Error, std::string>);
static_assert(!std::is_convertible_v<Error, std::string_view>);
static_assert(!std::is_convertible_v<Error, const char*>);

// The system and generic categories become ErrorCode::os with the errno. Other categories, and an
// empty code, become ErrorCode::failed with errno 0. In every case the text is the error_code's
// own message().
TEST(Error, FromAnErrorCodeKeepsItsTextAndAnErrnoOfTheSystem) {
  struct Case {
    std::string_view name;
    std::error_code error;
    ErrorCode code;
    int os_error;
  };
  const Case cases[] = {
      {"system category", {ENOENT, std::system_category()}, ErrorCode::os, ENOENT},
      {"generic category", std::make_error_code(std::errc::permission_denied), ErrorCode::os,
       EACCES},
      {"iostream category", std::make_error_code(std::io_errc::stream), ErrorCode::failed, 0},
      {"future category", std::make_error_code(std::future_errc::broken_promise), ErrorCode::failed,
       0},
      {"no error", {}, ErrorCode::failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = Error::from_error_code(c.error);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.os_error(), c.os_error);
    EXPECT_EQ(error.message(), c.error.message());
  }
}

TEST(Error, AFileSystemFailureArrivesAsTheFailedCallsErrno) {
  // A file where a directory is needed, and a file that is not there: the
  // calls report their errno, which reaches the Error with the same text.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "error_test_fs";
  // Clears anything left by an earlier run before the files are made.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  struct Case {
    std::string_view name;
    std::function<void(std::error_code&)> call;
    int os_error;
  };
  const Case cases[] = {
      {"directory under a file",
       [&](std::error_code& ec) { std::filesystem::create_directories(dir / "file" / "sub", ec); },
       ENOTDIR},
      {"missing file",
       [&](std::error_code& ec) { (void)std::filesystem::file_size(dir / "none", ec); }, ENOENT},
      {"listing a file",
       [&](std::error_code& ec) { std::filesystem::directory_iterator(dir / "file", ec); },
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overloads fill ec instead of throwing.
    c.call(ec);
    ASSERT_TRUE(ec);
    Error error = Error::from_error_code(ec).with_context("walk");
    EXPECT_EQ(error.code(), ErrorCode::os);
    EXPECT_EQ(error.os_error(), c.os_error);
    EXPECT_EQ(error.message(), "walk: " + ec.message());
    // The text from the system category matches the text from the plain errno, so both ways of
    // building an Error read the same.
    EXPECT_EQ(Error::from_error_code(ec).message(), Error::from_errno(c.os_error).message());
  }
  // An ASSERT failure above returns before this line; the remove_all at the start then clears the
  // leftovers on the next run.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sash
