/*
 * Implements the path module: text-based operations on POSIX paths, plus lookup of named base
 * directories from the environment, user-dirs.dirs and /proc/self/exe. A call enters through the
 * handler built by path_module, which hands the command to run. run reads its arguments with Args
 * and dispatches by command name to the path_* functions, or for resolve_directory to
 * directory_arg and resolve_base_directory. It returns JSON or a failure, and the handler passes
 * either to answer. Most of the text functions end in path_normalize, and last_name supplies the
 * final component for basename and extname. No state is kept between calls, and each lookup reads
 * the environment afresh.
 */
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include "sash/core/capability.h"
#include "sash/plugins/core/module_support.h"
#include "sash/plugins/core/modules.h"
#include "sash/plugins/core/path_ops.h"

namespace sash::modules {

namespace {

// The eight commands the module accepts; path_commands exposes this list and path_module registers
// it with the plugin.
constexpr std::array<std::string_view, 8> k_commands = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
// The same eight names in another order, handed to manifest_from_commands as its second list
// alongside k_commands.
constexpr std::array<std::string_view, 8> k_default = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute"};

// Names accepted for the directory argument, in BaseDirectory order: the name at index i maps to
// the enumerator with value i + 1, so "Audio" is 1 and "Template" is 23; reordering either side
// breaks that mapping.
constexpr std::array<std::string_view, 23> k_directory_names = {
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template"};

// An environment variable that holds an absolute path; relative values are
// ignored, as the XDG base-directory rules say.
std::optional<std::string> absolute_env(const char* name) {
  // An empty value is rejected too, since its first character is the terminator rather than '/'.
  const char* v = std::getenv(name);
  if (v && *v == '/') return std::string(v);
  return std::nullopt;
}

Result<std::string> home() {
  // Fails rather than guessing when HOME is unset, empty or relative; every fallback below the
  // home directory depends on this.
  if (auto h = absolute_env("HOME")) return *h;
  return fail("unknown path: HOME is not set");
}

// Example: with XDG_CACHE_HOME unset and HOME=/home/u, xdg_base("XDG_CACHE_HOME", ".cache") gives
// /home/u/.cache; an absolute variable is returned as is.
Result<std::string> xdg_base(const char* variable, std::string_view fallback_below_home) {
  if (auto v = absolute_env(variable)) return *v;
  auto h = home();
  if (!h) return h;
  return *h + "/" + std::string(fallback_below_home);
}

// A user directory from $XDG_CONFIG_HOME/user-dirs.dirs (lines such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads"); nothing when it is not configured.
std::optional<std::string> user_dir(std::string_view key) {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  auto h = home();
  // The config directory locates the file and HOME expands $HOME values; if either is missing the
  // lookup gives nothing, even for entries that are absolute.
  if (!config || !h) return std::nullopt;
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the result
  // is nothing.
  std::ifstream in(*config + "/user-dirs.dirs");
  std::string line;
  auto prefix = fmt::format("XDG_{}_DIR=\"", key);
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"')
      continue;
    // Takes the text between the quotes: XDG_DOWNLOAD_DIR="$HOME/Downloads" gives $HOME/Downloads,
    // which with HOME=/home/u becomes /home/u/Downloads. Values neither $HOME-based nor absolute
    // are skipped and scanning goes on, so the first usable line wins.
    auto value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) return *h + value.substr(5);
    if (value.starts_with("/")) return value;
  }
  return std::nullopt;
}

// name only shapes the error text, for example "no music directory is configured" for the MUSIC
// key.
Result<std::string> user_dir_or_fail(std::string_view key, std::string_view name) {
  if (auto d = user_dir(key)) return *d;
  return fail(fmt::format("unknown path: no {} directory is configured", name));
}

Result<std::string> executable_dir() {
  std::error_code ec;
  // Reads the link to the running executable; its parent directory is what Resource resolves to.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(
        Error::from_error_code(ec).with_context("unknown path: cannot read /proc/self/exe"));
  return exe.parent_path().string();
}

// Appends the app's configured identifier, and optionally one more component, to a base; a failed
// base passes through unchanged. Example: /home/u/.local/state with identifier demo and below logs
// gives /home/u/.local/state/demo/logs.
Result<std::string> with_identifier(Result<std::string> base, const RunningApp& app,
                                    std::string_view below = {}) {
  if (!base) return base;
  auto dir = *base + "/" + app.context().config.identifier;
  if (!below.empty()) dir += "/" + std::string(below);
  return dir;
}

