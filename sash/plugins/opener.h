#pragma once

// The link-opener plug-in ("opener"): opens URLs and files with the
// desktop's handler and shows files in the file manager. Commands:
//   open_url {url, with?}          the URL must pass the plug-in's scope
//   open_path {path, with?}        the path must pass the plug-in's scope
//   reveal_item_in_dir {paths}     (or {path}) opens the containing folder
// A link the user clicked that the window refused to load (it leaves the
// application's origin) is opened as open_url would open it, while
// open_links_on_click is set.
// Programs are started through an argument vector, never a shell.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sash/core/acl.h"
#include "sash/core/app.h"
#include "sash/plugins/spawn.h"

namespace sash::plugins::opener {

struct Options {
  // Injects the page script that hands clicks on external links to
  // open_url, and opens the links the window refused to load.
  bool open_links_on_click = true;
  // Starts the desktop handler; empty: spawn_detached with PATH search.
  Launcher launcher;
};

std::unique_ptr<Plugin> init(Options options = {});

// The page script injected when open_links_on_click is set.
std::string_view link_click_script();

// Whether the scope admits `value` under the entries' member `key` ("url"
// or "path"): a matching deny entry refuses, a matching allow entry admits,
// anything else is refused. Entries are objects {key: glob pattern}; other
// entries match nothing. Opening with a named program (`with`) needs an
// allow entry whose "app" is true or names that program.
bool scope_admits(const PluginScope* scope, std::string_view key, std::string_view value,
                  std::optional<std::string_view> with = std::nullopt);

// "Not allowed to open url URL" plus " with PROGRAM" when one was named.
std::string not_allowed_to_open_url(std::string_view url, std::optional<std::string_view> with);

}  // namespace sash::plugins::opener
