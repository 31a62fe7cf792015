#pragma once

#include <cstdint>
#include <vector>

namespace sash {

// Bodies, file contents and decoded data: raw bytes, owned.
using Bytes = std::vector<std::uint8_t>;

}  // namespace sash
