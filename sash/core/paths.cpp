#include "sash/core/paths.h"

#include <cstdlib>

namespace sash {

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  // A relative value is ignored, as XDG requires.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return fail("unknown path");
}

}  // namespace sash
