#pragma once

// The names of the program's commands, the reading of their JSON arguments
// on the one argument reader (sash::Args, whose texts these answers share),
// and the text of a missing state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/command.h"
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

// "state not managed for field `{field}` on command `{command}`. ..."
std::string state_not_managed(std::string_view field, std::string_view command);

// Reads `keep` of asset_gc, a required array of strings, straight from the
// call's JSON text with no tree of it: each key goes to `add` as it is read,
// in payload order (duplicates kept), and `clear` drops those added so far
// when a later `keep` member replaces the first (the last one counts, as in
// a parsed object). Answers exactly as sash::Args::strings("keep") does on
// the same payload, errors included. On an error the keys added so far are
// not the answer. The value is the number of keys read. Never throws.
sash::Result<std::size_t> read_keep(const sash::Payload& payload,
                                    const std::function<void(std::string&&)>& add,
                                    const std::function<void()>& clear);

// Reads `entries` (required), `lanes` and `head` (optional unsigned
// integers) of asset_prefetch_start through sash::Args, in that order; the
// first failure is the answer. Each entry must be an array of exactly
// [string, string, unsigned integer]. Parses the text on the caller's
// thread. Never throws.
sash::Result<PrefetchArgs> read_prefetch_args(const sash::Payload& payload);

}  // namespace quillmarch
