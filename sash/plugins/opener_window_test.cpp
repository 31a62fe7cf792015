// The opener's page script in a real WebKitGTK window, under an Xvfb of the
// test's own: a click on a target="_blank" https link reaches open_url and
// the page does not navigate.

#include "sash/plugins/opener.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sash/gtk/webkitgtk_backend.h"
#include "sash/plugins/plugin_commands.h"
#include "sash/plugins/testing/plugin_test_support.h"
#include "sash/testing/window_page.h"
#include "sash/testing/xvfb_display.h"

namespace sash::plugins::opener {
namespace {

// The page clicks its link on load. Its own listener, registered after the injected one, reports
// after 200 ms whether the click was cancelled and which page is showing, and that report ends the
// run. The href carries shell syntax to check it reaches the launcher as one argument.
constexpr std::string_view k_page = R"HTML(<!doctype html><title>links</title>
<a id="docs" target="_blank" href="https://example.com/docs?q=1&r=$(x)">docs</a>
<script>
// Runs after the opener's listener (registered first, by the injected script).
window.addEventListener('click', (e) => {
  setTimeout(() => window.sashBridge.invoke('report',
      { prevented: e.defaultPrevented, page: window.location.href }), 200);
});
window.addEventListener('load', () => document.getElementById('docs').click());
</script>)HTML";

// The window's launcher may run on a different thread from the assertions, hence the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<std::vector<std::string>> launches;  // guarded by mutex
};

class OpenerWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One Xvfb display serves the whole suite and is stopped after the last test.
    ASSERT_TRUE(s_xvfb.start(XVFB_EXE, "sash_opener_window", "1280x800x24"));
  }
  static void TearDownTestSuite() { s_xvfb.stop(); }
  static inline sash::testing::SuiteXvfb s_xvfb;
};

TEST_F(OpenerWindow, ABlankTargetLinkClickGoesToOpenUrlInsteadOfNavigating) {
  Seen seen;
  Options options;
  // Records argv instead of spawning anything; the program argument is ignored.
  options.launcher = [&](const std::string&, const std::vector<std::string>& argv) -> Status {
    std::lock_guard lock(seen.mutex);
    seen.launches.push_back(argv);
    return {};
  };
  auto builder = Builder().plugin(init(std::move(options)));
  testing::ScopeTable scopes;
  PluginScope scope;
  for (auto pattern : k_opener_default_urls) scope.allow.push_back({{"url", std::string(pattern)}});
  scopes.emplace("opener", std::move(scope));
  // Only open_url is granted, with the default URL patterns as its scope.
  auto context = testing::context_granting({"plugin:opener|open_url"}, std::move(scopes));
  context.config.windows.front().title = "Opener Window Test";
  context.assets = std::make_unique<sash::testing::OnePage>(std::string(k_page));

  // Runs the real window until the page calls "report".
  auto run = sash::testing::run_until_report(std::move(builder), std::move(context),
                                             std::make_unique<gtk::WebKitGtkBackend>());
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report.has_value()) << "the page never reported";
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(
      seen.launches,
      (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/docs?q=1&r=$(x)"}}));
  // A cancelled click and a page still at the app's own URL show the link did not navigate the
  // window.
  EXPECT_EQ((*run.report)["prevented"], true);
  EXPECT_EQ((*run.report)["page"], "sash://localhost/index.html");
}

}  // namespace
}  // namespace sash::plugins::opener
