#pragma once

// What a builder holds before it runs, for tests of the code that configures
// one.

#include <string>
#include <vector>

#include "sash/core/app.h"

namespace sash::testing {

class BuilderContents {
 public:
  explicit BuilderContents(const Builder& builder) : m_builder(builder) {}

  // Plug-in names in registration order (built-in modules not included).
  std::vector<std::string> plugin_names() const;
  bool has_setup_hook() const;
  bool has_command_handler() const;
  std::vector<std::string> scheme_names() const;

 private:
  const Builder& m_builder;
};

}  // namespace sash::testing
