#include "shell/src/assets/asset_store.h"

#include <fmt/format.h>
#include <system_error>

#include "shell_build_settings.h"

namespace quillmarch {

sash::Result<std::shared_ptr<AssetStore>> open_asset_store(std::filesystem::path root,
                                                           std::string upstream_base,
                                                           sash::http::ClientOptions client_options,
                                                           sash::BlockingPool& blocking_pool) {
  std::error_code ec;
  // Existing directories are fine and nothing inside them is looked at.
  std::filesystem::create_directories(root / "blobs", ec);
  if (ec) return sash::fail(ec.message());
  auto client = sash::http::Client::build(std::move(client_options));
  if (!client) return sash::fail(client.error());
  auto store = std::make_shared<AssetStore>();
  store->root = std::move(root);
  store->client = std::move(*client);
  store->download_permits = sash::Semaphore::create(k_download_permits);
  store->progress = std::make_shared<PrefetchProgress>();
  store->prefetch_lock = sash::AsyncLock::create();
  store->upstream_base = std::move(upstream_base);
  store->blocking_pool = &blocking_pool;
  return store;
}

sash::Status setup_asset_store(const sash::RunningApp& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return sash::fail(fmt::format("no app data dir: {}", data_dir.error()));
  auto store = open_asset_store(*data_dir / "assetstore", std::string(build_settings::k_asset_host),
                                sash::http::ClientOptions{std::string(k_user_agent), {}},
                                app.runtime().blocking_pool());
  if (!store) return sash::fail(store.error());
  // Setup runs once; were a store registered already, it would stay.
  app.manage<AssetStore>(std::move(*store));
  return {};
}

}  // namespace quillmarch
