#pragma once

// Lexical operations on POSIX path texts, and the base directories the path
// module resolves. Nothing here touches the file system except
// path_resolve (the current directory) and resolve_base_directory (the
// environment, user-dirs.dirs and /proc/self/exe).

#include <string>
#include <string_view>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/app.h"

namespace sash::modules {

// The page names a base directory by this number or by its name ("AppData").
enum class BaseDirectory {
  audio = 1,
  cache,
  config,
  data,
  local_data,
  document,
  download,
  picture,
  public_share,
  video,
  resource,
  temp,
  app_config,
  app_data,
  app_local_data,
  app_cache,
  app_log,
  desktop,
  executable,
  font,
  home,
  runtime,
  template_dir
};

// Collapses repeated '/', drops "." and resolves ".." against the part before
// it (at the root ".." stays at the root; a relative path keeps leading
// ".."); no trailing '/'. The empty path gives ".".
std::string path_normalize(std::string_view path);
// The non-empty parts joined with '/', then normalized; an absolute later
// part does not restart the path. No parts give ".".
std::string path_join(const std::vector<std::string>& paths);
// The parts applied from the current directory, an absolute part starting
// over, then normalized. Fails only when the current directory is unreadable.
Result<std::string> path_resolve(const std::vector<std::string>& paths);
bool path_is_absolute(std::string_view path);
// Everything before the final name: "." for a bare name, "/" at the root.
std::string path_dirname(std::string_view path);
// The final name, without `ext` when it ends with it (and is longer); fails
// for a path without a final name ("", "/").
Result<std::string> path_basename(std::string_view path, std::string_view ext = {});
// The final name's extension without its dot; fails when it has none (a
// leading dot starts a hidden name, not an extension).
Result<std::string> path_extname(std::string_view path);

// The Linux directory of `dir`, by the XDG rules: $XDG_CACHE_HOME,
// $XDG_CONFIG_HOME, $XDG_DATA_HOME (Data and LocalData), $XDG_STATE_HOME,
// $XDG_BIN_HOME and $XDG_RUNTIME_DIR, each when set to an absolute path, else
// ~/.cache, ~/.config, ~/.local/share, ~/.local/state, ~/.local/bin (none
// for Runtime). The App* directories add the identifier (AppLog also
// "logs", under the state directory); Font is the data directory's "fonts";
// Audio, Document, Download, Picture, Public, Video and Template come from
// user-dirs.dirs (Desktop falls back to ~/Desktop); Temp is $TMPDIR or
// /tmp; Resource the executable's directory; Home $HOME. Fails with an
// "unknown path" text when the needed variable or entry is missing.
Result<std::string> resolve_base_directory(BaseDirectory dir, const RunningApp& app);

}  // namespace sash::modules
