#pragma once

// The prefetch progress record, shared without a lock, and its snapshot.

#include <atomic>
#include <cstdint>
#include <string>

namespace quillmarch {

// Eight counters and two flags, each atomic on its own. Readers take them
// field by field, so one snapshot may mix values from before and after
// concurrent updates.
struct PrefetchProgress {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> head{0};
  std::atomic<std::uint64_t> head_done{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
};

// A plain copy of the record without `stop`.
struct ProgressSnapshot {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t head = 0;
  std::uint64_t head_done = 0;
  bool running = false;
  friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};

// Reads `running`, then the eight counters in declaration order.
ProgressSnapshot take_snapshot(const PrefetchProgress& progress);
// Reads the eight counters; `running` is the caller's.
ProgressSnapshot take_snapshot(const PrefetchProgress& progress, bool running);

// Appends the compact JSON object to `out`: "running" first, then the
// counters in declaration order, their keys in camel case ("bytesTotal").
void serialize_progress(const ProgressSnapshot& snapshot, std::string& out);
// The JSON text, written into a buffer that starts with room for 128 bytes.
std::string progress_to_json(const ProgressSnapshot& snapshot);

}  // namespace quillmarch
