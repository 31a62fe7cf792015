/*
 * Starts a program with an explicit argument vector through posix_spawn or posix_spawnp and
 * returns without waiting for it. The child's signal mask is emptied and SIGPIPE reset to its
 * default action, so neither is inherited from this process. A detached thread waits for the child
 * so its exit status is collected once it ends.
 */
#include "sash/plugins/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace sash::plugins {

namespace {

// Owns a posix_spawnattr_t so it is destroyed on every return path; copying is deleted because the
// object must be destroyed once.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                      PathSearch search) {
  if (program.empty()) return fail("cannot start a program without a name");
  // The argument texts are copied because posix_spawn takes non-const char pointers; raw must end
  // with a null pointer.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  // The mask and default-signal sets apply only with their flags set here.
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = search == PathSearch::yes
               ? posix_spawnp(&pid, program.c_str(), nullptr, &attr.attr, raw.data(), environ)
               : posix_spawn(&pid, program.c_str(), nullptr, &attr.attr, raw.data(), environ);
  // posix_spawn returns the error number rather than setting errno, so rc itself becomes the
  // reason, e.g. "cannot start /x: No such file or directory".
  if (rc != 0)
    return fail(Error::from_errno(rc).with_context(fmt::format("cannot start {}", program)));
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupted the wait; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace sash::plugins
