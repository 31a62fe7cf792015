#pragma once

// For the plug-in tests only: a context whose authority grants given
// plug-in commands to window "main", a temporary directory per test, and a
// way to run the reference tools (minisign, openssl) without a shell.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "sash/base/base64.h"
#include "sash/core/context.h"
#include "sash/testing/files.h"

extern char** environ;

namespace sash::plugins::testing {

using GrantTable = std::remove_cvref_t<decltype(std::declval<CommandAuthority>().allowed())>;
using ScopeTable = std::remove_cvref_t<decltype(std::declval<CommandAuthority>().plugin_scopes())>;

// The authority keys of `commands` of plug-in `plugin`: "plugin:{plugin}|{command}".
template <class Commands>
std::vector<std::string> plugin_keys(std::string_view plugin, const Commands& commands) {
  std::vector<std::string> keys;
  keys.reserve(std::size(commands));
  for (std::string_view c : commands) keys.push_back(fmt::format("plugin:{}|{}", plugin, c));
  return keys;
}

inline AppContext context_granting(const std::vector<std::string>& keys,
                                   ScopeTable plugin_scopes = {}) {
  GrantTable allowed;
  for (const auto& key : keys) {
    CommandGrant grant;
    grant.window_patterns.push_back(*Glob::compile("main"));
    allowed[key].push_back(std::move(grant));
  }
  AppContext ctx;
  ctx.config.identifier = "com.example.plugins";
  ctx.config.windows = {WindowConfig{}};
  ctx.package_info.name = "PluginTest";
  ctx.package_info.version = *SemVer::parse("0.3.4");
  ctx.authority = CommandAuthority({}, std::move(allowed), {}, {}, std::move(plugin_scopes), false);
  return ctx;
}

// A fresh directory, removed afterwards unless the test failed (then its
// path is printed so it can be looked at).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sash-plugins-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    m_path = pattern;
  }
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "kept test directory %s\n", m_path.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);  // best effort
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Runs argv[0] (PATH search) with no shell, standard input and output on
// /dev/null; the exit status, or -1 when it could not start.
inline int run_tool(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using sash::testing::read_file;

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

using sash::encode_base64;

// A Minisign key pair made by the reference tool, and signatures by it.
class MinisignKeys {
 public:
  MinisignKeys(const std::filesystem::path& dir, const std::string& name)
      : m_pub(dir / (name + ".pub")), m_sec(dir / (name + ".key")) {
    m_ok = run_tool({"minisign", "-G", "-W", "-p", m_pub.string(), "-s", m_sec.string()}) == 0;
  }
  bool ok() const { return m_ok; }
  std::string public_file() const { return read_file(m_pub); }
  // The updater's `pubkey` form: Base64 of the whole public-key file.
  std::string pubkey_setting() const { return encode_base64(public_file()); }

  enum class Form { prehashed, legacy };
  // Signs `file`; the signature file's text, empty on failure.
  std::string sign(const std::filesystem::path& file, Form form,
                   const std::string& trusted_comment = "timestamp:1 file:update") const {
    auto sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign",    "-S", "-s", m_sec.string(), "-m",
                                     file.string(), "-x", sig,  "-t",           trusted_comment};
    if (form == Form::legacy) argv.push_back("-l");
    if (run_tool(argv) != 0) return {};
    return read_file(sig);
  }

 private:
  std::filesystem::path m_pub;
  std::filesystem::path m_sec;
  bool m_ok = false;
};

}  // namespace sash::plugins::testing
