/*
 * Reads typed command arguments from a call's JSON payload and builds the error texts. Args parses
 * the payload once, in the constructor. A bytes payload leaves no object, a parse failure is
 * stored, and any non-object JSON becomes an empty object. member is the lookup every typed reader
 * builds on; required adds the bytes-payload and missing-key errors, and the optional readers go
 * through value, which treats an absent key and an explicit null alike. Every error is wrapped as
 * "invalid args `KEY` for command `COMMAND`: DETAIL".
 */
#include "sash/core/args.h"

#include <climits>

#include <fmt/format.h>

namespace sash {

// Accepts an unsigned value, or a signed value that is not negative; -1 gives nothing. Floats such
// as 1.0 are not integers in nlohmann::json, so they give nothing as well.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string wrong_type_detail(std::string_view actual, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", actual, expected);
}

Result<std::string> string_value(const nlohmann::json& value) {
  if (!value.is_string()) return fail(wrong_type_detail(value.type_name(), "a string"));
  return value.get<std::string>();
}

Result<std::uint64_t> unsigned_value(const nlohmann::json& value) {
  auto n = non_negative_integer(value);
  if (!n) return fail(fmt::format("invalid value: {}, expected an unsigned integer", value.dump()));
  return *n;
}

// The size must match exactly. The returned pointer points into `value`'s own array and is valid
// only while `value` lives.
Result<const nlohmann::json::array_t*> tuple_value(const nlohmann::json& value, std::size_t size) {
  if (!value.is_array()) {
    return fail(wrong_type_detail(value.type_name(), fmt::format("a tuple of size {}", size)));
  }
  if (value.size() != size) {
    return fail(fmt::format("invalid length {}, expected a tuple of size {}", value.size(), size));
  }
  return value.get_ptr<const nlohmann::json::array_t*>();
}

Args::Args(const CommandCall& call, std::string_view command) : Args(call.payload, command) {}

// For a bytes payload, m_object is left unset and no error is recorded.
Args::Args(const Payload& payload, std::string_view command) : m_command(command) {
  if (payload.bytes()) return;
  auto json = payload.json();
  if (!json) {
    m_parse_error = json.error().message();
    return;
  }
  // A non-object document such as an array or a string becomes an object with no keys, so every
  // key reads as missing rather than as a type error.
  m_object = json->is_object() ? std::move(*json) : nlohmann::json::object();
}

unexpected<Error> Args::invalid(std::string_view key, std::string_view detail) const {
  return fail(invalid_args_text(key, m_command, detail));
}

Result<const nlohmann::json*> Args::member(std::string_view key) const {
  // A parse error takes precedence and is reported under whichever key is asked for first.
  if (!m_parse_error.empty()) return invalid(key, m_parse_error);
  // A bytes payload has no members; this returns null rather than an error, and required turns it
  // into the bytes-payload error.
  if (!m_object) return nullptr;
  auto it = m_object->find(key);
  return it == m_object->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> Args::required(std::string_view key) const {
  auto v = member(key);
  if (!v) return v;
  // The bytes-payload check comes before the missing-key check, so a bytes call never reports a
  // missing key.
  if (!m_object) return invalid(key, bytes_payload_detail(m_command, key));
  if (!*v) return invalid(key, missing_key_detail(m_command, key));
  return *v;
}

Result<std::string> Args::string(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  auto text = string_value(**v);
  if (!text) return invalid(key, text.error().message());
  return text;
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  auto given = optional_value(key);
  if (!given) return fail(given.error());
  const auto& v = *given;
  // Both an absent key and an explicit null give an empty optional.
  if (!v) return std::optional<std::string>();
  auto text = string_value(*v);
  if (!text) return invalid(key, text.error().message());
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  return array<std::string>(key, string_value);
}

Result<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  auto n = unsigned_value(**v);
  if (!n) return invalid(key, n.error().message());
  return n;
}

Result<std::optional<std::uint64_t>> Args::optional_unsigned_integer(std::string_view key) const {
  auto given = optional_value(key);
  if (!given) return fail(given.error());
  if (!*given) return std::optional<std::uint64_t>();
  auto n = unsigned_value(**given);
  if (!n) return invalid(key, n.error().message());
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<int>> Args::optional_int(std::string_view key) const {
  auto given = optional_value(key);
  if (!given) return fail(given.error());
  const auto& v = *given;
  if (!v) return std::optional<int>();
  // Unsigned values above INT_MAX fall through to the error, because the second branch excludes
  // unsigned values. For example, 3000000000 fails, -5 gives -5, and floats fail.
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
  // Integers and floats are both accepted and converted to double, so 64-bit integers beyond 2^53
  // may lose precision.
  if (!(*v)->is_number()) {
    return invalid(key, wrong_type_detail((*v)->type_name(), "a number"));
  }
  return (*v)->get<double>();
}

Result<nlohmann::json> Args::value(std::string_view key) const {
  auto v = member(key);
  if (!v) return fail(v.error());
  // A missing key, and any key of a bytes payload, yields JSON null, which cannot be told apart
  // from an explicit null.
  return *v ? **v : nlohmann::json(nullptr);
}

Result<std::optional<nlohmann::json>> Args::optional_value(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(*v));
}

}  // namespace sash
