#include "shell/src/assets/prefetch.h"

#include <utility>

#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/prefetch_entry.h"

namespace quillmarch {

namespace {

void emit_progress(const sash::RunningApp& app, const PrefetchProgress& progress, bool running) {
  std::string payload;
  payload.reserve(160);
  serialize_progress(take_snapshot(progress, running), payload);
  app.emit(k_progress_event, payload);  // a failed delivery is ignored by emit
}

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

// One download: AssetStore::fetch with "v={hash}", then the counters, then
// an event when the finished count read afresh is a multiple of 64. The
// permit goes back when the lane ends.
sash::Task<void> prefetch_lane(PrefetchLane lane) {
  std::string query = "v=" + lane.entry.hash;
  auto body =
      co_await lane.store->fetch(std::move(lane.entry.path), std::move(query), std::move(lane.key));
  auto& progress = *lane.progress;
  if (body) {
    progress.bytes.fetch_add(body->size());
  } else {
    progress.failed.fetch_add(1);  // no retry; a later start lists the entry again
  }
  progress.done.fetch_add(1);
  progress.bytes_done.fetch_add(lane.entry.size);
  if (lane.in_head) progress.head_done.fetch_add(1);
  // A fresh read, not the value of our own addition: lanes finishing together
  // may both see one multiple, and a multiple passed in between gives none.
  if (progress.done.load() % k_event_every == 0) emit_progress(lane.app, progress, true);
  // The permit goes back as the frame goes, after the counting and the event.
}

// The run task: walks the entries in order until `stop` is seen, counts
// stored ones inline, launches a lane per missing one under `lanes` permits,
// awaits the lanes in launch order, clears `running`, emits the final event
// and only then releases `guard`.
sash::Task<void> run_prefetch(sash::RunningApp app, std::shared_ptr<AssetStore> store,
                              std::shared_ptr<PrefetchProgress> progress,
                              std::vector<PrefetchEntry> entries, std::uint64_t lanes,
                              std::uint64_t head, sash::LockGuard guard) {
  auto lane_permits = sash::Semaphore::create(static_cast<std::size_t>(lanes));
  std::vector<sash::JoinHandle<void>> launched;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (progress->stop.load()) break;
    auto& entry = entries[index];
    const bool in_head = index < head;
    std::optional<std::string> key;
    if (is_blob_key(entry.hash)) key = entry.hash;
    if (key && existing_blob(store->root(), *key)) {
      progress->done.fetch_add(1);
      progress->bytes_done.fetch_add(entry.size);
      if (in_head) progress->head_done.fetch_add(1);
      continue;
    }
    auto permit = co_await lane_permits->acquire();
    if (!permit) break;  // the run's own semaphore is never closed
    PrefetchLane lane{
        app, store, progress, std::move(entry), std::move(key), in_head, std::move(*permit)};
    launched.push_back(app.runtime().spawn_joinable(prefetch_lane(std::move(lane))));
  }
  entries.clear();
  for (const auto& lane : launched) {
    auto outcome = co_await lane.join();
    (void)outcome;  // a lane that ended abnormally is simply not counted
  }
  progress->running.store(false);
  emit_progress(app, *progress, false);
  guard.unlock();  // after the final event, so a waiting start sees it first
}

}  // namespace

std::uint64_t settle_lanes(std::optional<std::uint64_t> lanes) {
  std::uint64_t n = lanes.value_or(k_default_lanes);
  if (n == 0) return 1;
  return n > k_max_lanes ? k_max_lanes : n;
}

sash::Task<void> AssetStore::prefetch_task(std::shared_ptr<AssetStore> self, sash::RunningApp app,
                                           std::vector<PrefetchEntry> entries,
                                           std::optional<std::uint64_t> lanes,
                                           std::optional<std::uint64_t> head) {
  auto progress = self->m_progress;
  progress->stop.store(true);  // a going run stops launching lanes
  auto guard = co_await self->m_prefetch_lock->lock();

  std::uint64_t bytes_total = 0;
  for (const auto& e : entries) bytes_total += e.size;  // wraps like the counters do
  const std::uint64_t count = entries.size();
  const std::uint64_t head_value = head ? std::min(*head, count) : 0;
  progress->stop.store(false);
  progress->running.store(true);
  progress->total.store(count);
  progress->done.store(0);
  progress->failed.store(0);
  progress->bytes.store(0);
  progress->bytes_total.store(bytes_total);
  progress->bytes_done.store(0);
  progress->head.store(head_value);
  progress->head_done.store(0);

  const std::uint64_t lane_count = settle_lanes(lanes);
  auto& runtime = app.runtime();
  runtime.spawn(run_prefetch(std::move(app), std::move(self), std::move(progress),
                             std::move(entries), lane_count, head_value, std::move(guard)),
                "prefetch run");
}

}  // namespace quillmarch
