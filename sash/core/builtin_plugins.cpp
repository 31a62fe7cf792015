/*
 * Supplies the list of built-in plug-ins, which here is always empty.
 */
#include "sash/core/app_core.h"

namespace sash::detail {

std::vector<std::unique_ptr<Plugin>> builtin_plugins() { return {}; }

}  // namespace sash::detail
