#pragma once

// Window options that let a bench page arm and read the main-loop probe
// around what it measures ("hold_arm", then "hold_read", which answers the
// longest busy stretch in ms); every other call goes to the program's own
// commands.

#include <memory>

#include "bench/main_loop_probe.h"
#include "shell/src/assets/testing/asset_scheme_window.h"
#include "shell/src/commands/dispatch.h"

namespace bench {

inline quillmarch::testing::WindowOptions hold_probe_options(
    const std::shared_ptr<MainLoopProbe>& probe) {
  quillmarch::testing::WindowOptions options;
  options.on_setup = [probe](const sash::RunningApp&) { probe->install(); };
  options.commands = [probe](const sash::RunningApp& app, sash::CommandCall& call) {
    if (call.name == "hold_arm") {
      probe->arm();
      call.responder.resolve("null");
      return true;
    }
    if (call.name == "hold_read") {
      call.responder.resolve_json(probe->read().longest_ms);
      return true;
    }
    return quillmarch::dispatch_command(app, call);
  };
  return options;
}

}  // namespace bench
