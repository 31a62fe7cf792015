#pragma once

// The "gameassets" scheme: serves the store to the page and downloads on a
// miss.

#include <memory>
#include <string>
#include <string_view>

#include "sash/core/app.h"
#include "sash/core/runtime.h"
#include "sash/core/scheme.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch {

// The handler of the "gameassets" scheme; any thread. Never blocks: answers
// 503 (no AssetStore registered; the URI is not looked at) or 403 (".." in
// the decoded path) at once, with no headers, or starts a detached serving
// task that answers later. The responder is called exactly once on every
// path.
void handle_asset_request(const sash::RunningApp& app, sash::SchemeRequest request,
                          sash::SchemeResponder responder);

// The answer to one request that was not refused: from the store when the
// query's key is stored and readable, otherwise through fetch_upstream with
// the decoded `path` encoded again (upstream_path), which stores it under the
// key, if any. An unreadable blob is removed first. A failed download is
// 404, its message written to standard error as "[assetstore] {}". Requests
// without a key are counted and warned about, and never touch the store.
// Runs on the store's runtime; file work goes to the store's blocking pool.
sash::Task<sash::SchemeResponse> serve_asset(std::shared_ptr<AssetStore> store, std::string path,
                                             std::string query);

}  // namespace quillmarch
