#pragma once

// The prefetch: one run at a time fills the store from a list of entries,
// counting stored entries inline and downloading the others over a bounded
// number of lanes, and reports through PrefetchProgress and the event
// "asset-download-progress".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sash/core/app.h"
#include "sash/core/runtime.h"
#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/command_args.h"

namespace quillmarch {

inline constexpr std::string_view k_progress_event = "asset-download-progress";
inline constexpr std::uint64_t k_default_lanes = 6;
inline constexpr std::uint64_t k_max_lanes = 24;
// A lane reports when the finished count it reads is a multiple of this.
inline constexpr std::uint64_t k_event_every = 64;

// 6 when absent, 1 for 0, at most 24.
std::uint64_t settle_lanes(std::optional<std::uint64_t> lanes);

// The body of asset_prefetch_start once its arguments are read: sets `stop`,
// waits (without limit) for the store's prefetch lock, resets the progress
// record, and launches a detached run holding the lock. Completes once the
// run is launched; the caller answers null. Runs on the runtime's workers.
sash::Task<void> start_prefetch(sash::RunningApp app, std::shared_ptr<AssetStore> store,
                                std::vector<PrefetchEntry> entries,
                                std::optional<std::uint64_t> lanes,
                                std::optional<std::uint64_t> head);

// The run task: walks the entries in order until `stop` is seen, counts
// stored ones inline, launches a lane per missing one under `lanes` permits,
// awaits the lanes in launch order, clears `running`, emits the final event
// and only then releases `guard`.
sash::Task<void> run_prefetch(sash::RunningApp app, std::shared_ptr<AssetStore> store,
                              std::shared_ptr<PrefetchProgress> progress,
                              std::vector<PrefetchEntry> entries, std::uint64_t lanes,
                              std::uint64_t head, sash::LockGuard guard);

// What one lane works on: the entry, its key when the hash is one, whether
// it lies in the head, and the lane permit it gives back when it ends.
struct PrefetchLane {
  sash::RunningApp app;
  std::shared_ptr<AssetStore> store;
  std::shared_ptr<PrefetchProgress> progress;
  PrefetchEntry entry;
  std::optional<std::string> key;
  bool in_head = false;
  sash::SemaphorePermit permit;
};

// One download: fetch_upstream with "v={hash}", then the counters, then an
// event when the finished count read afresh is a multiple of 64. The permit
// goes back when the lane ends.
sash::Task<void> prefetch_lane(PrefetchLane lane);

// The detached task of one asset_prefetch_start call: reads `store`,
// `entries`, `lanes` and `head` by the command rules, answers the first
// argument error, or runs start_prefetch and answers null.
sash::Task<void> prefetch_start_command(sash::RunningApp app, sash::CommandCall call);

}  // namespace quillmarch
