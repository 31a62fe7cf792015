#pragma once

// For the real-window tests and benchmark of the asset store: a one-page
// application context, and a run of the real backend (on that context or
// any other) whose page reports one JSON value back through the command
// "report", with the store and its scheme in place. Test and benchmark code
// only.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sash/core/app.h"
#include "sash/testing/window_page.h"
#include "sash/testing/xvfb_display.h"
#include "shell/src/assets/asset_scheme.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch::testing {

using sash::testing::XvfbDisplay;

inline sash::AppContext one_page_context(std::string html) {
  static const std::array<std::uint8_t, std::size_t{2} * 2 * 4> k_icon{};
  sash::AppContext ctx;
  ctx.config.identifier = "com.tarnwick.game.windowtest";
  sash::WindowConfig w;
  w.title = "gameassets window test";
  w.width = 800;
  w.height = 600;
  ctx.config.windows = {w};
  ctx.default_window_icon = sash::Image{k_icon, 2, 2};
  ctx.assets = std::make_unique<sash::testing::OnePage>(std::move(html));
  return ctx;
}

// What a window run may add to the store, the scheme and "report".
struct WindowOptions {
  // Every command call other than "report"; none: such names are not commands.
  sash::CommandHandler commands;
  // Called at the end of the setup hook, once the store is registered.
  std::function<void(const sash::RunningApp&)> on_setup;
  // Whatever else the builder needs (schemes, plug-ins).
  std::function<sash::Builder(sash::Builder)> more;
  // Exit code 3 when the page has not reported by then (a guard against a
  // hung page).
  std::chrono::seconds limit = std::chrono::seconds(60);
};

// Runs the application with `context` on the real backend on the calling
// thread: the "gameassets" scheme served by handle_asset_request over a store
// at `store_root` whose asset host is `upstream_base`, plus what `options`
// adds. Ends when the page invokes "report".
inline sash::testing::ReportedRun run_window(sash::AppContext context,
                                             std::filesystem::path store_root,
                                             std::string upstream_base,
                                             WindowOptions options = {}) {
  sash::testing::ReportOptions report;
  report.commands = std::move(options.commands);
  report.limit = options.limit;
  report.setup = [store_root = std::move(store_root), upstream_base = std::move(upstream_base),
                  on_setup =
                      std::move(options.on_setup)](const sash::RunningApp& app) -> sash::Status {
    auto store = AssetStore::open(store_root, upstream_base,
                                  sash::http::ClientOptions{std::string(k_user_agent), {}},
                                  app.runtime().blocking_pool());
    if (!store) return sash::fail(store.error());
    app.manage<AssetStore>(std::move(*store));
    if (on_setup) on_setup(app);
    return {};
  };
  auto builder = sash::Builder().serve_scheme("gameassets", handle_asset_request);
  if (options.more) builder = options.more(std::move(builder));
  return sash::testing::run_until_report(std::move(builder), std::move(context),
                                         sash::make_default_backend(), std::move(report));
}

// run_window on a one-page context serving `html`.
inline sash::testing::ReportedRun run_page(std::string html, std::filesystem::path store_root,
                                           std::string upstream_base,
                                           std::function<sash::Builder(sash::Builder)> more = {},
                                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  WindowOptions options;
  options.more = std::move(more);
  options.limit = limit;
  return run_window(one_page_context(std::move(html)), std::move(store_root),
                    std::move(upstream_base), std::move(options));
}

}  // namespace quillmarch::testing
