// The command authority in the real window: a page of the application's own
// origin, in window "main" under an Xvfb of the test's own, calls plug-in
// commands through the bridge and listens to an event.

#include <gtest/gtest.h>

#include <mutex>

#include "quillmarch_version.h"
#include "sash/core/app.h"
#include "sash/gtk/webkitgtk_backend.h"
#include "sash/testing/window_page.h"
#include "sash/testing/xvfb_display.h"
#include "shell/config/app_context.h"
#include "shell/config/command_authority.h"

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

// What the page reported, for the test thread.
struct Seen {
  std::mutex mutex;
  std::optional<json> report;  // guarded by mutex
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
  context.assets = std::make_unique<sash::testing::OnePage>(std::string(k_page));
  Seen seen;
  sash::testing::ReportOptions options;
  // The run ends with the event the page's listener reports back.
  options.command = "report_event";
  options.commands = [&](const sash::RunningApp& h, sash::CommandCall& call) {
    if (call.name != "report") return false;
    auto payload = *call.payload.json();
    std::lock_guard lock(seen.mutex);
    seen.report = payload;
    // The page listens now: send it the event it asked for.
    h.emit("asset-download-progress", R"({"done":2,"total":5})");
    call.responder.resolve("null");
    return true;
  };
  options.stuck_exit_code = 1;
  options.on_stuck = [] { ADD_FAILURE() << "the page did not finish"; };
  auto result = sash::testing::run_until_report(sash::Builder(), std::move(context),
                                                std::make_unique<sash::gtk::WebKitGtkBackend>(),
                                                std::move(options));
  ASSERT_TRUE(result.exit) << result.exit.error();
  EXPECT_EQ(*result.exit, 0);
  std::lock_guard lock(seen.mutex);
  ASSERT_TRUE(seen.report);
  EXPECT_EQ((*seen.report)["version"], QUILLMARCH_VERSION);
  EXPECT_EQ((*seen.report)["exit"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ((*seen.report)["listen"], "number");
  ASSERT_TRUE(result.report) << "the page's listener did not report the event";
  EXPECT_EQ(*result.report, json({{"done", 2}, {"total", 5}}));
}

}  // namespace
}  // namespace quillmarch
