#include "shell/src/lib/dispatch.h"

namespace quillmarch {

// TEMPORARY: replaced by the command dispatcher.
bool dispatch_command(const sash::AppHandle&, sash::CommandCall&) { return false; }

}  // namespace quillmarch
