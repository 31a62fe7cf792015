#pragma once

// The "gameassets" scheme: serves the store to the page and downloads on a
// miss.

#include "sash/core/app.h"
#include "sash/core/scheme.h"

namespace quillmarch {

// The handler of the "gameassets" scheme; any thread. Never blocks: answers
// 503 (no AssetStore registered; the URI is not looked at) or 403 (".." in
// the decoded path) at once, with no headers, or starts a detached serving
// task that answers later with AssetStore::serve. The responder is called
// exactly once on every path.
void handle_asset_request(const sash::RunningApp& app, const sash::SchemeRequest& request,
                          sash::SchemeResponder responder);

}  // namespace quillmarch
