#pragma once

// For tests and benchmarks of the "gameassets" scheme: an in-process
// application whose setup hook opens a store at a chosen root with a chosen
// upstream base (the scratch directory is in scratch_dir.h).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sash/testing/test_backend.h"
#include "shell/src/assets/asset_scheme.h"
#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/testing/scratch_dir.h"

namespace quillmarch::testing {

// The one-window context of the in-process test applications.
inline sash::AppContext one_window_test_context() {
  sash::AppContext ctx;
  ctx.config.identifier = "com.tarnwick.game.test";
  sash::WindowConfig w;
  w.title = "Test";
  ctx.config.windows = {w};
  return ctx;
}

// A setup hook that opens a store at `root` whose asset host is
// `upstream_base` and registers it.
inline auto store_setup(std::filesystem::path root, std::string upstream_base) {
  return [root = std::move(root),
          upstream_base = std::move(upstream_base)](const sash::RunningApp& app) -> sash::Status {
    auto store = AssetStore::open(root, upstream_base,
                                  sash::http::ClientOptions{std::string(k_user_agent), {}},
                                  app.runtime().blocking_pool());
    if (!store) return sash::fail(store.error());
    app.manage<AssetStore>(std::move(*store));
    return {};
  };
}

// The application with the "gameassets" scheme; with `store_root`, its setup
// hook opens a store there whose asset host is `upstream_base` and
// registers it. Without, no store is ever registered.
inline std::unique_ptr<sash::testing::TestApp> start_scheme_app(
    std::optional<std::filesystem::path> store_root, std::string upstream_base = {},
    sash::Runtime::Options runtime = {}) {
  auto builder = sash::Builder().serve_scheme("gameassets", handle_asset_request);
  if (store_root)
    builder = std::move(builder).setup(store_setup(*store_root, std::move(upstream_base)));
  return sash::testing::TestApp::start(std::move(builder), one_window_test_context(), runtime);
}

}  // namespace quillmarch::testing