// Accepts a number from 1 to 23 or one of k_directory_names; 0, larger numbers, unknown names and
// other types fall through to an invalid-argument failure quoting the given value.
Result<BaseDirectory> directory_arg(const Args& args) {
  auto given = args.value("directory");
  if (!given) return fail(given.error());
  const auto& v = *given;
  // When the value reads as a non-negative integer the name branch is not tried, so an
  // out-of-range number goes straight to the failure.
  if (auto n = non_negative_integer(v)) {
    if (*n >= 1 && *n <= k_directory_names.size()) return static_cast<BaseDirectory>(*n);
  } else if (v.is_string()) {
    auto name = v.get<std::string>();
    for (std::size_t i = 0; i < k_directory_names.size(); ++i) {
      // Example: "Download" sits at index 6, giving BaseDirectory value 7, download.
      if (k_directory_names[i] == name) return static_cast<BaseDirectory>(i + 1);
    }
  }
  return args.invalid("directory", fmt::format("unknown base directory {}", v.dump()));
}

Result<nlohmann::json> run(const RunningApp& app, std::string_view command,
                           const CommandCall& call) {
  Args args(call, command);
  if (command == "resolve_directory") {
    auto dir = directory_arg(args);
    if (!dir) return fail(dir.error());
    auto path = args.optional_string("path");
    if (!path) return fail(path.error());
    auto base = resolve_base_directory(*dir, app);
    if (!base) return fail(base.error());
    // An absent or empty path returns the base text unnormalized; otherwise the path is joined
    // under the base, so even an absolute path stays below it: /home/u/.cache and /x give
    // /home/u/.cache/x.
    if (!*path || (*path)->empty()) return nlohmann::json(*base);
    return nlohmann::json(path_join({*base, **path}));
  }
  // join and resolve share the paths argument; only resolve can fail, because it reads the current
  // directory.
  if (command == "join" || command == "resolve") {
    auto paths = args.strings("paths");
    if (!paths) return fail(paths.error());
    if (command == "join") return nlohmann::json(path_join(*paths));
    auto resolved = path_resolve(*paths);
    if (!resolved) return fail(resolved.error());
    return nlohmann::json(*resolved);
  }
  // Every remaining command takes one required path.
  auto path = args.string("path");
  if (!path) return fail(path.error());
  if (command == "normalize") return nlohmann::json(path_normalize(*path));
  if (command == "is_absolute") return nlohmann::json(path_is_absolute(*path));
  if (command == "dirname") return nlohmann::json(path_dirname(*path));
  if (command == "extname") {
    auto ext = path_extname(*path);
    if (!ext) return fail(ext.error());
    return nlohmann::json(*ext);
  }
  // basename
  auto ext = args.optional_string("ext");
  if (!ext) return fail(ext.error());
  // basename is the one command in k_commands not handled above; a missing ext becomes empty, so
  // nothing is stripped.
  auto name = path_basename(*path, ext->value_or(""));
  if (!name) return fail(name.error());
  return nlohmann::json(*name);
}

}  // namespace

// Splits on '/' into a stack of parts; looping while i is at most the size visits the text after
// the last slash once. Example: /a/./b/../c// gives /a/c, and ../x/.. gives .. because x is popped
// but the leading .. stays.
std::string path_normalize(std::string_view path) {
  bool absolute = path_is_absolute(path);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A .. pops the previous name unless that is itself a kept .., which only occurs in relative
      // paths such as ../../a.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;  // above the root is the root
    }
    parts.push_back(part);
  }
  // An absolute path whose parts all cancel, such as /a/.., gives /, while a relative one like
  // a/.. ends empty and becomes ".".
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Empty parts are skipped so no stray separator is added; {"a", "", "b/"} joins to a/b/ and
// normalizes to a/b.
std::string path_join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return path_normalize(joined);
}

// Walks the parts from last to first, prepending each, and stops at the first absolute one, so
// earlier parts are ignored. Example: {"a", "/b", "c"} builds c, then /b/c, and returns /b/c.
Result<std::string> path_resolve(const std::vector<std::string>& paths) {
  std::string resolved;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (it->empty()) continue;
    if (resolved.empty()) {
      resolved = *it;
    } else {
      // Inserting '/' and then the part at position 0 prepends "part/" to what was built.
      resolved.insert(0, 1, '/').insert(0, *it);
    }
    if (path_is_absolute(*it)) return path_normalize(resolved);
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::from_error_code(ec).with_context("cannot read the current directory"));
  // With no absolute part the current directory is prepended; with no non-empty parts at all the
  // result is the normalized current directory.
  return path_normalize(resolved.empty() ? cwd.string() : cwd.string() + "/" + resolved);
}

bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

// Trailing slashes are trimmed first, keeping a lone /, then the text before the last slash is
// taken and trimmed again. Examples: a/b/ gives a, a//b gives a, /a gives /, b gives ".".
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  auto dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return std::string(dir);
}

namespace {
// Drops every trailing slash, so "/" and "" both give an empty name, and a/b/ gives b.
std::string_view last_name(std::string_view path) {
  while (!path.empty() && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

Result<std::string> path_basename(std::string_view path, std::string_view ext) {
  auto name = last_name(path);
  if (name.empty()) return fail(fmt::format("the path {} has no final name", path));
  // The length check keeps a name equal to ext whole: .txt with ext .txt stays .txt, while
  // notes.txt becomes notes.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

Result<std::string> path_extname(std::string_view path) {
  auto name = last_name(path);
  // rfind takes the last dot, so archive.tar.gz gives gz; a name ending in a dot also has no
  // extension.
  auto dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return fail(fmt::format("the path {} has no extension", path));
  }
  return std::string(name.substr(dot + 1));
}

Result<std::string> resolve_base_directory(BaseDirectory dir, const RunningApp& app) {
  switch (dir) {
    case BaseDirectory::audio:
      return user_dir_or_fail("MUSIC", "music");
    case BaseDirectory::cache:
      return xdg_base("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::config:
      return xdg_base("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::data:
    case BaseDirectory::local_data:
      return xdg_base("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::document:
      return user_dir_or_fail("DOCUMENTS", "documents");
    case BaseDirectory::download:
      return user_dir_or_fail("DOWNLOAD", "download");
    case BaseDirectory::picture:
      return user_dir_or_fail("PICTURES", "pictures");
    case BaseDirectory::public_share:
      return user_dir_or_fail("PUBLICSHARE", "public");
    case BaseDirectory::video:
      return user_dir_or_fail("VIDEOS", "videos");
    case BaseDirectory::resource:
      return executable_dir();
    case BaseDirectory::temp: {
      // Unlike the XDG lookups, Temp never fails: without an absolute TMPDIR it is /tmp.
      if (auto t = absolute_env("TMPDIR")) return *t;
      return std::string("/tmp");
    }
    case BaseDirectory::app_config:
      return with_identifier(xdg_base("XDG_CONFIG_HOME", ".config"), app);
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data:
      return with_identifier(xdg_base("XDG_DATA_HOME", ".local/share"), app);
    case BaseDirectory::app_cache:
      return with_identifier(xdg_base("XDG_CACHE_HOME", ".cache"), app);
    case BaseDirectory::app_log:
      return with_identifier(xdg_base("XDG_STATE_HOME", ".local/state"), app, "logs");
    case BaseDirectory::desktop: {
      // Desktop alone among the user-dirs entries has a fallback, HOME/Desktop, so it fails only
      // when HOME is unusable.
      if (auto d = user_dir("DESKTOP")) return *d;
      auto h = home();
      if (!h) return h;
      return *h + "/Desktop";
    }
    case BaseDirectory::executable:
      return xdg_base("XDG_BIN_HOME", ".local/bin");
    case BaseDirectory::font: {
      auto data = xdg_base("XDG_DATA_HOME", ".local/share");
      if (!data) return data;
      return *data + "/fonts";
    }
    case BaseDirectory::home:
      return home();
    case BaseDirectory::runtime: {
      if (auto r = absolute_env("XDG_RUNTIME_DIR")) return *r;
      return fail("unknown path: XDG_RUNTIME_DIR is not set");
    }
    case BaseDirectory::template_dir:
      return user_dir_or_fail("TEMPLATES", "templates");
  }
  // Reached only for a value outside the enumerators, which directory_arg never produces.
  return fail("unknown base directory");
}

std::span<const std::string_view> path_commands() { return k_commands; }

// Pairs the command list with the k_default ordering to build the permission manifest.
PermissionManifest path_manifest() { return manifest_from_commands(k_commands, k_default); }

// Registers the module as "path" with its eight commands; the handler passes run's result, value
// or failure, to answer on the same call.
std::unique_ptr<Plugin> path_module() {
  return std::make_unique<ModulePlugin>(
      "path", k_commands, [](const RunningApp& app, std::string_view command, CommandCall& call) {
        answer(call, run(app, command, call));
      });
}

}  // namespace sash::modules
