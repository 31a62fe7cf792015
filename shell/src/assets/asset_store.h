#pragma once

// The asset store's one shared record and the setup hook that registers it.

#include <filesystem>
#include <memory>
#include <string>

#include "quillmarch_version.h"
#include "sash/core/app.h"
#include "sash/core/runtime.h"
#include "sash/http/http_client.h"
#include "shell/src/assets/progress.h"

namespace quillmarch {

inline constexpr std::string_view k_user_agent = "Quillmarch/" QUILLMARCH_VERSION;
inline constexpr std::size_t k_download_permits = 24;

// Created once by setup_asset_store and never changed afterwards; only the
// semaphores' insides and `progress` change. Shared by reference counting.
struct AssetStore {
  std::filesystem::path root;  // the store root; blobs live under root/"blobs"
  sash::http::Client client;   // the one HTTP client; copies share its pool
  std::shared_ptr<sash::Semaphore> download_permits;  // 24 permits
  std::shared_ptr<PrefetchProgress> progress;
  std::shared_ptr<sash::AsyncLock> prefetch_lock;
  // The asset host's origin ("https://host", no trailing slash): the build
  // setting in the program, a loopback server in tests.
  std::string upstream_base;
  // The runtime's blocking pool, for blob reads, writes and removals. Not
  // owned: the application's runtime outlives its managed state.
  sash::BlockingPool* blocking_pool = nullptr;
};

// Builds an AssetStore at `root` without registering it (tests and the
// setup hook). Creates root/"blobs" with its parents; fails with the
// system's error text, or the HTTP client's.
sash::Result<std::shared_ptr<AssetStore>> open_asset_store(std::filesystem::path root,
                                                           std::string upstream_base,
                                                           sash::http::ClientOptions client_options,
                                                           sash::BlockingPool& blocking_pool);

// The setup hook: resolves the application-data directory, opens the store
// under it at "assetstore" and registers it as the hook's last act. Errors:
// "no app data dir: {}", the system's error text, the HTTP client's.
sash::Status setup_asset_store(const sash::RunningApp& app);

}  // namespace quillmarch
