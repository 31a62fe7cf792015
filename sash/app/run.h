#pragma once

// The framework as a program uses it: the application on the backend chosen
// when the program was built, with the built-in modules.

#include "sash/core/app.h"

namespace sash {

// Runs `builder`'s application with the built-in modules on the default
// backend and ends the process with its exit code. Returns only on an error.
Status run_app(Builder builder, AppContext context);

}  // namespace sash
