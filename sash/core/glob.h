#pragma once

#include <string>
#include <string_view>

#include "sash/base/result.h"

namespace sash {

// A compiled glob pattern: '*' matches any run of characters, '?' one
// character, "\\x" the character x; everything else matches itself,
// case-sensitively.
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return m_pattern; }

 private:
  std::string m_pattern;
};

}  // namespace sash
