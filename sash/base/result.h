#pragma once

#include <expected>
#include <string>

namespace sash {

// Failures inside the project are values carrying the message text that the
// system shows; nothing here throws across a layer boundary.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace sash
