#pragma once

// The process plug-in ("process"): `exit` with an optional integer `code`
// (0 when absent) ends the application with that code; `restart` starts the
// program again with its arguments, then ends this instance with 0.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sash/core/app.h"
#include "sash/plugins/spawn.h"

namespace sash::plugins::process {

struct Options {
  // The program `restart` starts; empty: the running program's file, found
  // when the plug-in is set up (so an update installed over it since is the
  // one started).
  std::optional<std::filesystem::path> program;
  // Its argument vector, argv[0] included; empty: this process's own.
  std::optional<std::vector<std::string>> arguments;
  // Starts it; empty: spawn_detached without PATH search.
  Launcher launcher;
};

std::unique_ptr<Plugin> init(Options options = {});

// This process's argument vector (Linux: /proc/self/cmdline).
Result<std::vector<std::string>> own_arguments();

}  // namespace sash::plugins::process
