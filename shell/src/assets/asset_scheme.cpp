#include "shell/src/assets/asset_scheme.h"

#include <memory>
#include <string>
#include <utility>

#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch {

namespace {

// Runs one request to its answer. The responder is called exactly once;
// should anything throw, the runtime reports it and the dropped responder
// answers 500.
sash::Task<void> serve_and_answer(std::shared_ptr<AssetStore> store, std::string path,
                                  std::string query, sash::SchemeResponder responder) {
  auto serving = store->serve(std::move(path), std::move(query));
  auto response = co_await std::move(serving);
  responder.respond(std::move(response));
}

}  // namespace

void handle_asset_request(const sash::RunningApp& app, const sash::SchemeRequest& request,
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
