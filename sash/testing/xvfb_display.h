#pragma once

// An Xvfb of a test's own: started on a free display number (Xvfb reports it
// through -displayfd), DISPLAY pointed at it, stopped on destruction. The XDG
// directories and HOME are pointed at `home`, so the web view's caches stay
// out of the user's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace sash::testing {

class XvfbDisplay {
 public:
  XvfbDisplay(const std::string& xvfb, const std::filesystem::path& home,
              const std::string& screen = "1920x1080x24") {
    for (const char* var :
         {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
      ::setenv(var, home.c_str(), 1);
    }
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv = {
        xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Not the test's own output: a server outliving a crashed test would
    // otherwise hold the test runner's pipes open.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    m_display = ":" + number;
    ::setenv("DISPLAY", m_display.c_str(), 1);
  }
  ~XvfbDisplay() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // True once the server runs and DISPLAY names it.
  bool ready() const { return !m_display.empty(); }
  // The server's display name (":N"), for a child given an environment of
  // its own; empty when not ready.
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

// The Xvfb of a whole test suite, under a home directory of its own named
// after the suite and the process: started once (GTK keeps the first display
// it opened), stopped and its home removed at the end.
class SuiteXvfb {
 public:
  // False when the server did not come up.
  bool start(const std::string& xvfb, const std::string& name, const std::string& screen) {
    m_home = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_home);
    m_display = std::make_unique<XvfbDisplay>(xvfb, m_home, screen);
    return m_display->ready();
  }
  void stop() {
    m_display.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_home, ec);  // best effort: the web process may still write
  }

 private:
  std::unique_ptr<XvfbDisplay> m_display;
  std::filesystem::path m_home;
};

}  // namespace sash::testing
