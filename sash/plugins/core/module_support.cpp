/*
 * Holds the plumbing shared by the modules: ModulePlugin::invoke claims only listed commands,
 * answer maps a Result onto the responder, and unsupported formats the rejection text.
 */
#include "sash/plugins/core/module_support.h"

#include <algorithm>

#include <fmt/format.h>

namespace sash::modules {

bool ModulePlugin::invoke(const RunningApp& app, std::string_view command, CommandCall& call) {
  // Binary search needs m_commands sorted by byte order. Returning false leaves the call
  // unanswered for the bridge.
  if (!std::binary_search(m_commands.begin(), m_commands.end(), command)) return false;
  m_body(app, command, call);
  return true;
}

void answer(CommandCall& call, const Result<nlohmann::json>& value) {
  if (value)
    call.responder.resolve_json(*value);
  else
    call.responder.reject(value.error().message());
}

std::string unsupported(std::string_view module, std::string_view command, std::string_view why) {
  return fmt::format("plugin:{}|{} is not supported: {}", module, command, why);
}

}  // namespace sash::modules
