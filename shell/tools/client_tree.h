#pragma once

// A synthetic client build tree with the layout of the full game client
// (894 files), for the tests and the benchmark of the embedded table.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sash/base/bytes.h"
#include "sash/base/result.h"

namespace quillmarch::embed {

enum class ContentProfile {
  small,      // a few dozen bytes per file, distinct per path
  realistic,  // sizes and compressibility like a web build, scaled down
};

// The 894 relative paths ('/' separators, no leading '/'), in no particular order.
std::vector<std::string> client_layout();

// Deterministic contents of one file of the layout.
sash::Bytes synthetic_content(std::string_view relative_path, ContentProfile profile);

// Writes every file of the layout under `dir`, creating directories.
sash::Status write_client_tree(const std::filesystem::path& dir, ContentProfile profile);

}  // namespace quillmarch::embed
