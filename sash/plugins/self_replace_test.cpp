/*
 * Checks the suffix stripping and the path of the running test binary, then replaces files in a
 * fresh temporary directory. Each replacement test inspects the result on disk: contents,
 * permission bits, that a symbolic link is followed and kept, and that no temporary file is left
 * beside the target. One test replaces a copy of /bin/sleep while a child process runs it. Failure
 * tests compare the message text, the error code kind and the system errno, and check that the
 * target is unchanged.
 */
#include "sash/plugins/self_replace.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "sash/base/testing/wait.h"
#include "sash/core/http_types.h"
#include "sash/plugins/testing/plugin_test_support.h"

namespace sash::plugins {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Bytes of the text as given, without a terminating zero.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts what is in a directory; a count of 1 after a replacement shows no temporary file was left
// behind.
std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(RunningProgram, DeletedSuffixIsDropped) {
  EXPECT_EQ(strip_deleted_suffix("/opt/q/quillmarch (deleted)"), "/opt/q/quillmarch");
  EXPECT_EQ(strip_deleted_suffix("/opt/q/quillmarch"), "/opt/q/quillmarch");
  // " (deleted)" in the middle of the text is kept; only a trailing one is dropped.
  EXPECT_EQ(strip_deleted_suffix("/opt/q/a (deleted) b"), "/opt/q/a (deleted) b");
  auto self = running_executable_path();
  ASSERT_TRUE(self) << self.error();
  // While the test binary is not replaced, the stripped link and the canonical path of
  // /proc/self/exe name the same file.
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe"));
}

TEST(Replace, NewContentsKeepTheModeAndLeaveNothingBeside) {
  TempDir dir;
  auto target = dir / "program";
  write_file(target, "old program");
  ::chmod(target.c_str(), 0751);
  auto status = replace_file_atomically(target, bytes_of("new program"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read_file(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Replace, ALinkedTargetIsReplacedWhereItLives) {
  TempDir dir;
  std::filesystem::create_directory(dir / "opt");
  auto real = dir / "opt" / "program";
  write_file(real, "old");
  auto link = dir / "program-link";
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(replace_file_atomically(link, bytes_of("new")));
  // The link is still a link afterwards: the rename happened where it points, not at the link's
  // own name.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
}

TEST(Replace, ARunningProgramIsReplacedWhileItRuns) {
  // The old image stays mapped in the running process; the path names the
  // new file. (Writing into the running file itself would fail: ETXTBSY.)
  TempDir dir;
  auto target = dir / "sleeper";
  // A private copy, so the running file being replaced belongs to this test alone.
  std::filesystem::copy_file("/bin/sleep", target);
  pid_t pid = fork();
  if (pid == 0) {
    execl(target.c_str(), "sleeper", "5", static_cast<char*>(nullptr));
    // Reached only if exec fails; 127 marks that, and _exit skips the test process's own clean-up
    // in the child.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child runs the copy.
  const bool running = sash::testing::wait_until([&] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    // Ready once the child's exe link names the copy, i.e. the exec has taken place.
    return !ec && exe == target;
  });
  if (!running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the copy never ran";
  }
  // The literal is split so the hex escape ends after 7f; written as one, "\x7fE" would be read as
  // a single longer escape.
  auto status = replace_file_atomically(target, bytes_of("\x7f"
                                                         "ELF new"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read_file(target),
            "\x7f"
            "ELF new");
}

TEST(Replace, FailuresLeaveTheTargetAlone) {
  TempDir dir;
  auto missing = replace_file_atomically(dir / "absent", bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("absent"), std::string::npos);
  // The missing file fails at path resolution, and the errno reported there is kept in the error.
  EXPECT_EQ(missing.error().code(), ErrorCode::os);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  std::filesystem::create_directory(dir / "folder");
  auto folder = replace_file_atomically(dir / "folder", bytes_of("x"));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("not a regular file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  // Both refusals happen before any file is created, so the directory holds only "folder".
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Replace, ASystemCallFailureCarriesItsErrno) {
  TempDir dir;
  // A name of 250 bytes is allowed, but the temporary name beside it is too
  // long, so creating that file fails.
  auto target = std::filesystem::canonical(dir.path()) / std::string(250, 'n');
  write_file(target, "old");
  auto status = replace_file_atomically(target, bytes_of("new"));
  ASSERT_FALSE(status);
  // The temporary file's open fails, so the message names the target after "cannot write beside",
  // followed by the system's text for ENAMETOOLONG.
  EXPECT_EQ(status.error().message(),
            fmt::format("cannot write beside {}: File name too long", target.string()));
  EXPECT_EQ(status.error().code(), ErrorCode::os);
  EXPECT_EQ(status.error().os_error(), ENAMETOOLONG);
  EXPECT_EQ(read_file(target), "old");
}

}  // namespace
}  // namespace sash::plugins
