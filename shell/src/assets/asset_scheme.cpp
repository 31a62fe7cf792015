#include "shell/src/assets/asset_scheme.h"

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "sash/base/file.h"
#include "sash/base/log.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/upstream.h"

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

// `path` is the decoded request path: it goes upstream encoded again, and
// alone gives the content type.
sash::Task<sash::SchemeResponse> answer_from_upstream(std::shared_ptr<AssetStore> store,
                                                      std::string path, std::string query,
                                                      std::optional<std::string> key) {
  auto download = fetch_upstream(store, upstream_path(path), std::move(query), std::move(key));
  auto body = co_await std::move(download);
  if (!body) {
    sash::log_line("assetstore", body.error());
    co_return asset_response(404, "text/plain", {}, AssetSource::upstream);
  }
  co_return asset_response(200, mime_for_extension(path), std::move(*body), AssetSource::upstream);
}

// Runs one request to its answer. The responder is called exactly once;
// should anything throw, the runtime reports it and the dropped responder
// answers 500.
sash::Task<void> serve_and_answer(std::shared_ptr<AssetStore> store, std::string path,
                                  std::string query, sash::SchemeResponder responder) {
  auto serving = serve_asset(std::move(store), std::move(path), std::move(query));
  auto response = co_await std::move(serving);
  responder.respond(std::move(response));
}

}  // namespace

sash::Task<sash::SchemeResponse> serve_asset(std::shared_ptr<AssetStore> store, std::string path,
                                             std::string query) {
  auto key = choose_key(query);
  if (!key) {
    auto n = unhashed_request_count.fetch_add(1, std::memory_order_seq_cst);
    if (auto line = unhashed_request_line(n, query, path)) sash::write_stderr_line(*line);
    auto download = answer_from_upstream(store, std::move(path), std::move(query), std::nullopt);
    auto response = co_await std::move(download);
    co_return response;
  }
  if (auto blob = existing_blob(*store, *key)) {
    // Null when unreadable; the error text is only ever dropped. (A nested
    // Result here trips a false maybe-uninitialized warning in g++ 12.)
    auto read = store->blocking_pool->run([p = *blob] {
      auto bytes = sash::read_file(p);
      return bytes ? std::make_shared<sash::Bytes>(std::move(*bytes)) : nullptr;
    });
    auto bytes = co_await std::move(read);
    if (bytes && *bytes) {
      co_return asset_response(200, mime_for_extension(path), std::move(**bytes),
                               AssetSource::store);
    }
    // Unreadable (or the job never ran): drop the blob and download it again.
    auto remove = store->blocking_pool->run([p = *blob] {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      return ec.message();
    });
    auto removed = co_await std::move(remove);
    // A failed removal is ignored: the download goes ahead, and its write
    // replaces the file anyway.
    (void)removed;
  }
  auto download = answer_from_upstream(store, std::move(path), std::move(query), std::move(key));
  auto response = co_await std::move(download);
  co_return response;
}

void handle_asset_request(const sash::RunningApp& app, sash::SchemeRequest request,
                          sash::SchemeResponder responder) {
  auto store = app.state<AssetStore>();
  if (!store) {
    responder.respond(sash::SchemeResponse{k_status_unavailable, {}, {}});
    return;
  }
  auto [path, query] = parse_asset_uri(request.uri);
  if (is_forbidden_path(path)) {
    responder.respond(sash::SchemeResponse{k_status_forbidden, {}, {}});
    return;
  }
  app.runtime().spawn(
      serve_and_answer(std::move(store), std::move(path), std::move(query), std::move(responder)),
      "gameassets request");
}

}  // namespace quillmarch
