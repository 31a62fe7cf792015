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

namespace sash::modules {

// The value as an unsigned integer when it is a whole number >= 0 (however
// the JSON reader stored it); nothing otherwise.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// Reads the named JSON arguments of one call. Errors carry the text the page
// receives: "invalid args `KEY` for command `CMD`: DETAIL".
class Args {
 public:
  Args(const CommandCall& call, std::string_view command);

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // The member's value, or null when absent.
  nlohmann::json value(std::string_view key) const;
  // The member's value when present and not null.
  std::optional<nlohmann::json> optional_value(std::string_view key) const;

 private:
  Result<const nlohmann::json*> required(std::string_view key) const;
  std::unexpected<std::string> invalid(std::string_view key, std::string_view detail) const;

  std::optional<nlohmann::json> m_object;  // none for a bytes payload
  std::string m_command;
};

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
