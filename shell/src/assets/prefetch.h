#pragma once

// The prefetch: one run at a time fills the store from a list of entries,
// counting stored entries inline and downloading the others over a bounded
// number of lanes, and reports through PrefetchProgress and the event
// "asset-download-progress". AssetStore::prefetch starts a run.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmarch {

inline constexpr std::string_view k_progress_event = "asset-download-progress";
inline constexpr std::uint64_t k_default_lanes = 6;
inline constexpr std::uint64_t k_max_lanes = 24;
// A lane reports when the finished count it reads is a multiple of this.
inline constexpr std::uint64_t k_event_every = 64;

// 6 when absent, 1 for 0, at most 24.
std::uint64_t settle_lanes(std::optional<std::uint64_t> lanes);

}  // namespace quillmarch
