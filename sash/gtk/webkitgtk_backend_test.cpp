// The WebKitGTK backend in a real window, under an Xvfb of the suite's own:
// a small host stands in for the framework core, the page drives the
// bridge, the schemes and events, and the test thread acts from outside the
// main thread. The backend runs on the test's main thread.

#include "sash/gtk/webkitgtk_backend.h"

#include "sash/testing/xvfb_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sash::gtk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_main_page = R"HTML(<!doctype html><title>main</title><script>
(async () => {
  const I = window.sashBridge;
  const r = { transportHidden: !(window.webkit && window.webkit.messageHandlers &&
                                 window.webkit.messageHandlers.__sash_ipc) };
  r.echo = await I.invoke('echo', { a: [1, 'two'] });
  try { await I.invoke('fail'); r.fail = 'resolved'; } catch (e) { r.fail = e; }
  r.bytes = await I.invoke('bytes', new Uint8Array([1, 2, 255]));
  // A call event of the page's own making, with no command name.
  r.garbage = await new Promise((resolve) => {
    document.addEventListener('sash-bridge-reply', function got(e) {
      if (!e.detail.startsWith('0\n')) return;
      document.removeEventListener('sash-bridge-reply', got);
      resolve(JSON.parse(e.detail.slice(2)));
    });
    document.dispatchEvent(new CustomEvent('sash-bridge-call', { detail: '{"id":0,"cmd":""}\n{}' }));
  });
  const asset = await fetch('gameassets://localhost/blob/ab12?x=1');
  r.asset = { status: asset.status, source: asset.headers.get('X-Asset-Source'), body: await asset.text() };
  r.fragment = await (await fetch('gameassets://localhost/sprite.svg?x=2#icon')).text();
  await fetch('/page.html?y=3#top');
  const post = await fetch('/echo', { method: 'POST', body: 'posted body', headers: { 'X-Test': 'yes' } });
  r.post = { status: post.status, body: await post.text() };
  I.listen('ping', (e) => I.invoke('report_event', e.payload));
  await I.invoke('report', r);
})();
</script>)HTML";

constexpr std::string_view k_second_page = R"HTML(<!doctype html><title>second</title><script>
fetch('gameassets://localhost/slow').catch(() => {});
</script>)HTML";

// What a page did, recorded for the test thread.
struct Recorded {
  std::vector<CommandCall> calls;  // without the ones the host answered itself
  std::vector<SchemeRequest> app_requests;
  std::vector<SchemeRequest> asset_requests;
  std::vector<SchemeResponder> held;  // answers of "/slow", kept back
  std::optional<nlohmann::json> report;
  std::optional<nlohmann::json> event_payload;
};

class FakeHost final : public BackendHost {
 public:
  explicit FakeHost(std::vector<WindowConfig> windows) {
    m_context.config.windows = std::move(windows);
    static const std::array<std::uint8_t, 2 * 2 * 4> k_icon{};
    m_context.default_window_icon = Image{k_icon, 2, 2};
  }

  const AppContext& context() const override { return m_context; }
  std::vector<std::string> custom_schemes() const override { return {"gameassets"}; }

  void serve_app_request(SchemeRequest request, SchemeResponder responder) override {
    std::string_view page = request.uri.ends_with("/second.html") ? k_second_page : k_main_page;
    SchemeResponse response{200, {{"Content-Type", "text/html"}}, Bytes(page.begin(), page.end())};
    if (request.method == "POST") {
      std::string echo =
          request.method + " " + std::string(request.body.begin(), request.body.end());
      response =
          SchemeResponse{201, {{"Content-Type", "text/plain"}}, Bytes(echo.begin(), echo.end())};
    }
    update([&](Recorded& r) { r.app_requests.push_back(std::move(request)); });
    responder.respond(std::move(response));
  }

  void serve_scheme_request(std::string_view scheme, SchemeRequest request,
                            SchemeResponder responder) override {
    EXPECT_EQ(scheme, "gameassets");
    if (request.uri.ends_with("/slow")) {
      update([&](Recorded& r) { r.held.push_back(std::move(responder)); });
      return;
    }
    std::string body = "blob of " + request.uri;
    // Answered from another thread, as the asset store does.
    std::thread([responder = std::move(responder), body] {
      responder.respond(SchemeResponse{200,
                                       {{"Content-Type", "application/octet-stream"},
                                        {"X-Asset-Source", "cache"},
                                        {"Access-Control-Allow-Origin", "*"},
                                        {"Access-Control-Expose-Headers", "X-Asset-Source"}},
                                       Bytes(body.begin(), body.end())});
    }).detach();
    update([&](Recorded& r) { r.asset_requests.push_back(std::move(request)); });
  }

