/*
 * Tests the file helpers and UniqueFd, each test in a fresh directory made by mkdtemp. TearDown
 * removes that directory after a pass and keeps it, printing its path, after a failure. The
 * round-trip cases cover empty, binary and large contents and the replacement of an existing
 * target. The failure cases check the text, ErrorCode::os and the errno from open and rename.
 */
#include "sash/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "sash/base/fd.h"

namespace sash {
namespace {

namespace fs = std::filesystem;

// A directory of its own per test, kept and named when the test fails.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sash-file-XXXXXX").native();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "kept test directory %s\n", m_dir.c_str());
      return;
    }
    std::error_code ec;
    // Uses the error_code overload so a failed clean-up does not throw out of TearDown.
    fs::remove_all(m_dir, ec);
  }
  fs::path m_dir;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  // Views the string's characters as bytes without copying; the string must outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST_F(FileTest, WritesAtomicallyAndReadsBack) {
  struct Case {
    std::string_view name;
    std::string contents;
    bool existing;  // a file is replaced rather than created
  };
  const Case cases[] = {
      {"empty", "", false},
      {"small", "hello", false},
      {"binary", std::string("a\0b\xff", 4), true},
      {"large", std::string(100000, 'x'), true},  // more than one read of the hint's size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = m_dir / c.name;
    if (c.existing) {
      // Writes "old" first so that the second write_file replaces an existing file through rename.
      ASSERT_TRUE(write_file(target, bytes_of("old"), m_dir / "t"));
    }
    auto temp = m_dir / (std::string(c.name) + ".part");
    ASSERT_TRUE(write_file(target, bytes_of(c.contents), temp));
    // A successful rename leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(temp));
    auto read = read_file(target);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(text_of(*read), c.contents);
  }
}

TEST_F(FileTest, FailuresCarryTheSystemTextAndErrno) {
  // A rename over a non-empty directory fails; the temporary file stays.
  fs::create_directories(m_dir / "full" / "inside");
  // The target is a non-empty directory, so open and write on the temporary file succeed and only
  // the rename fails.
  auto blocked = write_file(m_dir / "full", bytes_of("x"), m_dir / "temp");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::exists(m_dir / "temp"));

  struct Case {
    std::string_view name;
    Error error;
    std::string_view text;
    int os_error;
  };
  const Case cases[] = {
      {"missing", read_file(m_dir / "missing").error(), "No such file or directory", ENOENT},
      {"directory", read_file(m_dir).error(), "Is a directory", EISDIR},
      {"unwritable", write_file(m_dir / "a", bytes_of("x"), m_dir / "no" / "temp").error(),
       "No such file or directory", ENOENT},
      {"blocked", blocked.error(), "Is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.code(), ErrorCode::os);
    EXPECT_EQ(c.error.os_error(), c.os_error);
  }
}

TEST_F(FileTest, DescriptorOwnerClosesOnce) {
  // A directory opened read-only is enough to get a real descriptor to own.
  UniqueFd fd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int raw = fd.get();
  UniqueFd moved(std::move(fd));
  EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  // fcntl on a closed descriptor returns -1. Both owners now hold -1, so neither destructor closes
  // it again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, and only once
  EXPECT_TRUE(moved.close());            // closing none is no error
  UniqueFd none;
  none.reset();
  EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace sash
