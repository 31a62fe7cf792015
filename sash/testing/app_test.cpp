/*
 * Tests of the application runtime, each run on the in-process backend through TestApp. They cover
 * builder registration order, the state registry, when and where setup runs and how its failure is
 * reported, command routing and ACL refusals, custom schemes, serving the app origin off the main
 * thread, events, and exit codes. Most tests start from minimal_context and then act as a page
 * through invoke or request. run_on_main reaches the backend's loop thread, and the tests check
 * answers, backend records or thread ids.
 */
#include "sash/testing/test_backend.h"

#include "sash/testing/builder_contents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sash {
namespace {

using testing::TestApp;

// Builds the smallest context the tests start from: an identifier and one window config with only
// its title set. The setup test expects that single window to be listed as "main".
AppContext minimal_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.test";
  WindowConfig w;
  w.title = "Test";
  ctx.config.windows = {w};
  return ctx;
}

// Answers only "ping", with the JSON string "pong". Returning false for any other command lets the
// host report it as not found, as AdmittedPluginCommandsReachThePlugin checks with "unknown".
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }
  bool invoke(const RunningApp&, std::string_view command, CommandCall& call) override {
    if (command != "ping") return false;
    call.responder.resolve("\"pong\"");
    return true;
  }

 private:
  std::string m_name;
};

// Plug-ins interleaved with setup, scheme and handler calls must still come out in the order they
// were added.
TEST(Builder, RegistersPluginsInCallOrder) {
  auto b = Builder()
               .plugin(std::make_unique<NamedPlugin>("opener"))
               .plugin(std::make_unique<NamedPlugin>("process"))
               .setup([](const RunningApp&) { return Status{}; })
               .serve_scheme("gameassets", {})
               .command_handler([](const RunningApp&, CommandCall&) { return false; })
               .plugin(std::make_unique<NamedPlugin>("updater"));
  const testing::BuilderContents contents(b);
  EXPECT_EQ(contents.plugin_names(), (std::vector<std::string>{"opener", "process", "updater"}));
  EXPECT_EQ(contents.scheme_names(), (std::vector<std::string>{"gameassets"}));
  EXPECT_TRUE(contents.has_setup_hook());
  EXPECT_TRUE(contents.has_command_handler());
}

// manage refuses a second value of the same type and keeps the first. get on an empty registry
// yields null.
TEST(State, SecondRegistrationKeepsTheFirst) {
  StateRegistry r;
  EXPECT_EQ(r.get<int>(), nullptr);
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
}

// Setup must already see the created window and must run on the loop thread that run_on_main later
// uses.
TEST(App, SetupRunsOnceOnTheMainThreadAfterTheWindowExists) {
  std::thread::id setup_thread;
  int runs = 0;
  std::vector<std::string> windows_at_setup;
  testing::TestBackend* seen = nullptr;
  // start blocks until the windows exist and setup has returned, so runs and windows_at_setup are
  // written before the checks read them.
  auto app = TestApp::start(Builder().setup([&](const RunningApp& h) {
    ++runs;
    setup_thread = std::this_thread::get_id();
    windows_at_setup = h.backend().window_labels();
    seen = dynamic_cast<testing::TestBackend*>(&h.backend());
    return Status{};
  }),
                            minimal_context());
  ASSERT_FALSE(app->startup_error());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(windows_at_setup, (std::vector<std::string>{"main"}));
  (void)seen;
  std::thread::id main_thread;
  // run_on_main waits for the posted function, so main_thread is set before the comparison.
  app->run_on_main([&] { main_thread = std::this_thread::get_id(); });
  EXPECT_EQ(setup_thread, main_thread);
  // stop requests exit with code 0, joins the app thread and returns run()'s result.
  EXPECT_EQ(app->stop(0).value(), 0);
}

// The hook's failure text comes back after the "Failed to setup app: " prefix, and start has
// already joined the app thread.
TEST(App, FailedSetupEndsStartUpWithTheHooksText) {
  auto app = TestApp::start(
      Builder().setup([](const RunningApp&) -> Status { return fail("disk on fire"); }),
      minimal_context());
  ASSERT_TRUE(app->startup_error());
  EXPECT_EQ(*app->startup_error(), "Failed to setup app: disk on fire");
}

