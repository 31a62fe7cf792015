// The WebKitGTK backend in a real window, under an Xvfb of the suite's own:
// a small host stands in for the framework core, the page drives the
// bridge, the schemes and events, and the test thread acts from outside the
// main thread. The backend runs on the test's main thread.

#include "sash/gtk/webkitgtk_backend.h"

#include "sash/gtk/webkitgtk_window.h"
#include "sash/http/testing/loopback_server.h"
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

// Passed to posix_spawnp below, so xdotool runs with this process's own environment rather than an
// empty one.
extern char** environ;

namespace sash::gtk {
namespace {

using namespace std::chrono_literals;

// The page exercises each bridge path in turn and sends everything in one 'report' call. It
// subscribes to 'ping' before that call, so once the test thread sees the report, the listener is
// already in place for the events it then delivers. The hand-made call event uses id 0, so its
// reply is the one whose detail starts with "0\n", followed by JSON.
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

// Starts a request on "/slow" that the host keeps unanswered, so its responder can outlive this
// page's window.
constexpr std::string_view k_second_page = R"HTML(<!doctype html><title>second</title><script>
fetch('gameassets://localhost/slow').catch(() => {});
</script>)HTML";

// What a page did, recorded for the test thread.
struct Recorded {
  std::vector<CommandCall> calls;  // without the ones the host answered itself
  std::vector<SchemeRequest> app_requests;
  std::vector<SchemeRequest> asset_requests;
  std::vector<SchemeResponder> held;  // answers of "/slow", kept back
  // Set by the main page's last call; the test thread waits for it as the sign that every step
  // before it finished.
  std::optional<nlohmann::json> report;
  std::optional<nlohmann::json> event_payload;
  std::vector<std::string> opened_outside;   // links handed to open_link_outside
  std::vector<CommandResponder> held_calls;  // answers of "hold", kept back
};

// Plays the framework core for the backend. Callbacks come in on the backend's threads and are
// written into `Recorded` under `m_mutex`; the test thread reads them back with wait() and with().
// Each change notifies `m_cv`.
class FakeHost final : public BackendHost {
 public:
  explicit FakeHost(std::vector<WindowConfig> windows) {
    m_context.config.windows = std::move(windows);
    // 2 * 2 * 4 = 16 zeroed bytes for the 2×2 Image. Being static, the storage lives for the whole
    // program.
    static const std::array<std::uint8_t, std::size_t{2} * 2 * 4> k_icon{};
    m_context.default_window_icon = Image{k_icon, 2, 2};
  }

  const AppContext& context() const override { return m_context; }
  std::vector<std::string> custom_schemes() const override { return {"gameassets"}; }

  // Picks the main page by default and the second page for URIs ending in "/second.html". Any
  // `m_pages` entry whose key ends the URI then overrides both, and a later match in map order
  // wins. A POST is answered instead with 201 and "POST " plus its body, for example "POST posted
  // body".
  void serve_app_request(SchemeRequest request, SchemeResponder responder) override {
    std::string_view page = request.uri.ends_with("/second.html") ? k_second_page : k_main_page;
    for (const auto& [path, html] : m_pages) {
      if (request.uri.ends_with(path)) page = html;
    }
    SchemeResponse response{200, {{"Content-Type", "text/html"}}, Bytes(page.begin(), page.end())};
    if (request.method == "POST") {
      std::string echo =
          request.method + " " + std::string(request.body.begin(), request.body.end());
      response =
          SchemeResponse{201, {{"Content-Type", "text/plain"}}, Bytes(echo.begin(), echo.end())};
    }
    // The request is moved into the record, so this comes after its last read above.
    update([&](Recorded& r) { r.app_requests.push_back(std::move(request)); });
    responder.respond(std::move(response));
  }

