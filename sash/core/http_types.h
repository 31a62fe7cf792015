/*
 * An HTTP header as a name and value, compared member by member.
 */
#pragma once

#include <string>

#include "sash/base/bytes.h"

namespace sash {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace sash
