/*
 * Serves one in-memory page as an application's files, and runs an application until that page
 * calls a report command. run_until_report puts in its own setup hook and command handler. These
 * share a mutex-guarded state with a watchdog thread. The setup hook publishes the running app's
 * handle, and the report handler stores the payload, answers null and exits with 0. If neither a
 * report nor the end comes within the limit, the watchdog calls on_stuck, waits for the handle and
 * exits with the stuck code. Once the run returns, the state is marked ended and the watchdog is
 * joined.
 */
#include "sash/testing/window_page.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "sash/plugins/core/modules.h"
#include "sash/testing/builder_contents.h"

namespace sash::testing {

std::optional<Bytes> OnePage::get(std::string_view key) const {
  if (key != "/index.html") return std::nullopt;
  return Bytes(m_html.begin(), m_html.end());
}

void OnePage::for_each(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  fn("/index.html", {reinterpret_cast<const std::uint8_t*>(m_html.data()), m_html.size()});
}

ReportedRun run_until_report(Builder builder, AppContext context, std::unique_ptr<Backend> backend,
                             ReportOptions options) {
  const BuilderContents contents(builder);
  if (contents.has_setup_hook() || contents.has_command_handler()) {
    return {fail("run_until_report: pass the setup hook and the command handler in the options"),
            std::nullopt};
  }
  // Shared with the watchdog and with handlers that may outlive the run
  // (a responder's task still holds the handle).
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<nlohmann::json> report;  // guarded by mutex
    RunningApp app;                        // guarded by mutex; set by the setup hook
    bool ended = false;                    // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  std::thread watchdog([shared, limit = options.limit, code = options.stuck_exit_code,
                        on_stuck = std::move(options.on_stuck)] {
    std::unique_lock lock(shared->mutex);
    // With a predicate, wait_for returns true as soon as a report or the end is seen, even for a
    // zero limit; the watchdog then has nothing left to do.
    if (shared->cv.wait_for(lock, limit, [&] { return shared->report || shared->ended; })) return;
    if (on_stuck) {
      // The lock is released around on_stuck, so handlers that take the mutex are not blocked
      // while it runs.
      lock.unlock();
      on_stuck();
      lock.lock();
    }
    // A limit shorter than start-up: there is nothing to end before the
    // setup hook has run.
    shared->cv.wait(lock, [&] { return shared->app || shared->ended; });
    // Ended means the run has already returned and the handle was cleared, so there is no app left
    // to exit.
    if (shared->ended) return;
    std::fprintf(stderr, "the page did not report within %llds\n",
                 static_cast<long long>(limit.count()));
    shared->app.exit(code);
  });
  auto run = [&] {
    return std::move(builder)
        .modules(modules::builtin_modules())
        .setup([shared, setup = std::move(options.setup)](const RunningApp& app) -> Status {
          {
            std::lock_guard lock(shared->mutex);
            shared->app = app;
          }
          shared->cv.notify_all();
          // The handle is published and the watchdog woken before the caller's setup runs, so a
          // watchdog that gave up can end the run even while that setup still works.
          return setup ? setup(app) : Status{};
        })
        .command_handler(
            [shared, report = std::move(options.command), commands = std::move(options.commands)](
                const RunningApp& app, CommandCall& call) {
              if (call.name != report) return commands ? commands(app, call) : false;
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
            })
        .run_on(std::move(context), std::move(backend));
  };
  ReportedRun out{run(), std::nullopt};
  {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    // Clearing the handle keeps the shared state, which handlers may still hold, from holding the
    // app past the run.
    shared->app = {};
    out.report = shared->report;
  }
  shared->cv.notify_all();
  // The join is required: a std::thread still joinable at destruction terminates the program.
  watchdog.join();
  return out;
}

}  // namespace sash::testing