  void invoke(CommandCall call) override {
    m_invoke_on_main = m_invoke_on_main && std::this_thread::get_id() == m_main_thread;
    if (call.name == "echo") {
      call.responder.resolve_json(*call.payload.json());
    } else if (call.name == "fail") {
      call.responder.reject("nope \"quoted\"");
    } else if (call.name == "bytes") {
      // Answered later, from another thread.
      std::thread([responder = call.responder,
                   size = call.payload.bytes() ? call.payload.bytes()->size() : 0] {
        responder.resolve_json(size);
      }).detach();
    } else if (call.name == "report") {
      update([&](Recorded& r) { r.report = *call.payload.json(); });
      call.responder.resolve("null");
    } else if (call.name == "report_event") {
      update([&](Recorded& r) { r.event_payload = *call.payload.json(); });
      call.responder.resolve("null");
    }
    update([&](Recorded& r) { r.calls.push_back(std::move(call)); });
  }

  // Admits every call, so it reads the arguments first.
  void invoke_unread(CommandCall call, const PayloadReader& read) override {
    auto payload = read();
    if (!payload) return call.responder.reject(payload.error());
    call.payload = std::move(*payload);
    invoke(std::move(call));
  }

  std::string page_script() const override { return {}; }

  Status on_windows_created() override {
    m_main_thread = std::this_thread::get_id();
    return m_setup_result;
  }

  // Test side.
  Status m_setup_result;
  bool invoke_ran_on_main() const { return m_invoke_on_main; }
  bool wait(const std::function<bool(Recorded&)>& pred, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_recorded); });
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(m_mutex);
    return f(m_recorded);
  }

 private:
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(m_mutex);
      f(m_recorded);
    }
    m_cv.notify_all();
  }

  AppContext m_context;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Recorded m_recorded;  // guarded by m_mutex
  std::thread::id m_main_thread;
  std::atomic<bool> m_invoke_on_main{true};
};

WindowConfig window(std::string label, std::string url, std::string title) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.width = 640;
  w.height = 480;
  return w;
}

// Runs the backend on this (the main) thread while `script` acts from a
// second thread; returns run()'s result.
Result<int> run_with(WebKitGtkBackend& backend, FakeHost& host, std::function<void()> script) {
  std::thread actor(std::move(script));
  auto result = backend.run(host);
  actor.join();
  return result;
}

class WebKitGtkBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(s_xvfb.start(XVFB_EXE, "sash_gtk_backend_test", "1920x1080x24"));
  }
  static void TearDownTestSuite() { s_xvfb.stop(); }
  static inline sash::testing::SuiteXvfb s_xvfb;
};

// Jobs run inside GLib's idle source: one that throws must not unwind
// through it, and the jobs queued behind it still run.
TEST(MainThreadQueue, AThrowingJobLeavesTheRestToRun) {
  MainThreadQueue queue;
  queue.start();
  int ran = 0;
  queue.post([] { throw std::runtime_error("job broke"); });
  queue.post([&] { ++ran; });
  ::testing::internal::CaptureStderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran == 0 && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_THAT(err, ::testing::HasSubstr("work on the main thread failed: job broke"));
  queue.stop();
}

