#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sash {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

using Bytes = std::vector<std::uint8_t>;

}  // namespace sash
