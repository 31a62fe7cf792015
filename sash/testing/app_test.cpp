#include "sash/testing/test_backend.h"

#include <gtest/gtest.h>

#include <thread>

namespace sash {
namespace {

using testing::TestApp;

AppContext minimal_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.test";
  WindowConfig w;
  w.title = "Test";
  ctx.config.windows = {w};
  return ctx;
}

class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }
  bool invoke(const AppHandle&, std::string_view command, CommandCall& call) override {
    if (command != "ping") return false;
    call.responder.resolve("\"pong\"");
    return true;
  }

 private:
  std::string m_name;
};

TEST(Builder, RegistersPluginsInCallOrder) {
  auto b = Builder()
               .plugin(std::make_unique<NamedPlugin>("opener"))
               .plugin(std::make_unique<NamedPlugin>("process"))
               .setup([](const AppHandle&) { return Status{}; })
               .register_asynchronous_uri_scheme_protocol("gameassets", {})
               .invoke_handler([](const AppHandle&, CommandCall&) { return false; })
               .plugin(std::make_unique<NamedPlugin>("updater"));
  EXPECT_EQ(b.plugin_names(), (std::vector<std::string>{"opener", "process", "updater"}));
  EXPECT_EQ(b.scheme_names(), (std::vector<std::string>{"gameassets"}));
  EXPECT_TRUE(b.has_setup_hook());
  EXPECT_TRUE(b.has_invoke_handler());
}

TEST(State, SecondRegistrationKeepsTheFirst) {
  StateRegistry r;
  EXPECT_EQ(r.get<int>(), nullptr);
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
}

TEST(App, SetupRunsOnceOnTheMainThreadAfterTheWindowExists) {
  std::thread::id setup_thread;
  int runs = 0;
  std::vector<std::string> windows_at_setup;
  testing::TestBackend* seen = nullptr;
  auto app = TestApp::start(Builder().setup([&](const AppHandle& h) {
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
  app->run_on_main([&] { main_thread = std::this_thread::get_id(); });
  EXPECT_EQ(setup_thread, main_thread);
  EXPECT_EQ(app->stop(0).value(), 0);
}

TEST(App, FailedSetupEndsStartUpWithTheHooksText) {
  auto app = TestApp::start(Builder().setup([](const AppHandle&) -> Status { return fail("disk on fire"); }),
                            minimal_context());
  ASSERT_TRUE(app->startup_error());
  EXPECT_EQ(*app->startup_error(), "Failed to setup app: disk on fire");
}

TEST(Bridge, RoutesAndRefusesCalls) {
  auto handler = [](const AppHandle&, CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve(call.payload.json()->dump());
      return true;
    }
    if (call.name == "later") {
      std::thread([r = call.responder] { r.resolve("1"); }).detach();
      return true;
    }
    if (call.name == "forgets") return true;  // claims the call, never answers
    if (call.name == "twice") {
      call.responder.resolve("1");
      call.responder.resolve("2");
      return true;
    }
    return false;
  };
  auto app = TestApp::start(Builder().plugin(std::make_unique<NamedPlugin>("demo")).invoke_handler(handler),
                            minimal_context());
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
  for (const auto& c : cases) {
    auto a = app->invoke(c.name, nlohmann::json{{"a", 1}}, c.caller);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
}

TEST(Bridge, AdmittedPluginCommandsReachThePlugin) {
  auto ctx = minimal_context();
  GrantMap allowed;
  CommandGrant g;
  g.window_patterns.push_back(*Glob::compile("main"));
  allowed["plugin:demo|ping"] = {g};
  allowed["plugin:demo|unknown"] = {g};
  allowed["plugin:ghost|ping"] = {g};
  ctx.authority = CommandAuthority(ManifestTable{}, std::move(allowed), GrantMap{}, {}, PluginScopeMap{}, false);
  auto app = TestApp::start(Builder().plugin(std::make_unique<NamedPlugin>("demo")), std::move(ctx));
  EXPECT_EQ(app->invoke("plugin:demo|ping").text, "\"pong\"");
  EXPECT_EQ(app->invoke("plugin:demo|unknown").text, "Command plugin:demo|unknown not found");
  EXPECT_EQ(app->invoke("plugin:ghost|ping").text, "Command plugin:ghost|ping not found");
  Caller other;
  other.window_label = "second";
  EXPECT_EQ(app->invoke("plugin:demo|ping", nlohmann::json::object(), other).text,
            "Command plugin:demo|ping not allowed by ACL");
}

TEST(Schemes, HandlerAnswersFromAnyThreadExactlyOnce) {
  auto handler = [](const AppHandle&, SchemeRequest req, SchemeResponder r) {
    if (req.uri.ends_with("/drop")) return;  // never answers
    std::thread([req, r] {
      r.respond(SchemeResponse{200, {{"X-Uri", req.uri}}, Bytes{'o', 'k'}});
      r.respond(SchemeResponse{201, {}, {}});
    }).detach();
  };
  auto app = TestApp::start(Builder().register_asynchronous_uri_scheme_protocol("demo", handler),
                            minimal_context());
  auto ok = app->request("demo", SchemeRequest{"GET", "demo://localhost/a?b", {}, {}});
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].value, "demo://localhost/a?b");
  EXPECT_EQ(app->request("demo", SchemeRequest{"GET", "demo://localhost/drop", {}, {}}).status, 500);
  EXPECT_EQ(app->request("other", SchemeRequest{"GET", "other://x/", {}, {}}).status, 404);
}

TEST(Events, ReachPagesAndNativeListeners) {
  auto app = TestApp::start(Builder(), minimal_context());
  std::vector<std::string> heard;
  auto h = app->handle();
  auto id = h.listen("tick", [&](const std::string& p) { heard.push_back(p); });
  h.emit("tick", "1");
  h.emit("tock", "2");
  h.unlisten(id);
  h.emit("tick", "3");
  EXPECT_EQ(heard, (std::vector<std::string>{"1"}));
  auto events = app->backend().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "tick");
  EXPECT_EQ(events[1].payload_json, "2");
}

TEST(App, ExitRequestEndsTheLoopWithItsCode) {
  auto app = TestApp::start(Builder(), minimal_context());
  app->handle().exit(7);
  auto r = app->wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 7);
}

}  // namespace
}  // namespace sash