  // "/slow" is kept unanswered. Every other request is answered from a detached thread with "blob
  // of " plus the URI the handler saw. The page's origin differs from this scheme's, so the CORS
  // headers are what let fetch read the body and the X-Asset-Source header.
  void serve_scheme_request(std::string_view scheme, SchemeRequest request,
                            SchemeResponder responder) override {
    EXPECT_EQ(scheme, "gameassets");
    if (request.uri.ends_with("/slow")) {
      update([&](Recorded& r) { r.held.push_back(std::move(responder)); });
      return;
    }
    // Because the body echoes the URI as received, the page's result shows what the handler saw.
    // "sprite.svg?x=2#icon" comes back without "#icon".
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
    // Only the responder and a copy of the body went to the thread, so the request can still be
    // moved here.
    update([&](Recorded& r) { r.asset_requests.push_back(std::move(request)); });
  }

  void invoke(CommandCall call) override {
    // ANDed on every call, so a single call off the main thread leaves it false for good. It
    // compares against the thread recorded in on_windows_created().
    m_invoke_on_main = m_invoke_on_main && std::this_thread::get_id() == m_main_thread;
    if (call.name == "echo") {
      // Dereferences the JSON payload, so 'echo' must be called with JSON arguments.
      call.responder.resolve_json(*call.payload.json());
    } else if (call.name == "fail") {
      call.responder.reject("nope \"quoted\"");
    } else if (call.name == "bytes") {
      // Answered later, from another thread.
      std::thread([responder = call.responder,
                   size = call.payload.bytes() ? call.payload.bytes()->size() : 0] {
        // The page sends [1, 2, 255], so this answers 3. A payload that is not bytes answers 0.
        responder.resolve_json(size);
      }).detach();
    } else if (call.name == "report") {
      update([&](Recorded& r) { r.report = *call.payload.json(); });
      call.responder.resolve("null");
    } else if (call.name == "hold") {
      // The responder is stored unanswered. The foreign-page test later resolves it on the main
      // thread through backend.post.
      update([&](Recorded& r) { r.held_calls.push_back(call.responder); });
    } else if (call.name == "report_event") {
      update([&](Recorded& r) { r.event_payload = *call.payload.json(); });
      call.responder.resolve("null");
    }
    // Every call is recorded, including names with no branch above such as 'armed', 'stayed',
    // 'evil' and 'probe', so find_call can see them. This is last because `call` is moved.
    update([&](Recorded& r) { r.calls.push_back(std::move(call)); });
  }

  void open_link_outside(std::string_view url) override {
    update([&](Recorded& r) { r.opened_outside.emplace_back(url); });
  }

  // Admits every call, so it reads the arguments first.
  void invoke_unread(CommandCall call, const PayloadReader& read) override {
    // A failed read rejects the call with the error's message. Otherwise the call goes on as a
    // normal invoke with the payload filled in.
    auto payload = read();
    if (!payload) return call.responder.reject(payload.error().message());
    call.payload = std::move(*payload);
    invoke(std::move(call));
  }

  // Adds no script of the host's own to the pages.
  std::string page_script() const override { return {}; }

  Status on_windows_created() override {
    // Recorded here, before run() goes on, so invoke() can compare against it.
    m_main_thread = std::this_thread::get_id();
    // Default-constructed unless a test sets it. The failed-setup test sets a failure, which run()
    // must return unchanged.
    return m_setup_result;
  }

  // Test side.
  Status m_setup_result;
  // Pages of the app origin by the end of their path, before the run.
  std::map<std::string, std::string> m_pages;
  bool invoke_ran_on_main() const { return m_invoke_on_main; }
  // The predicate runs under `m_mutex`, so it may read `Recorded` directly. Returns false when the
  // timeout, 30s by default, passes first.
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
  // Written on the main thread and read by the test thread after run() returns.
  std::atomic<bool> m_invoke_on_main{true};
};

// The 640×480 size is what the first test expects back as the inner size, and the click tests aim
// at its centre (320, 240).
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
  // Started before run(), which blocks this thread until the loop ends. Each script must end the
  // loop itself, with exit() or by closing the last window, or run() would not return and the join
  // would never be reached.
  std::thread actor(std::move(script));
  auto result = backend.run(host);
  actor.join();
  return result;
}

class WebKitGtkBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per suite, a 1920x1080 screen at depth 24 for every test's windows.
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

