#pragma once

#include <memory>

#include "sash/core/app.h"

namespace sash::plugins::process {

// The process plug-in ("process"): `exit` with an optional integer `code`
// (0 when absent), and `restart`.
std::unique_ptr<Plugin> init();

}  // namespace sash::plugins::process
