// Start-up of the real program: `quillmarch` runs in a subprocess with its
// own X server (Xvfb) and a home directory of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sash/base/testing/wait.h"
#include "sash/testing/files.h"
#include "sash/testing/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Exit {
  bool exited = false;  // false: killed by a signal or the time ran out
  int status = -1;
  std::string stderr_text;
};

// Starts `argv` with exactly `env`, standard error to `stderr_path`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& stderr_path) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [k, v] : env) env_lines.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::optional<int> wait_for(pid_t pid, std::chrono::seconds timeout) {
  int status = 0;
  pid_t r = 0;
  if (!sash::testing::wait_until([&] { return (r = waitpid(pid, &status, WNOHANG)) != 0; },
                                 timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (r != pid) return std::nullopt;
  return status;
}

using sash::testing::read_file;

class StartupTest : public ::testing::Test {
 protected:
  // One X server for the whole suite; it picks a free display number itself.
  static void SetUpTestSuite() {
    s_xvfb_home =
        fs::temp_directory_path() / ("quillmarch_startup_xvfb_" + std::to_string(getpid()));
    fs::create_directories(s_xvfb_home);
    s_display = std::make_unique<sash::testing::XvfbDisplay>(XVFB_EXE, s_xvfb_home);
  }
  static void TearDownTestSuite() {
    s_display.reset();
    std::error_code ec;
    fs::remove_all(s_xvfb_home, ec);  // best effort
  }

  void SetUp() override {
    ASSERT_TRUE(s_display && s_display->ready()) << "Xvfb could not be started";
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = fs::temp_directory_path() /
            ("quillmarch_startup_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "home");
    fs::create_directories(m_dir / "data");
  }
  void TearDown() override {
    // Kept for a look when the test failed.
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // The program's environment: the suite's display, the test's home and
  // data directories, and the sanitizer settings of the test run.
  std::map<std::string, std::string> environment(bool with_home = true) const {
    std::map<std::string, std::string> env;
    env["DISPLAY"] = s_display->display();
    env["PATH"] = "/usr/bin:/bin";
    if (with_home) {
      env["HOME"] = (m_dir / "home").string();
      env["XDG_DATA_HOME"] = (m_dir / "data").string();
    }
    env["XDG_RUNTIME_DIR"] = m_dir.string();
    env["XDG_CACHE_HOME"] = (m_dir / "cache").string();
    env["XDG_CONFIG_HOME"] = (m_dir / "config").string();
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  fs::path store_root() const { return m_dir / "data" / "com.tarnwick.game" / "assetstore"; }

  // Runs the program until it ends by itself.
  Exit run(const std::map<std::string, std::string>& env) {
    pid_t pid = spawn({QUILLMARCH_EXE}, env, m_dir / "stderr.txt");
    if (pid < 0) return {};
    return wait_program(pid, 60s);
  }

  // Runs the program, closes its window as a window manager would once it
  // has appeared, and waits for the program to end.
  Exit run_and_close(const std::map<std::string, std::string>& env) {
    pid_t pid = spawn({QUILLMARCH_EXE}, env, m_dir / "stderr.txt");
    if (pid < 0) return {};
    pid_t closer =
        spawn({CLOSE_WINDOW_EXE, "Quillmarch: Velmora", "30"}, env, m_dir / "closer.txt");
    auto closed = closer > 0 ? wait_for(closer, 40s) : std::nullopt;
    EXPECT_TRUE(closed && WIFEXITED(*closed) && WEXITSTATUS(*closed) == 0)
        << read_file(m_dir / "closer.txt");
    return wait_program(pid, 30s);
  }

  // Waits for the program started by run or run_and_close, and collects
  // how it ended and what it wrote to standard error.
  Exit wait_program(pid_t pid, std::chrono::seconds timeout) {
    Exit out;
    auto status = wait_for(pid, timeout);
    out.stderr_text = read_file(m_dir / "stderr.txt");
    if (status && WIFEXITED(*status)) {
      out.exited = true;
      out.status = WEXITSTATUS(*status);
    }
    return out;
  }

  static inline std::unique_ptr<sash::testing::XvfbDisplay> s_display;
  static inline fs::path s_xvfb_home;
  fs::path m_dir;
};

TEST_F(StartupTest, ClosingTheWindowEndsTheProgramWithStatusZero) {
  auto result = run_and_close(environment());
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.status, 0) << result.stderr_text;
  // The setup hook ran: the store exists under the identifier's data dir.
  EXPECT_TRUE(fs::is_directory(store_root() / "blobs"));
}

TEST_F(StartupTest, AnExistingStoreIsLeftUntouched) {
  // Blobs, a stray temporary file and a foreign file: nothing is touched.
  const std::map<std::string, std::string> files = {
      {"blobs/ab/abcdef0123456789", "first blob"},
      {"blobs/ab/ab99", std::string(70000, 'x')},
      {"blobs/7f/7f00.tmp.123", "half-written"},
      {"notes.txt", "not the store's"},
  };
  for (const auto& [name, content] : files) {
    fs::create_directories((store_root() / name).parent_path());
    std::ofstream(store_root() / name, std::ios::binary) << content;
  }
  auto before = fs::last_write_time(store_root() / "blobs/ab/abcdef0123456789");

  auto result = run_and_close(environment());
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.status, 0) << result.stderr_text;

  std::map<std::string, std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(store_root())) {
    if (entry.is_regular_file())
      after[fs::relative(entry.path(), store_root()).string()] = read_file(entry.path());
  }
  EXPECT_EQ(after, files);
  EXPECT_EQ(fs::last_write_time(store_root() / "blobs/ab/abcdef0123456789"), before);
}

TEST_F(StartupTest, AFileWhereTheStoreBelongsEndsStartUpWith101) {
  fs::create_directories(store_root().parent_path());
  std::ofstream(store_root()) << "in the way";

  auto result = run(environment());
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.status, 101);
  // The report names the failed setup and ends with the system's text.
  EXPECT_THAT(result.stderr_text, ::testing::HasSubstr("Failed to setup app: "));
  EXPECT_THAT(result.stderr_text, ::testing::EndsWith(std::string(std::strerror(ENOTDIR)) + "\n"));
  EXPECT_EQ(read_file(store_root()), "in the way");
}

TEST_F(StartupTest, NoDataDirectoryEndsStartUpWith101) {
  auto result = run(environment(/*with_home=*/false));
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.status, 101);
  EXPECT_THAT(result.stderr_text,
              ::testing::EndsWith("Failed to setup app: no app data dir: unknown path\n"));
}

}  // namespace