TEST(Bridge, RoutesAndRefusesCalls) {
  auto handler = [](const RunningApp&, CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve(call.payload.json()->dump());
      return true;
    }
    if (call.name == "later") {
      // Answers after the handler has returned, from another thread. The lambda copies the
      // responder so the answer still reaches the caller.
      std::thread([r = call.responder] { r.resolve("1"); }).detach();
      return true;
    }
    if (call.name == "forgets") return true;  // claims the call, never answers
    // Only the first answer counts; the case table expects "1", not "2".
    if (call.name == "twice") {
      call.responder.resolve("1");
      call.responder.resolve("2");
      return true;
    }
    return false;
  };
  auto app = TestApp::start(
      Builder().plugin(std::make_unique<NamedPlugin>("demo")).command_handler(handler),
      minimal_context());
  // A caller with a remote origin is refused even for "echo", which the handler knows.
  Caller remote;
  remote.origin = {OriginKind::remote, "https://evil.example/"};
  struct Case {
    std::string name;
    Caller caller;
    bool ok;
    std::string text;
  } cases[] = {
      {"echo", {}, true, R"({"a":1})"},
      {"later", {}, true, "1"},
      {"twice", {}, true, "1"},
      {"forgets", {}, false, "command forgets was dropped without an answer"},
      {"nothing", {}, false, "Command nothing not found"},
      {"echo", remote, false, "Command echo not allowed by ACL"},
      // The authority of this context grants nothing.
      {"plugin:demo|ping", {}, false, "Command plugin:demo|ping not allowed by ACL"},
      {"plugin:", {}, false, "Command plugin: not allowed by ACL"},
  };
  // Every case sends the payload {"a":1}, so "echo" returns that object's dump as its text.
  for (const auto& c : cases) {
    auto a = app->invoke(c.name, nlohmann::json{{"a", 1}}, c.caller);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
}

// Grants admit three plugin commands, only for windows matching "main". Past the ACL, an unknown
// command of a known plugin and any command of an unknown plugin both give "not found". A caller
// in another window is refused.
TEST(Bridge, AdmittedPluginCommandsReachThePlugin) {
  auto ctx = minimal_context();
  GrantMap allowed;
  CommandGrant g;
  g.window_patterns.push_back(*Glob::compile("main"));
  allowed["plugin:demo|ping"] = {g};
  allowed["plugin:demo|unknown"] = {g};
  allowed["plugin:ghost|ping"] = {g};
  ctx.authority = CommandAuthority(ManifestTable{}, std::move(allowed), GrantMap{}, {},
                                   PluginScopeMap{}, false);
  auto app =
      TestApp::start(Builder().plugin(std::make_unique<NamedPlugin>("demo")), std::move(ctx));
  EXPECT_EQ(app->invoke("plugin:demo|ping").text, "\"pong\"");
  EXPECT_EQ(app->invoke("plugin:demo|unknown").text, "Command plugin:demo|unknown not found");
  EXPECT_EQ(app->invoke("plugin:ghost|ping").text, "Command plugin:ghost|ping not found");
  Caller other;
  // "second" does not match the compiled pattern "main", so the ACL refuses the call.
  other.window_label = "second";
  EXPECT_EQ(app->invoke("plugin:demo|ping", nlohmann::json::object(), other).text,
            "Command plugin:demo|ping not allowed by ACL");
}

// Each request gets exactly one answer. The second respond with 201 is ignored, an unanswered
// request yields 500, and an unregistered scheme yields 404.
TEST(Schemes, HandlerAnswersFromAnyThreadExactlyOnce) {
  auto handler = [](const RunningApp&, SchemeRequest req, const SchemeResponder& r) {
    if (req.uri.ends_with("/drop")) return;  // never answers
    // req and r are copied into the detached thread so they outlive the handler call.
    std::thread([req, r] {
      r.respond(SchemeResponse{200, {{"X-Uri", req.uri}}, Bytes{'o', 'k'}});
      r.respond(SchemeResponse{201, {}, {}});
    }).detach();
  };
  auto app = TestApp::start(Builder().serve_scheme("demo", handler), minimal_context());
  auto ok = app->request("demo", SchemeRequest{"GET", "demo://localhost/a?b", {}, {}});
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].value, "demo://localhost/a?b");
  EXPECT_EQ(app->request("demo", SchemeRequest{"GET", "demo://localhost/drop", {}, {}}).status,
            500);
  EXPECT_EQ(app->request("other", SchemeRequest{"GET", "other://x/", {}, {}}).status, 404);
}