// One window on the app origin runs the main page. Everything is checked after run() returns, from
// what the host recorded and what the actor saved.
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
    // The escaped quote inside "s" must reach the listener intact; it is checked below.
    backend.deliver_event("ping", R"({"n":5,"s":"\"q\""})");
    EXPECT_TRUE(host.wait([](Recorded& r) { return r.event_payload.has_value(); }));
    // Called from the actor thread, so both wait for the main thread to answer.
    labels = backend.window_labels();
    state = backend.window_state("main");
    // run() must return this 7 as its result.
    backend.exit(7);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 7);
  // True even though 'bytes' and the assets were answered from other threads.
  EXPECT_TRUE(host.invoke_ran_on_main());

  auto report = host.with([](Recorded& r) { return *r.report; });
  // The raw WebKit handler must not be visible to the page's own script.
  EXPECT_EQ(report["transportHidden"], true);
  EXPECT_EQ(report["echo"], nlohmann::json({{"a", {1, "two"}}}));
  EXPECT_EQ(report["fail"], "nope \"quoted\"");
  EXPECT_EQ(report["bytes"], 3);
  // A call with an empty command name still gets an error reply under its id, not silence.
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
    // The relative fetch kept its query "?y=3" and lost "#top".
    EXPECT_TRUE(std::any_of(
        r.app_requests.begin(), r.app_requests.end(),
        [](const SchemeRequest& q) { return q.uri == "sash://localhost/page.html?y=3"; }));
    EXPECT_EQ(std::string(post->body.begin(), post->body.end()), "posted body");
    // The header name is compared case-insensitively, since it may not arrive in the case the page
    // wrote.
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

