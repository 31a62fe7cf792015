#pragma once

// Internal: the shape shared by the framework's built-in modules. A module
// is a plug-in with a fixed command list; the same list yields its
// permission manifest.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/app.h"
#include "sash/core/args.h"

namespace sash::modules {

// A built-in module: its commands, in the byte order of their names, and the
// body that answers them. A command outside the list is not the module's.
class ModulePlugin final : public Plugin {
 public:
  using Body = std::function<void(const RunningApp&, std::string_view command, CommandCall&)>;
  ModulePlugin(std::string name, std::span<const std::string_view> commands, Body body)
      : m_name(std::move(name)), m_commands(commands), m_body(std::move(body)) {}

  std::string_view name() const override { return m_name; }
  bool invoke(const RunningApp& app, std::string_view command, CommandCall& call) override;

 private:
  std::string m_name;
  std::span<const std::string_view> m_commands;
  Body m_body;
};

// Answers `call` with `value`, or rejects it with the error.
void answer(CommandCall& call, const Result<nlohmann::json>& value);

// The error text of a known command that this program does not carry out.
std::string unsupported(std::string_view module, std::string_view command, std::string_view why);

}  // namespace sash::modules
