#pragma once

#include <string>
#include <string_view>

#include "sash/core/app.h"
#include "sash/core/scheme.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch {

// The handler of the "gameassets" scheme. Never blocks: answers 503 or 403
// at once, or starts a serving task that answers later.
void handle_asset_request(const sash::AppHandle& app, sash::SchemeRequest request,
                          sash::SchemeResponder responder);

}  // namespace quillmarch
