// Start-up benchmark: time from process start to the start page's first
// script reaching native code over the bridge, for the shell and for a bare
// WebKitGTK program opening the same page the same way; medians of several
// runs, and the ratio of each pair of runs as its minimum, median and
// maximum. Without a display it starts an Xvfb of its own.
//   bench_startup [RUNS]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "bench/startup/bench_clock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int stdout_fd) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  envp.reserve(env_copy.size() + 1);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                       env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Starts Xvfb on a display it chooses; returns the display name.
std::optional<std::string> start_xvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
               "1920x1080x24", "-nolisten", "tcp"},
              {}, -1);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (pid < 0 || number.empty()) return std::nullopt;
  return ":" + number;
}

// One run: the milliseconds the program reported, or nothing.
std::optional<double> run_once(const std::vector<std::string>& argv, std::vector<std::string> env) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  env.push_back("BENCH_START_NS=" + std::to_string(bench::monotonic_ns()));
  pid_t pid = spawn(argv, env, fds[1]);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  auto at = out.find("ready_ms ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + 9, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fs::path dir = fs::temp_directory_path() / ("bench_startup_" + std::to_string(getpid()));
  fs::create_directories(dir / "home");

  pid_t xvfb = -1;
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) {
    auto d = start_xvfb(xvfb);
    if (!d) {
      std::fprintf(stderr, "bench_startup: no display and Xvfb could not be started\n");
      return 1;
    }
    display = *d;
  }
  // The same environment for both programs; the store and the web caches
  // persist between runs, as they do for a user.
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "PATH=/usr/bin:/bin",
                                  "HOME=" + (dir / "home").string(),
                                  "XDG_DATA_HOME=" + (dir / "home/data").string(),
                                  "XDG_CACHE_HOME=" + (dir / "home/cache").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                  "XDG_RUNTIME_DIR=" + dir.string()};

  fs::path page = dir / "page.html";
  int dump_status = 0;
  pid_t dump = spawn({BENCH_SASH_EXE, "--dump-page", page.string()}, env, -1);
  if (dump > 0) waitpid(dump, &dump_status, 0);
  if (dump < 0 || !fs::exists(page)) {
    std::fprintf(stderr, "bench_startup: could not write the start page\n");
    return 1;
  }

  const std::vector<std::string> sash = {BENCH_SASH_EXE};
  const std::vector<std::string> bare = {BENCH_BARE_EXE, page.string()};
  // One unmeasured run of each warms the disk cache and creates the store.
  run_once(sash, env);
  run_once(bare, env);
  std::vector<double> sash_ms, bare_ms, ratios;
  for (int i = 0; i < runs; ++i) {
    auto s = run_once(sash, env);
    auto b = run_once(bare, env);
    if (s) sash_ms.push_back(*s);
    if (b) bare_ms.push_back(*b);
    if (s && b) ratios.push_back(*s / *b);
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  fs::remove_all(dir);
  if (sash_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr,
                 "bench_startup: a program never reported ready (sash %zu runs, bare %zu runs)\n",
                 sash_ms.size(), bare_ms.size());
    return 1;
  }
  double s = bench::median(sash_ms), b = bench::median(bare_ms);
  std::printf("start-up to the start page's first script over the bridge, median of %d runs\n",
              runs);
  std::printf("  quillmarch (sash, WebKitGTK backend): %8.1f ms\n", s);
  std::printf("  bare WebKitGTK program:               %8.1f ms\n", b);
  bench::print_spread("  ratio of each pair of runs", ratios, "(target: at most 1.2)", 3);
  return 0;
}
