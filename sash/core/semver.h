#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "sash/base/result.h"

namespace sash {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build
// parts.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence by the semantic-versioning rules (build metadata ignored).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace sash
