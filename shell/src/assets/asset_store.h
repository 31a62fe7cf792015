#pragma once

// The asset store: blobs under one root, filled from the asset host, served
// to the page, prefetched, collected and counted. The setup hook registers
// one store as the application's state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmarch_version.h"
#include "sash/base/bytes.h"
#include "sash/base/result.h"
#include "sash/core/app.h"
#include "sash/core/runtime.h"
#include "sash/core/scheme.h"
#include "sash/http/http_client.h"
#include "shell/src/assets/prefetch_entry.h"
#include "shell/src/assets/progress.h"
#include "shell/src/assets/store_walk.h"

namespace quillmarch {

inline constexpr std::string_view k_user_agent = "Quillmarch/" QUILLMARCH_VERSION;
inline constexpr std::size_t k_download_permits = 24;

// Made once by open and never changed afterwards; only the semaphore's and
// the lock's insides and the progress record change. Always held by a
// shared_ptr: each asynchronous operation keeps the store alive until it
// ends. Every operation may be called from any thread.
class AssetStore : public std::enable_shared_from_this<AssetStore> {
  struct Token {};

 public:
  // Builds a store at `root` without registering it (tests and the setup
  // hook). Creates root/"blobs" with its parents; fails with the system's
  // error text, or the HTTP client's. `upstream_base` is the asset host's
  // origin ("https://host", no trailing slash). `blocking_pool` runs blob
  // reads, writes and removals; it is not owned: the application's runtime
  // outlives its managed state.
  static sash::Result<std::shared_ptr<AssetStore>> open(std::filesystem::path root,
                                                        std::string upstream_base,
                                                        sash::http::ClientOptions client_options,
                                                        sash::BlockingPool& blocking_pool);

  AssetStore(Token, std::filesystem::path root, std::string upstream_base,
             sash::http::Client client, sash::BlockingPool& blocking_pool);

  // The answer to one request that was not refused: from the store when the
  // query's key is stored and readable, otherwise through fetch with the
  // decoded `path` encoded again (upstream_path), which stores it under the
  // key, if any. An unreadable blob is removed first. A failed download is
  // 404, its message written to standard error as "[assetstore] {}".
  // Requests without a key are counted and warned about, and never touch the
  // store. Runs on the caller's runtime; file work goes to the blocking pool.
  sash::Task<sash::SchemeResponse> serve(std::string path, std::string query);

  // Downloads `path` (no leading '/') with `query` from the asset host under
  // one of the 24 download permits and, with a key, writes the blob on the
  // blocking pool before completing. Both go into the URL as they are (see
  // upstream_url). Completes with the whole body or one of the messages
  // "semaphore closed: {}", "fetch {url}: {}", "upstream {status reason} for
  // {url}", "read body {url}: {}". The arguments are owned so the call may
  // outlive its caller's buffers.
  sash::Task<sash::Result<sash::Bytes>> fetch(std::string path, std::string query,
                                              std::optional<std::string> key);

  // Sets `stop`, waits (without limit) for the prefetch lock, resets the
  // progress record, and launches on `app`'s runtime a detached run over
  // `entries` holding the lock. Completes once the run is launched. `lanes`
  // as settle_lanes reads it; `head` is capped at the number of entries.
  sash::Task<void> prefetch(sash::RunningApp app, std::vector<PrefetchEntry> entries,
                            std::optional<std::uint64_t> lanes, std::optional<std::uint64_t> head);

  // Asks a going prefetch run to stop launching downloads.
  void stop_prefetch();

  // The progress record as it reads now.
  ProgressSnapshot prefetch_progress() const;

  // Deletes the blobs whose keys are not in `keep` (all of them when `keep`
  // is empty), then sweeps the temporary files; see collect_garbage.
  // Synchronous.
  GcResult collect(const KeepSet& keep) const;

  // Counts the blobs; see store_stats. Synchronous.
  StoreStats stats() const;

  const std::filesystem::path& root() const noexcept { return m_root; }
  // The semaphore, lock and record themselves, for tests that watch them.
  sash::Semaphore& download_permits() const noexcept { return *m_download_permits; }
  sash::AsyncLock& prefetch_lock() const noexcept { return *m_prefetch_lock; }
  PrefetchProgress& progress() const noexcept { return *m_progress; }

 private:
  static sash::Task<sash::SchemeResponse> serve_task(std::shared_ptr<AssetStore> self,
                                                     std::string path, std::string query);
  static sash::Task<sash::SchemeResponse> answer_from_upstream(std::shared_ptr<AssetStore> self,
                                                               std::string path, std::string query,
                                                               std::optional<std::string> key);
  static sash::Task<sash::Result<sash::Bytes>> fetch_task(std::shared_ptr<AssetStore> self,
                                                          std::string path, std::string query,
                                                          std::optional<std::string> key);
  static sash::Task<void> prefetch_task(std::shared_ptr<AssetStore> self, sash::RunningApp app,
                                        std::vector<PrefetchEntry> entries,
                                        std::optional<std::uint64_t> lanes,
                                        std::optional<std::uint64_t> head);

  const std::filesystem::path m_root;  // blobs live under m_root/"blobs"
  const std::string m_upstream_base;
  const sash::http::Client m_client;  // the one HTTP client; copies share its pool
  sash::BlockingPool& m_blocking_pool;
  const std::shared_ptr<sash::Semaphore> m_download_permits;  // 24 permits
  const std::shared_ptr<PrefetchProgress> m_progress;
  const std::shared_ptr<sash::AsyncLock> m_prefetch_lock;
};

// The setup hook: resolves the application-data directory, opens the store
// under it at "assetstore" and registers it as the hook's last act. Errors:
// "no app data dir: {}", the system's error text, the HTTP client's.
sash::Status setup_asset_store(const sash::RunningApp& app);

}  // namespace quillmarch
