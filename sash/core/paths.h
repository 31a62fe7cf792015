#pragma once

#include <filesystem>
#include <string_view>

#include "sash/base/result.h"

namespace sash {

// The per-user application-data directory of `identifier`.
// Linux: $XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier;
// "unknown path" when the base is not found. (Windows: the roaming folder.)
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace sash
