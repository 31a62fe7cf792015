#pragma once

// File helpers for tests.

#include <filesystem>
#include <string>

#include "sash/base/file.h"

namespace sash::testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  auto bytes = sash::read_file(path);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

}  // namespace sash::testing
