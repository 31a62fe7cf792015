#include "shell/src/assets/asset_store.h"

#include <atomic>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "sash/base/log.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/upstream.h"
#include "shell_build_settings.h"

namespace quillmarch {

namespace {

// Awaited operations that take a capturing lambda are made in a statement of
// their own (the g++ 12 rule in runtime.h).

// Requests served without a key, since the program started. Never reset.
std::atomic<std::uint64_t> unhashed_request_count{0};

// The key of a query: its first "v=" value, if that is a blob key.
std::optional<std::string> choose_key(std::string_view query) {
  auto candidate = key_parameter(query);
  if (!candidate || !is_blob_key(*candidate)) return std::nullopt;
  return std::string(*candidate);
}

}  // namespace

sash::Result<std::shared_ptr<AssetStore>> AssetStore::open(std::filesystem::path root,
                                                           std::string upstream_base,
                                                           sash::http::ClientOptions client_options,
                                                           sash::BlockingPool& blocking_pool) {
  std::error_code ec;
  // Existing directories are fine and nothing inside them is looked at.
  std::filesystem::create_directories(root / "blobs", ec);
  if (ec) return sash::fail(sash::Error::from_error_code(ec));
  auto client = sash::http::Client::build(std::move(client_options));
  if (!client) return sash::fail(client.error());
  return std::make_shared<AssetStore>(Token{}, std::move(root), std::move(upstream_base),
                                      std::move(*client), blocking_pool);
}

AssetStore::AssetStore(Token, std::filesystem::path root, std::string upstream_base,
                       sash::http::Client client, sash::BlockingPool& blocking_pool)
    : m_root(std::move(root)),
      m_upstream_base(std::move(upstream_base)),
      m_client(std::move(client)),
      m_blocking_pool(blocking_pool),
      m_download_permits(sash::Semaphore::create(k_download_permits)),
      m_progress(std::make_shared<PrefetchProgress>()),
      m_prefetch_lock(sash::AsyncLock::create()) {}

sash::Task<sash::SchemeResponse> AssetStore::serve(std::string path, std::string query) {
  return serve_task(shared_from_this(), std::move(path), std::move(query));
}

sash::Task<sash::Result<sash::Bytes>> AssetStore::fetch(std::string path, std::string query,
                                                        std::optional<std::string> key) {
  return fetch_task(shared_from_this(), std::move(path), std::move(query), std::move(key));
}

sash::Task<void> AssetStore::prefetch(sash::RunningApp app, std::vector<PrefetchEntry> entries,
                                      std::optional<std::uint64_t> lanes,
                                      std::optional<std::uint64_t> head) {
  return prefetch_task(shared_from_this(), std::move(app), std::move(entries), lanes, head);
}

void AssetStore::stop_prefetch() { m_progress->stop.store(true); }

ProgressSnapshot AssetStore::prefetch_progress() const { return take_snapshot(*m_progress); }

GcResult AssetStore::collect(const KeepSet& keep) const { return collect_garbage(m_root, keep); }

StoreStats AssetStore::stats() const { return store_stats(m_root); }

// `path` is the decoded request path: it goes upstream encoded again, and
// alone gives the content type.
sash::Task<sash::SchemeResponse> AssetStore::answer_from_upstream(std::shared_ptr<AssetStore> self,
                                                                  std::string path,
                                                                  std::string query,
                                                                  std::optional<std::string> key) {
  auto download =
      fetch_task(std::move(self), upstream_path(path), std::move(query), std::move(key));
  auto body = co_await std::move(download);
  if (!body) {
    sash::log_line("assetstore", body.error().message());
    co_return asset_response(404, "text/plain", {}, AssetSource::upstream);
  }
  co_return asset_response(200, mime_for_extension(path), std::move(*body), AssetSource::upstream);
}

sash::Task<sash::SchemeResponse> AssetStore::serve_task(std::shared_ptr<AssetStore> self,
                                                        std::string path, std::string query) {
  auto key = choose_key(query);
  if (!key) {
    auto n = unhashed_request_count.fetch_add(1, std::memory_order_seq_cst);
    if (auto line = unhashed_request_line(n, query, path)) sash::write_stderr_line(*line);
    auto download =
        answer_from_upstream(std::move(self), std::move(path), std::move(query), std::nullopt);
    auto response = co_await std::move(download);
    co_return response;
  }
  if (auto blob = existing_blob(self->m_root, *key)) {
    // Null when unreadable; the error text is only ever dropped. (A nested
    // Result here trips a false maybe-uninitialized warning in g++ 12.)
    auto read = self->m_blocking_pool.run([p = *blob] { return read_blob(p); });
    auto bytes = co_await std::move(read);
    if (bytes && *bytes) {
      co_return asset_response(200, mime_for_extension(path), std::move(**bytes),
                               AssetSource::store);
    }
    // Unreadable (or the job never ran): drop the blob and download it again.
    auto remove = self->m_blocking_pool.run([p = *blob] { return remove_blob(p).message(); });
    auto removed = co_await std::move(remove);
    // A failed removal is ignored: the download goes ahead, and its write
    // replaces the file anyway.
    (void)removed;
  }
  auto download =
      answer_from_upstream(std::move(self), std::move(path), std::move(query), std::move(key));
  auto response = co_await std::move(download);
  co_return response;
}

sash::Task<sash::Result<sash::Bytes>> AssetStore::fetch_task(std::shared_ptr<AssetStore> self,
                                                             std::string path, std::string query,
                                                             std::optional<std::string> key) {
  // Every awaited operation is a named local first (g++ 12, see runtime.h).
  auto acquiring = self->m_download_permits->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    if (permit.error().code() == sash::ErrorCode::closed) {
      co_return sash::fail(permit.error().with_context("semaphore closed"));
    }
    co_return sash::fail(permit.error());  // the caller gave up waiting
  }

  auto getting = download(self->m_client, upstream_url(self->m_upstream_base, path, query));
  auto body = co_await std::move(getting);
  if (!body) co_return body;

  if (key) {
    auto shared = std::make_shared<sash::Bytes>(std::move(*body));
    auto writing = store_blob(self->m_blocking_pool, self->m_root, std::move(*key), shared);
    bool ended = co_await std::move(writing);
    if (!ended) co_return sash::fail("operation cancelled");
    *body = std::move(*shared);  // the job has let go of it
  }
  permit->release();
  co_return body;
}

sash::Status setup_asset_store(const sash::RunningApp& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return sash::fail(data_dir.error().with_context("no app data dir"));
  auto store = AssetStore::open(*data_dir / "assetstore", std::string(build_settings::k_asset_host),
                                sash::http::ClientOptions{std::string(k_user_agent), {}},
                                app.runtime().blocking_pool());
  if (!store) return sash::fail(store.error());
  // Setup runs once; were a store registered already, it would stay.
  app.manage<AssetStore>(std::move(*store));
  return {};
}

}  // namespace quillmarch
