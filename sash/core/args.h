#pragma once

// The reader of a plug-in command's named arguments, shared by the built-in
// modules and the plug-ins so that a bad argument reads the same everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/command.h"

namespace sash {

// The value as an unsigned integer when it is a whole number >= 0 (however
// the JSON reader stored it); nothing otherwise.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// The texts of a refused argument, for a command that walks its payload its
// own way (a streaming read) and must answer as Args does.
// "invalid args `KEY` for command `CMD`: DETAIL"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
std::string missing_key_detail(std::string_view command, std::string_view key);
// "invalid type: ACTUAL, expected EXPECTED" ("a string", "a sequence").
std::string wrong_type_detail(std::string_view actual, std::string_view expected);

// Readers of one value inside an argument (an array's element, a tuple's
// field); they fail with the detail alone, which Args::array wraps.
Result<std::string> string_value(const nlohmann::json& value);
Result<std::uint64_t> unsigned_value(const nlohmann::json& value);
// The elements of an array of exactly `size` elements.
Result<const nlohmann::json::array_t*> tuple_value(const nlohmann::json& value, std::size_t size);

// Reads the named JSON arguments of one call. A payload that is not an
// object reads as one without members; a text that the JSON reader refuses
// fails every read, optional ones too, with the reader's message, so the
// first argument a command reads is the one named. Errors carry the text the
// page receives: "invalid args `KEY` for command `CMD`: DETAIL".
class Args {
 public:
  Args(const CommandCall& call, std::string_view command);
  Args(const Payload& payload, std::string_view command);

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  // An unsigned integer when present and not null.
  Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view key) const;
  // A whole number that fits an int, when present and not null.
  Result<std::optional<int>> optional_int(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // The member's value, or null when absent (or the payload is raw bytes).
  Result<nlohmann::json> value(std::string_view key) const;
  // The member's value when present and not null.
  Result<std::optional<nlohmann::json>> optional_value(std::string_view key) const;

  // A required array, each element read by `element` (a function of a
  // const json& to a Result<T> that fails with a detail); the first element
  // refused fails the read.
  template <class T, class F>
  Result<std::vector<T>> array(std::string_view key, F element) const {
    auto v = required(key);
    if (!v) return fail(v.error());
    if (!(*v)->is_array()) return invalid(key, wrong_type_detail((*v)->type_name(), "a sequence"));
    std::vector<T> out;
    out.reserve((*v)->size());
    for (const auto& e : **v) {
      Result<T> read = element(e);
      if (!read) return invalid(key, read.error().message());
      out.push_back(std::move(*read));
    }
    return out;
  }

  // The error for a member that has the right type but a value the command
  // refuses, in the same wording.
  unexpected<Error> invalid(std::string_view key, std::string_view detail) const;

 private:
  // The member, or null when absent or the payload is raw bytes.
  Result<const nlohmann::json*> member(std::string_view key) const;
  Result<const nlohmann::json*> required(std::string_view key) const;

  std::optional<nlohmann::json> m_object;  // none for raw bytes or a refused text
  std::string m_parse_error;               // the reader's message for a refused text
  std::string m_command;
};

}  // namespace sash