TEST_F(WebKitGtkBackendTest, PageReachesCommandsSchemesAndEvents) {
  WebKitGtkBackend backend;
  FakeHost host({window("main", "index.html", "Backend Test")});
  std::optional<WindowState> state;
  std::vector<std::string> labels;
  auto result = run_with(backend, host, [&] {
    if (!host.wait([](Recorded& r) { return r.report.has_value(); })) {
      ADD_FAILURE() << "the page never reported";
      backend.exit(1);
      return;
    }
    // Events from a thread other than the main one; a payload that is not
    // JSON is dropped without harm.
    backend.deliver_event("ping", "1); alert('x'");
    backend.deliver_event("ping", R"({"n":5,"s":"\"q\""})");
    EXPECT_TRUE(host.wait([](Recorded& r) { return r.event_payload.has_value(); }));
    labels = backend.window_labels();
    state = backend.window_state("main");
    backend.exit(7);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 7);
  EXPECT_TRUE(host.invoke_ran_on_main());

  auto report = host.with([](Recorded& r) { return *r.report; });
  EXPECT_EQ(report["transportHidden"], true);
  EXPECT_EQ(report["echo"], nlohmann::json({{"a", {1, "two"}}}));
  EXPECT_EQ(report["fail"], "nope \"quoted\"");
  EXPECT_EQ(report["bytes"], 3);
  EXPECT_EQ(report["garbage"],
            nlohmann::json({{"ok", false}, {"error", "invalid command message: no command name"}}));
  EXPECT_EQ(report["asset"]["status"], 200);
  EXPECT_EQ(report["asset"]["source"], "cache");
  EXPECT_EQ(report["asset"]["body"], "blob of gameassets://localhost/blob/ab12?x=1");
  // No handler sees a fragment.
  EXPECT_EQ(report["fragment"], "blob of gameassets://localhost/sprite.svg?x=2");
  EXPECT_EQ(report["post"], nlohmann::json({{"status", 201}, {"body", "POST posted body"}}));
  EXPECT_EQ(host.with([](Recorded& r) { return *r.event_payload; }),
            nlohmann::json({{"n", 5}, {"s", "\"q\""}}));

  host.with([](Recorded& r) {
    ASSERT_FALSE(r.calls.empty());
    const auto& caller = r.calls.front().caller;
    EXPECT_EQ(caller.window_label, "main");
    EXPECT_EQ(caller.webview_label, "main");
    EXPECT_EQ(caller.origin.kind, OriginKind::local);
    EXPECT_EQ(caller.origin.url, "sash://localhost/index.html");
    ASSERT_FALSE(r.app_requests.empty());
    EXPECT_EQ(r.app_requests.front().uri, "sash://localhost/index.html");
    EXPECT_EQ(r.app_requests.front().method, "GET");
    auto post = std::find_if(r.app_requests.begin(), r.app_requests.end(),
                             [](const SchemeRequest& q) { return q.method == "POST"; });
    ASSERT_NE(post, r.app_requests.end());
    EXPECT_EQ(post->uri, "sash://localhost/echo");
    EXPECT_TRUE(std::any_of(
        r.app_requests.begin(), r.app_requests.end(),
        [](const SchemeRequest& q) { return q.uri == "sash://localhost/page.html?y=3"; }));
    EXPECT_EQ(std::string(post->body.begin(), post->body.end()), "posted body");
    EXPECT_TRUE(std::any_of(post->headers.begin(), post->headers.end(), [](const Header& h) {
      return g_ascii_strcasecmp(h.name.c_str(), "X-Test") == 0 && h.value == "yes";
    }));
  });

  EXPECT_EQ(labels, std::vector<std::string>{"main"});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Backend Test");
  EXPECT_EQ(state->inner_width, 640);
  EXPECT_EQ(state->inner_height, 480);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->resizable);
}

TEST_F(WebKitGtkBackendTest, AnswerAfterItsWindowClosedIsHarmlessAndTheLastCloseEndsWithZero) {
  WebKitGtkBackend backend;
  FakeHost host({window("main", "index.html", "Main"), window("second", "second.html", "Second")});
  auto close_window = [&](std::string title) {
    backend.post([title] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) gtk_window_close(GTK_WINDOW(l->data));  // as the window manager asks
      }
      g_list_free(all);
    });
  };
  auto result = run_with(backend, host, [&] {
    if (!host.wait([](Recorded& r) { return !r.held.empty() && r.report.has_value(); })) {
      ADD_FAILURE() << "the pages never made their requests";
      backend.exit(1);
      return;
    }
    close_window("Second");
    for (int i = 0; i < 500 && backend.window_labels().size() != 1; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
    // The page of the held request is gone; answering it must not crash.
    host.with([](Recorded& r) { r.held.front().respond(SchemeResponse{200, {}, Bytes{'x'}}); });
    EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
    close_window("Main");
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
}

TEST_F(WebKitGtkBackendTest, AFailedSetupIsReturnedUnchanged) {
  WebKitGtkBackend backend;
  FakeHost host({window("main", "index.html", "Failing")});
  host.m_setup_result = fail("Failed to setup app: no app data dir: unknown path");
  auto result = backend.run(host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to setup app: no app data dir: unknown path");
  // Work posted after the loop is dropped, not run.
  bool ran = false;
  backend.post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sash::gtk