// Serves "/index.html" and "/a.svg", and holds every lookup until the gate
// opens, noting the thread it ran on.
class GatedProvider final : public AssetProvider {
 public:
  // Records the calling thread and wakes wait_for_lookup, then blocks until open. If the 10-second
  // wait expires it sets m_timed_out but still answers, so the test fails rather than hangs.
  std::optional<Bytes> get(std::string_view key) const override {
    std::unique_lock lock(m_mutex);
    m_lookup_threads.push_back(std::this_thread::get_id());
    m_cv.notify_all();
    if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; })) m_timed_out = true;
    if (key == "/index.html") return Bytes{'s', 't', 'a', 'r', 't'};
    if (key == "/a.svg") return Bytes{'<', 's', 'v', 'g', '>'};
    return std::nullopt;
  }
  void for_each(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<CspHash> page_hashes(std::string_view) const override { return {}; }

  // True once any lookup has started; false after 10 seconds with none.
  bool wait_for_lookup() const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !m_lookup_threads.empty(); });
  }
  void open() const {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  std::vector<std::thread::id> lookup_threads() const {
    std::lock_guard lock(m_mutex);
    return m_lookup_threads;
  }
  bool timed_out() const {
    std::lock_guard lock(m_mutex);
    return m_timed_out;
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  mutable bool m_open = false;                            // guarded by m_mutex
  mutable bool m_timed_out = false;                       // guarded by m_mutex
  mutable std::vector<std::thread::id> m_lookup_threads;  // guarded by m_mutex
};

TEST(AppOrigin, FilesAreLookedUpOffTheMainThreadWhichStaysFree) {
  auto ctx = minimal_context();
  ctx.config.security.csp = "default-src 'self'";
  auto provider = std::make_unique<GatedProvider>();
  const GatedProvider& files = *provider;
  ctx.assets = std::move(provider);
  auto app = TestApp::start(Builder(), std::move(ctx));
  std::thread::id main_thread;
  app->run_on_main([&] { main_thread = std::this_thread::get_id(); });

  // The empty scheme targets the app's own origin. The fragment is not part of the lookup, since
  // "/a.svg" is what gets served.
  auto answer = app->request_async("", SchemeRequest{"GET", "sash://localhost/a.svg#frag", {}, {}});
  // Only returns once the lookup is blocked inside the provider, so the gate is provably still
  // shut at this point.
  ASSERT_TRUE(files.wait_for_lookup());
  // Only a free main thread can open the gate: were the lookup running
  // there, this would wait out the provider's deadline.
  app->run_on_main([&] { files.open(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(files.timed_out());
  for (auto id : files.lookup_threads()) EXPECT_NE(id, main_thread);

  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  // The content type follows the ".svg" extension, and the configured CSP is attached to the
  // response.
  EXPECT_EQ(r.headers, (std::vector<Header>{{"Content-Type", "image/svg+xml"},
                                            {"Content-Security-Policy", "default-src 'self'"}}));
  EXPECT_EQ(r.body, (Bytes{'<', 's', 'v', 'g', '>'}));
  // A miss falls back to the start page in the same way.
  auto start = app->request("", SchemeRequest{"GET", "sash://localhost/missing/", {}, {}});
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, (Bytes{'s', 't', 'a', 'r', 't'}));
}

TEST(Events, ReachPagesAndNativeListeners) {
  auto app = TestApp::start(Builder(), minimal_context());
  std::vector<std::string> heard;
  auto h = app->handle();
  // The returned id is what unlisten takes to remove this native listener.
  auto id = h.listen("tick", [&](const std::string& p) { heard.push_back(p); });
  h.emit("tick", "1");
  h.emit("tock", "2");
  h.unlisten(id);
  h.emit("tick", "3");
  // The native listener hears only the first "tick": "tock" has another name, and the last emit
  // comes after unlisten.
  EXPECT_EQ(heard, (std::vector<std::string>{"1"}));
  auto events = app->backend().events();
  // The backend records all three emits, including the one after unlisten, since pages receive
  // every event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "tick");
  EXPECT_EQ(events[1].payload_json, "2");
}

TEST(App, ExitRequestEndsTheLoopWithItsCode) {
  auto app = TestApp::start(Builder(), minimal_context());
  // exit through the running handle ends the loop without TestApp::stop; wait_exit joins the
  // thread and yields the code.
  app->handle().exit(7);
  auto r = app->wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 7);
}

}  // namespace
}  // namespace sash
