#pragma once

#include "sash/core/app.h"

namespace quillmarch {

// The command handler for the store's five commands. True when `call.name`
// is one of them (the call is then answered, or handed to a task that
// answers it); false, with the call untouched, otherwise.
bool dispatch_command(const sash::RunningApp& app, sash::CommandCall& call);

}  // namespace quillmarch
