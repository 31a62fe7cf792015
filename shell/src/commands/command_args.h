#pragma once

// Reading the JSON arguments of the store's commands, and the texts of their
// errors. Depends on nlohmann/json and the standard library only, so that
// the fuzzer can build it on its own (with the entry it reads).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/src/assets/prefetch_entry.h"

namespace quillmarch {

inline constexpr std::string_view k_asset_gc = "asset_gc";
inline constexpr std::string_view k_asset_store_stats = "asset_store_stats";
inline constexpr std::string_view k_asset_prefetch_stop = "asset_prefetch_stop";
inline constexpr std::string_view k_asset_prefetch_start = "asset_prefetch_start";
inline constexpr std::string_view k_asset_prefetch_progress = "asset_prefetch_progress";

// The arguments of asset_prefetch_start after `app` and `store`.
struct PrefetchArgs {
  std::vector<PrefetchEntry> entries;
  std::optional<std::uint64_t> lanes;  // none: absent or null
  std::optional<std::uint64_t> head;   // none: absent or null
};

// The outcome of reading a command's arguments: the value, or the error
// text to answer the call with.
template <class T>
struct ArgRead {
  std::optional<T> value;
  std::string error;  // the whole answer text; set exactly when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// "state not managed for field `{field}` on command `{command}`. ..."
std::string state_not_managed(std::string_view field, std::string_view command);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// Reads `keep` of asset_gc: a required array of strings, in payload order
// (duplicates kept; the caller collapses them). `payload` is the call's JSON
// object, or null when the call carried raw bytes. Members of the payload
// that are not arguments are ignored. Type mismatches are answered with the
// JSON reader's own text ("[json.exception.type_error.302] type must be
// array, but is null"). Never throws on any payload.
ArgRead<std::vector<std::string>> read_keep(const nlohmann::json* payload);

// read_keep straight from the call's JSON text, with no tree of it: each key
// goes to `add` as it is read, and `clear` drops those added so far when a
// later `keep` member replaces the first (the last one counts, as in a parsed
// object). Answers as read_keep does on the parsed text; a text that is not
// JSON is answered with the reader's parse error. On an error the keys added
// so far are not the answer. The value is the number of keys read.
ArgRead<std::size_t> read_keep_text(std::string_view json_text,
                                    const std::function<void(std::string&&)>& add,
                                    const std::function<void()>& clear);

// Reads `entries` (required), `lanes` and `head` (optional unsigned
// integers) of asset_prefetch_start from the call's JSON text, in that
// order; the first failure is the answer. `json_text` is null when the call
// carried raw bytes; a text the JSON reader refuses is answered with the
// reader's own message, naming `entries`. Each entry must be an array of
// exactly [string, string, unsigned integer]. Negative numbers and numbers
// with a fraction or exponent, or above the unsigned 64-bit range, are
// refused with messages of the JSON reader's kind ("... type must be
// unsigned integer, but is negative number -1"). Never throws on any text.
ArgRead<PrefetchArgs> read_prefetch_args(const std::string* json_text);

}  // namespace quillmarch
