#pragma once

// For the real-window tests and benchmark of the asset store: an Xvfb
// display of the program's own, a one-page application context, and a run of
// the real backend (on that context or any other) whose page reports one JSON
// value back through the command "report". Test and benchmark code only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/core/app.h"
#include "sash/core/assets.h"
#include "sash/plugins/core/modules.h"
#include "sash/testing/xvfb_display.h"
#include "shell/src/assets/asset_scheme.h"
#include "shell/src/assets/asset_store.h"

extern char** environ;

namespace quillmarch::testing {

using sash::testing::XvfbDisplay;

// Serves one HTML page as every path of the application's own origin.
class OnePageProvider final : public sash::AssetProvider {
 public:
  explicit OnePageProvider(std::string html) : m_html(std::move(html)) {}
  std::optional<sash::Bytes> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return sash::Bytes(m_html.begin(), m_html.end());
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override {
    fn("/index.html", {reinterpret_cast<const std::uint8_t*>(m_html.data()), m_html.size()});
  }
  std::vector<sash::CspHash> page_hashes(std::string_view) const override { return {}; }

 private:
  std::string m_html;
};

inline sash::AppContext one_page_context(std::string html) {
  static const std::array<std::uint8_t, 2 * 2 * 4> k_icon{};
  sash::AppContext ctx;
  ctx.config.identifier = "com.tarnwick.game.windowtest";
  sash::WindowConfig w;
  w.title = "gameassets window test";
  w.width = 800;
  w.height = 600;
  ctx.config.windows = {w};
  ctx.default_window_icon = sash::Image{k_icon, 2, 2};
  ctx.assets = std::make_unique<OnePageProvider>(std::move(html));
  return ctx;
}

struct WindowRun {
  sash::Result<int> exit{0};
  std::optional<nlohmann::json> report;  // what the page passed to "report"
};

// What a window run may add to the store, the scheme and "report".
struct WindowOptions {
  // Every command call other than "report"; none: such names are not commands.
  sash::CommandHandler commands;
  // Called at the end of the setup hook, once the store is registered.
  std::function<void(const sash::RunningApp&)> on_setup;
  // Whatever else the builder needs.
  std::function<sash::Builder(sash::Builder)> more;
  // Exit code 3 when the page has not reported by then (a guard against a
  // hung page).
  std::chrono::seconds limit = std::chrono::seconds(60);
};

// Runs the application with `context` on the real backend on the calling
// thread: the "gameassets" scheme served by handle_asset_request over a store
// at `store_root` whose asset host is `upstream_base`, plus what `options`
// adds. Ends when the page invokes "report".
inline WindowRun run_window(sash::AppContext context, std::filesystem::path store_root,
                            std::string upstream_base, WindowOptions options = {}) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<nlohmann::json> report;  // guarded by mutex
    sash::RunningApp app;                  // guarded by mutex; set by setup
    bool ended = false;                    // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  std::thread watchdog([shared, limit = options.limit] {
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->report || shared->ended; })) {
      std::fprintf(stderr, "the page did not report within %llds\n",
                   static_cast<long long>(limit.count()));
      if (shared->app) shared->app.exit(3);
    }
  });
  auto builder =
      sash::Builder()
          .setup([shared, store_root, upstream_base, on_setup = std::move(options.on_setup)](
                     const sash::RunningApp& app) -> sash::Status {
            {
              std::lock_guard lock(shared->mutex);
              shared->app = app;
            }
            auto store = AssetStore::open(store_root, upstream_base,
                                          sash::http::ClientOptions{std::string(k_user_agent), {}},
                                          app.runtime().blocking_pool());
            if (!store) return sash::fail(store.error());
            app.manage<AssetStore>(std::move(*store));
            if (on_setup) on_setup(app);
            return {};
          })
          .serve_scheme("gameassets", handle_asset_request)
          .command_handler([shared, commands = std::move(options.commands)](
                               const sash::RunningApp& app, sash::CommandCall& call) {
            if (call.name != "report") return commands ? commands(app, call) : false;
            {
              std::lock_guard lock(shared->mutex);
              if (auto json = call.payload.json())
                shared->report = std::move(*json);
              else
                shared->report = nlohmann::json("report without a JSON payload");
            }
            shared->cv.notify_all();
            call.responder.resolve("null");
            app.exit(0);
            return true;
          });
  if (options.more) builder = options.more(std::move(builder));
  WindowRun run;
  run.exit = std::move(builder)
                 .modules(sash::modules::builtin_modules())
                 .run_on(std::move(context), sash::make_default_backend());
  {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->app = {};
    run.report = shared->report;
  }
  shared->cv.notify_all();
  watchdog.join();
  return run;
}

// run_window on a one-page context serving `html`.
inline WindowRun run_page(std::string html, std::filesystem::path store_root,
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
