// The command authority in the real window: a page of the application's own
// origin, in window "main" under an Xvfb of the test's own, calls plug-in
// commands through the bridge and listens to an event.

#include <fcntl.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "sash/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillmarch_version.h"
#include "sash/core/app.h"
#include "sash/gtk/webkitgtk_backend.h"
#include "sash/plugins/core/modules.h"
#include "shell/config/app_context.h"
#include "shell/config/command_authority.h"

extern char** environ;

namespace quillmarch {
namespace {

using nlohmann::json;

constexpr std::string_view k_page = R"HTML(<!doctype html><title>acl</title><script>
(async () => {
  const I = window.sashBridge;
  const r = {};
  try { r.version = await I.invoke('plugin:app|version'); } catch (e) { r.version = 'failed: ' + e; }
  try { await I.invoke('plugin:process|exit', { code: 3 }); r.exit = 'resolved'; } catch (e) { r.exit = e; }
  const h = I.handlerId((e) => I.invoke('report_event', e.payload));
  try {
    r.listen = typeof (await I.invoke('plugin:event|listen', { event: 'asset-download-progress', handler: h }));
  } catch (e) { r.listen = 'failed: ' + e; }
  await I.invoke('report', r);
})();
</script>)HTML";

class OnePage final : public sash::AssetProvider {
 public:
  std::optional<sash::Bytes> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return sash::Bytes(k_page.begin(), k_page.end());
  }
  void for_each(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<sash::CspHash> page_hashes(std::string_view) const override { return {}; }
};

// What the page reported, for the test thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<json> report;  // guarded by mutex
  std::optional<json> event;   // guarded by mutex
  bool loop_ended = false;     // guarded by mutex
};

class CommandAuthorityGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(s_xvfb.start(XVFB_EXE, "quillmarch_acl_gui", "1920x1080x24"));
  }
  static void TearDownTestSuite() { s_xvfb.stop(); }
  static inline sash::testing::SuiteXvfb s_xvfb;
};

TEST_F(CommandAuthorityGui, PageOfWindowMainIsAdmittedRefusedAndReceivesItsEvent) {
  auto context = build_app_context(embedded_client_files());
  context.assets = std::make_unique<OnePage>();
  Seen seen;
  sash::RunningApp app;
  auto handler = [&](const sash::RunningApp& h, sash::CommandCall& call) {
    auto payload = *call.payload.json();
    std::lock_guard lock(seen.mutex);
    if (call.name == "report") {
      seen.report = payload;
      // The page listens now: send it the event it asked for.
      h.emit("asset-download-progress", R"({"done":2,"total":5})");
    } else if (call.name == "report_event") {
      seen.event = payload;
      h.exit(0);
    } else {
      return false;
    }
    call.responder.resolve("null");
    seen.cv.notify_all();
    return true;
  };
  std::thread watchdog;
  std::mutex app_mutex;
  auto builder = sash::Builder()
                     .setup([&](const sash::RunningApp& h) {
                       std::lock_guard lock(app_mutex);
                       app = h;
                       return sash::Status{};
                     })
                     .command_handler(handler);
  watchdog = std::thread([&] {
    std::unique_lock lock(seen.mutex);
    auto done = [&] { return seen.event.has_value() || seen.loop_ended; };
    if (!seen.cv.wait_for(lock, std::chrono::seconds(60), done)) {
      lock.unlock();
      ADD_FAILURE() << "the page did not finish";
      std::lock_guard app_lock(app_mutex);
      if (app) app.exit(1);
    }
  });
  auto result = std::move(builder)
                    .modules(sash::modules::builtin_modules())
                    .run_on(std::move(context), std::make_unique<sash::gtk::WebKitGtkBackend>());
  {
    std::lock_guard lock(seen.mutex);
    seen.loop_ended = true;  // releases the watchdog if the loop ended early
    seen.cv.notify_all();
  }
  watchdog.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
  ASSERT_TRUE(seen.report);
  EXPECT_EQ((*seen.report)["version"], QUILLMARCH_VERSION);
  EXPECT_EQ((*seen.report)["exit"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ((*seen.report)["listen"], "number");
  EXPECT_EQ(*seen.event, json({{"done", 2}, {"total", 5}}));
}

}  // namespace
}  // namespace quillmarch