// The second window holds a "/slow" request. Its window is closed, and only then is the request
// answered.
TEST_F(WebKitGtkBackendTest, AnswerAfterItsWindowClosedIsHarmlessAndTheLastCloseEndsWithZero) {
  WebKitGtkBackend backend;
  FakeHost host({window("main", "index.html", "Main"), window("second", "second.html", "Second")});
  auto close_window = [&](const std::string& title) {
    // Posted because GTK calls belong on the main thread. It closes every toplevel with that exact
    // title. The list from gtk_window_list_toplevels is freed with g_list_free; the windows
    // themselves are not.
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
    // Polls for up to 500 × 10 ms = 5 s until the backend has dropped the closed window.
    for (int i = 0; i < 500 && backend.window_labels().size() != 1; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
    // The page of the held request is gone; answering it must not crash.
    host.with([](Recorded& r) { r.held.front().respond(SchemeResponse{200, {}, Bytes{'x'}}); });
    EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
    // No exit() follows. Closing the last window must end run() with 0 by itself.
    close_window("Main");
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
}

TEST_F(WebKitGtkBackendTest, AFailedSetupIsReturnedUnchanged) {
  WebKitGtkBackend backend;
  FakeHost host({window("main", "index.html", "Failing")});
  host.m_setup_result = fail("Failed to setup app: no app data dir: unknown path");
  // Called directly without an actor, since a failing setup has to end run() on its own.
  auto result = backend.run(host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to setup app: no app data dir: unknown path");
  // Work posted after the loop is dropped, not run.
  bool ran = false;
  // The loop has ended, so the queue drops this function unrun. Had it run, it would have set
  // `ran` right here.
  backend.post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// A real click of the pointer at (x, y) inside the window titled `title`,
// through the X server, as a user's click arrives.
void click_window(const std::string& title, int x, int y) {
  // "search --sync" waits until a window matches the anchored title. "%1" is the first match, so
  // the move is relative to that window, and "click 1" presses the first button.
  std::vector<std::string> argv = {"xdotool",         "search",          "--sync",   "--name",
                                   "^" + title + "$", "mousemove",       "--window", "%1",
                                   std::to_string(x), std::to_string(y), "click",    "1"};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks xdotool up on PATH. waitpid then requires a normal exit with status 0. Each
  // ASSERT returns only from this helper.
  ASSERT_EQ(::posix_spawnp(&pid, "xdotool", nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
}

// Returns the first recorded call with that name, or nullptr. The pointer points into `r.calls`,
// so it is used only while the lock is still held.
const CommandCall* find_call(const Recorded& r, std::string_view name) {
  for (const auto& c : r.calls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// What a foreign page does once it fills the top frame.
constexpr std::string_view k_evil_page =
    "<!doctype html><script>window.sashBridge.invoke('evil', location.href)</script>";

// A full-window frame of another origin that moves the top frame on a click.
constexpr std::string_view k_moving_frame = R"HTML(<!doctype html><body style="margin:0">
<div style="position:fixed;inset:0;background:#c33"></div><script>
document.addEventListener('click', () => { parent.postMessage('clicked', '*'); top.location = '@EVIL@?frame'; });
parent.postMessage('armed', '*');
</script></body>)HTML";

// The app's page: it holds that frame, then moves itself, then shows a
// full-window link. After each attempt it reports where it is, unless it was
// replaced by then.
constexpr std::string_view k_navigating_page = R"HTML(<!doctype html><title>nav</title>
<body style="margin:0">
<iframe id="f" src="@FRAME@" style="position:fixed;left:0;top:0;width:100%;height:100%;border:0"></iframe>
<a id="link" href="@EVIL@?link" style="display:none;position:fixed;inset:0">link</a>
<script>
const I = window.sashBridge;
const stayed = (step) => setTimeout(() => I.invoke('stayed', { step, href: location.href }), 1500);
window.addEventListener('message', (e) => {
  if (e.data === 'armed') I.invoke('armed');
  if (e.data === 'clicked') stayed('frame');
});
I.listen('step', (e) => {
  if (e.payload === 'navigate') { location.href = '@EVIL@?page'; stayed('page'); }
  if (e.payload === 'link') {
    document.getElementById('f').remove();
    const a = document.getElementById('link');
    a.style.display = 'block';
    a.addEventListener('click', () => stayed('link'));
    I.invoke('link_armed');
  }
});
</script></body>)HTML";

// Replaces every "@FRAME@", then every "@EVIL@". The search resumes after the inserted text, so an
// address is never rescanned. With evil = E, "@EVIL@?link" becomes "E?link".
std::string with_addresses(std::string_view page, const std::string& frame,
                           const std::string& evil) {
  std::string out(page);
  for (auto [from, to] : {std::pair{std::string_view("@FRAME@"), &frame},
                          std::pair{std::string_view("@EVIL@"), &evil}}) {
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to->size()))
      out.replace(at, from.size(), *to);
  }
  return out;
}

// The app page fills the window with a frame from the loopback server. It then tries three ways to
// put a foreign page on top: the frame sets top.location after a click, the page sets its own
// location.href, and the user clicks a full-window link. After each, the top frame must still show
// nav.html.
TEST_F(WebKitGtkBackendTest, NeitherAForeignFrameNorThePageMovesTheWindowOffTheAppOrigin) {
  auto server = http::testing::LoopbackServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::string evil = (*server)->url("/evil.html");
  (*server)->serve("/evil.html",
                   {.headers = {{"Content-Type", "text/html"}}, .body = std::string(k_evil_page)});
  (*server)->serve("/frame.html", {.headers = {{"Content-Type", "text/html"}},
                                   .body = with_addresses(k_moving_frame, "", evil)});

  WebKitGtkBackend backend;
  FakeHost host({window("main", "nav.html", "Navigation Test")});
  host.m_pages["/nav.html"] =
      with_addresses(k_navigating_page, (*server)->url("/frame.html"), evil);
  // Also true once the foreign page has called 'evil', so a failure ends the wait at once instead
  // of after the full timeout.
  auto settled = [](std::string_view step) {
    return [step](Recorded& r) {
      if (find_call(r, "evil")) return true;
      for (const auto& c : r.calls) {
        if (c.name == "stayed" && (*c.payload.json())["step"] == step) return true;
      }
      return false;
    };
  };
  auto result = run_with(backend, host, [&] {
    // Returns early on any timeout, so exit(0) below always runs and run() can return.
    auto act = [&] {
      if (!host.wait([](Recorded& r) { return find_call(r, "armed") != nullptr; })) return;
      // The centre of the 640×480 window, inside the full-window frame here and the full-window
      // link later.
      click_window("Navigation Test", 320, 240);  // inside the frame
      if (!host.wait(settled("frame"))) return;
      // The payload is the JSON string "navigate", which the page compares against.
      backend.deliver_event("step", R"("navigate")");
      if (!host.wait(settled("page"))) return;
      backend.deliver_event("step", R"("link")");
      if (!host.wait([](Recorded& r) { return find_call(r, "link_armed") != nullptr; })) return;
      click_window("Navigation Test", 320, 240);
      host.wait(settled("link"));
    };
    act();
    backend.exit(0);
  });
  ASSERT_TRUE(result) << result.error();

  host.with([&](Recorded& r) {
    if (const auto* call = find_call(r, "evil")) {
      ADD_FAILURE() << "a foreign page filled the window: " << call->payload.json()->dump();
    }
    std::map<std::string, std::string> where;
    for (const auto& c : r.calls) {
      // Maps each step to the href it reported. A step that never reported is missing from the
      // map, so the comparison below fails.
      if (c.name == "stayed") where[(*c.payload.json())["step"]] = (*c.payload.json())["href"];
    }
    const std::map<std::string, std::string> expected = {{"frame", "sash://localhost/nav.html"},
                                                         {"page", "sash://localhost/nav.html"},
                                                         {"link", "sash://localhost/nav.html"}};
    EXPECT_EQ(where, expected);
    // Only the clicked link leaves, to the desktop's handler.
    EXPECT_EQ(r.opened_outside, std::vector<std::string>{evil + "?link"});
  });
}

// A foreign page in the top frame, let in by a wider rule as no real window
// allows: its calls are remote, and it hears no event. The event is sent
// before the page's held call is answered, so it would arrive first.
TEST_F(WebKitGtkBackendTest, AForeignTopPageHearsNoEventAndCallsAsRemote) {
  auto server = http::testing::LoopbackServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::string base = (*server)->base_url() + "/";
  (*server)->serve("/top.html", {.headers = {{"Content-Type", "text/html"}},
                                 .body = R"HTML(<!doctype html><script>
const I = window.sashBridge;
let heard = false;
I.listen('ping', () => { heard = true; });
I.invoke('hold').then(() => I.invoke('probe', { heard }));
</script>)HTML"});

  // Admits the app origin and anything under the loopback server's base URL, so the foreign page
  // can load as the top frame.
  WebKitGtkBackend backend(
      [base](std::string_view uri) { return is_app_origin(uri) || uri.starts_with(base); });
  FakeHost host({window("main", (*server)->url("/top.html"), "Foreign Top")});
  auto result = run_with(backend, host, [&] {
    // The page listens for 'ping' before it calls 'hold', so its listener exists by the time the
    // held call is recorded.
    if (host.wait([](Recorded& r) { return !r.held_calls.empty(); })) {
      backend.deliver_event("ping", "1");
      // Resolved on the main thread through post, where the backend delivers its answers.
      backend.post([&] { host.with([](Recorded& r) { r.held_calls.front().resolve("null"); }); });
      host.wait([](Recorded& r) { return find_call(r, "probe") != nullptr; });
    }
    backend.exit(0);
  });
  ASSERT_TRUE(result) << result.error();
  host.with([&](Recorded& r) {
    const auto* hold = find_call(r, "hold");
    ASSERT_NE(hold, nullptr) << "the foreign page never called";
    // The page came from the loopback server, so its caller origin is remote and carries the
    // page's full URL.
    EXPECT_EQ(hold->caller.origin.kind, OriginKind::remote);
    EXPECT_EQ(hold->caller.origin.url, (*server)->url("/top.html"));
    const auto* probe = find_call(r, "probe");
    ASSERT_NE(probe, nullptr) << "the held call was never answered";
    // `heard` is false: the listener never ran before 'probe' was sent.
    EXPECT_EQ(*probe->payload.json(), nlohmann::json({{"heard", false}}));
  });
}

}  // namespace
}  // namespace sash::gtk
