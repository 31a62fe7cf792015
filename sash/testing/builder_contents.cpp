/*
 * Reads a Builder's private parts for tests: plugin names in stored order, scheme names, and
 * whether a setup hook and a command handler are set. Each query treats a builder whose parts
 * pointer is null as empty.
 */
#include "sash/testing/builder_contents.h"

#include "sash/core/app_core.h"

namespace sash::testing {

std::vector<std::string> BuilderContents::plugin_names() const {
  std::vector<std::string> names;
  if (m_builder.m_parts) {
    for (const auto& p : m_builder.m_parts->plugins) names.emplace_back(p->name());
  }
  return names;
}

bool BuilderContents::has_setup_hook() const {
  return m_builder.m_parts && m_builder.m_parts->setup;
}

bool BuilderContents::has_command_handler() const {
  return m_builder.m_parts && m_builder.m_parts->handler;
}

std::vector<std::string> BuilderContents::scheme_names() const {
  std::vector<std::string> names;
  if (m_builder.m_parts) {
    for (const auto& [name, _] : m_builder.m_parts->schemes) names.push_back(name);
  }
  return names;
}

}  // namespace sash::testing
