#pragma once

#include <string_view>

#include "sash/base/result.h"

namespace sash::modules {

// Fails unless `name` is non-empty and made of ASCII letters, digits, '-',
// '/', ':' and '_' only.
Status check_event_name(std::string_view name);

}  // namespace sash::modules
