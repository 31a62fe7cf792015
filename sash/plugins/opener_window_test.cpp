// The opener's page script in a real WebKitGTK window, under an Xvfb of the
// test's own: a click on a target="_blank" https link reaches open_url and
// the page does not navigate.

#include "sash/plugins/opener.h"

#include "sash/testing/xvfb_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "sash/gtk/webkitgtk_backend.h"
#include "sash/plugins/core/modules.h"
#include "sash/plugins/plugin_commands.h"
#include "sash/plugins/plugin_test_support.h"

extern char** environ;

namespace sash::plugins::opener {
namespace {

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

class OnePage final : public AssetProvider {
 public:
  std::optional<Bytes> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return Bytes(k_page.begin(), k_page.end());
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override {
    fn("/index.html",
       std::span(reinterpret_cast<const std::uint8_t*>(k_page.data()), k_page.size()));
  }
  std::vector<CspHash> page_hashes(std::string_view) const override { return {}; }
};

struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  std::optional<nlohmann::json> report;
};

class OpenerWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(s_xvfb.start(XVFB_EXE, "sash_opener_window", "1280x800x24"));
  }
  static void TearDownTestSuite() { s_xvfb.stop(); }
  static inline sash::testing::SuiteXvfb s_xvfb;
};

TEST_F(OpenerWindow, ABlankTargetLinkClickGoesToOpenUrlInsteadOfNavigating) {
  Seen seen;
  Options options;
  options.launcher = [&](const std::string&, const std::vector<std::string>& argv) -> Status {
    std::lock_guard lock(seen.mutex);
    seen.launches.push_back(argv);
    seen.cv.notify_all();
    return {};
  };
  auto builder = Builder()
                     .plugin(init(std::move(options)))
                     .command_handler([&](const RunningApp&, CommandCall& call) {
                       if (call.name != "report") return false;
                       std::lock_guard lock(seen.mutex);
                       seen.report = *call.payload.json();
                       seen.cv.notify_all();
                       call.responder.resolve("null");
                       return true;
                     });
  testing::ScopeTable scopes;
  PluginScope scope;
  for (auto pattern : k_opener_default_urls) scope.allow.push_back({{"url", std::string(pattern)}});
  scopes.emplace("opener", std::move(scope));
  auto context = testing::context_granting({"plugin:opener|open_url"}, std::move(scopes));
  context.config.windows.front().title = "Opener Window Test";
  context.assets = std::make_unique<OnePage>();

  auto backend = std::make_unique<gtk::WebKitGtkBackend>();
  auto* raw = backend.get();
  bool reported = false;
  std::thread actor([&] {
    std::unique_lock lock(seen.mutex);
    reported =
        seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.report.has_value(); });
    lock.unlock();
    raw->exit(0);
  });
  auto result = std::move(builder)
                    .modules(sash::modules::builtin_modules())
                    .run_on(std::move(context), std::move(backend));
  actor.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(reported) << "the page never reported";
  EXPECT_EQ(
      seen.launches,
      (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/docs?q=1&r=$(x)"}}));
  EXPECT_EQ((*seen.report)["prevented"], true);
  EXPECT_EQ((*seen.report)["page"], "sash://localhost/index.html");
}

}  // namespace
}  // namespace sash::plugins::opener
