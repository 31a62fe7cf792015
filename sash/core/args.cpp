#include "sash/core/args.h"

#include <climits>

#include <fmt/format.h>

namespace sash {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

Args::Args(const CommandCall& call, std::string_view command) : m_command(command) {
  if (call.payload.bytes()) return;
  auto json = call.payload.json();
  if (!json) {
    m_parse_error = std::move(json).error();
    return;
  }
  m_object = json->is_object() ? std::move(*json) : nlohmann::json::object();
}

unexpected<Error> Args::invalid(std::string_view key, std::string_view detail) const {
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, detail));
}

Result<const nlohmann::json*> Args::member(std::string_view key) const {
  if (!m_parse_error.empty()) return invalid(key, m_parse_error);
  if (!m_object) return nullptr;
  auto it = m_object->find(key);
  return it == m_object->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> Args::required(std::string_view key) const {
  auto v = member(key);
  if (!v) return v;
  if (!m_object) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    m_command, key));
  }
  if (!*v) return invalid(key, fmt::format("command {} missing required key {}", m_command, key));
  return *v;
}

Result<std::string> Args::string(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) {
    return invalid(key, fmt::format("invalid type: {}, expected a string", (*v)->type_name()));
  }
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  auto given = optional_value(key);
  if (!given) return fail(given.error());
  const auto& v = *given;
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) {
    return invalid(key, fmt::format("invalid type: {}, expected a string", v->type_name()));
  }
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) {
    return invalid(key, fmt::format("invalid type: {}, expected a sequence", (*v)->type_name()));
  }
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) {
      return invalid(key, fmt::format("invalid type: {}, expected a string", e.type_name()));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  auto n = non_negative_integer(**v);
  if (!n) {
    return invalid(key,
                   fmt::format("invalid value: {}, expected an unsigned integer", (*v)->dump()));
  }
  return *n;
}

Result<std::optional<int>> Args::optional_int(std::string_view key) const {
  auto given = optional_value(key);
  if (!given) return fail(given.error());
  const auto& v = *given;
  if (!v) return std::optional<int>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) {
    return std::optional<int>(static_cast<int>(v->get<std::uint64_t>()));
  }
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    auto n = v->get<std::int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) return std::optional<int>(static_cast<int>(n));
  }
  return invalid(key, fmt::format("invalid value: {}, expected a 32-bit integer", v->dump()));
}

Result<double> Args::number(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_number()) {
    return invalid(key, fmt::format("invalid type: {}, expected a number", (*v)->type_name()));
  }
  return (*v)->get<double>();
}

Result<nlohmann::json> Args::value(std::string_view key) const {
  auto v = member(key);
  if (!v) return fail(v.error());
  return *v ? **v : nlohmann::json(nullptr);
}

Result<std::optional<nlohmann::json>> Args::optional_value(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(*v));
}

}  // namespace sash
