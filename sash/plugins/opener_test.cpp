/*
 * Tests the opener plug-in through a TestApp. Commands go in as invocations, and a recording
 * launcher captures each argv in place of starting programs. The fixture's start installs a scope,
 * by default the allow entries from k_opener_default_urls, and grants every opener command, so
 * each test sees only the effect of the scope. Further tests run spawn_detached directly and run
 * the injected click script under node against a mock window.
 */
#include "sash/plugins/opener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "sash/base/testing/wait.h"
#include "sash/plugins/plugin_commands.h"
#include "sash/plugins/testing/plugin_test_support.h"
#include "sash/testing/test_backend.h"

namespace sash::plugins::opener {
namespace {

using sash::plugins::testing::context_granting;
using sash::plugins::testing::plugin_keys;
using sash::plugins::testing::ScopeTable;
using sash::plugins::testing::TempDir;
using sash::plugins::testing::write_file;
using sash::testing::TestApp;

// Records what the desktop handler would be started with.
struct Launches {
  // Guards argvs and next, so launcher calls and taken() may come from different threads.
  std::mutex mutex;
  std::vector<std::vector<std::string>> argvs;
  // The Status every recorded launch returns; a test sets it to a failure to check how launch
  // errors are answered.
  Status next = {};

  Launcher launcher() {
    // Captures this, so Launches must outlive the app. The fixture declares m_launches before
    // m_app, so it is destroyed after the app.
    return [this](const std::string& program, const std::vector<std::string>& argv) -> Status {
      std::lock_guard lock(mutex);
      // Checks the opener's convention that argv[0] is the program itself.
      EXPECT_EQ(program, argv.at(0));
      argvs.push_back(argv);
      return next;
    };
  }
  std::vector<std::vector<std::string>> taken() {
    std::lock_guard lock(mutex);
    // Returns and clears the record, so each assertion sees only the launches since the last call.
    return std::exchange(argvs, {});
  }
};

// One {"url": pattern} allow entry per default pattern, as the manifest's "allow-default-urls"
// grants.
PluginScope default_scope() {
  PluginScope scope;
  for (auto pattern : k_opener_default_urls) scope.allow.push_back({{"url", std::string(pattern)}});
  return scope;
}

class Opener : public ::testing::Test {
 protected:
  // start defaults to the default URL scope with link clicks taken over, and stops the test if the
  // app reports a startup error.
  void start(PluginScope scope = default_scope(), bool open_links_on_click = true) {
    ScopeTable scopes;
    scopes.emplace("opener", std::move(scope));
    m_app = TestApp::start(
        Builder().plugin(init({open_links_on_click, m_launches.launcher()})),
        context_granting(plugin_keys("opener", k_opener_commands), std::move(scopes)));
    ASSERT_FALSE(m_app->startup_error());
  }
  void TearDown() override {
    // Guarded because a test may already have stopped and reset the app.
    if (m_app) m_app->stop(0);
  }
  TestApp::Answer open_url(const nlohmann::json& args) {
    return m_app->invoke("plugin:opener|open_url", args);
  }

  Launches m_launches;
  std::unique_ptr<TestApp> m_app;
};

TEST_F(Opener, DefaultSchemesGoToTheDesktopHandlerAsOneArgument) {
  start();
  // The last URL carries shell metacharacters. The expected argv holds it verbatim as one element,
  // which shows it is neither split nor expanded.
  const std::string urls[] = {
      "mailto:someone@example.com?subject=hi",
      "tel:+44-20-7946-0000",
      "http://example.com/",
      "https://example.com/a?b=c#d",
      // Shell metacharacters stay inside the one argument.
      "https://example.com/?q=a;b&c=$(touch /tmp/x)|`id` 'x\" > /dev/null",
  };
  for (const auto& url : urls) {
    auto answer = open_url({{"url", url}});
    EXPECT_TRUE(answer.ok) << url << ": " << answer.text;
    EXPECT_EQ(answer.text, "null");
    // Calling taken() after each command isolates exactly one launch per URL.
    EXPECT_EQ(m_launches.taken(), (std::vector<std::vector<std::string>>{{"xdg-open", url}}))
        << url;
  }
}

TEST_F(Opener, AddressesOutsideTheScopeAreRefusedWithTheText) {
  start();
  // None matches the four default patterns. The list covers other schemes, a malformed "https:/",
  // a prefixed scheme showing the glob is anchored at the start, and the empty string.
  const std::string urls[] = {"file:///etc/passwd", "ftp://example.com/f",  "javascript:alert(1)",
                              "https:/example.com", "xhttps://example.com", ""};
  for (const auto& url : urls) {
    auto answer = open_url({{"url", url}});
    EXPECT_FALSE(answer.ok) << url;
    // The refusal quotes the URL verbatim; for "" the text ends with the trailing space.
    EXPECT_EQ(answer.text, "Not allowed to open url " + url);
  }
  // A named program needs an entry that admits it.
  auto with = open_url({{"url", "https://example.com"}, {"with", "firefox"}});
  EXPECT_FALSE(with.ok);
  EXPECT_EQ(with.text, "Not allowed to open url https://example.com with firefox");
  // No refused call reached the launcher.
  EXPECT_TRUE(m_launches.taken().empty());
}

// A link the window refused to load meets open_url's scope; with no page to
// answer, a refusal goes to the log.
TEST_F(Opener, LinksTheWindowRefusedAreOpenedUnderTheScope) {
  struct Case {
    bool open_links_on_click;
    std::string url;
    bool launched;
    std::string logged;
  };
  const Case cases[] = {
      {true, "https://example.com/docs?q=1", true, ""},
      {true, "mailto:someone@example.com", true, ""},
      {true, "file:///etc/passwd", false, "[opener] Not allowed to open url file:///etc/passwd\n"},
      {true, "sash://localhost/index.html", false,
       "[opener] Not allowed to open url sash://localhost/index.html\n"},
      {false, "https://example.com/docs", false,
       "[sash] a link to https://example.com/docs was not opened: no plug-in opens links\n"},
  };
  for (const auto& c : cases) {
    // Each case starts a fresh app, because open_links_on_click is fixed when the plug-in is
    // built.
    start(default_scope(), c.open_links_on_click);
    ::testing::internal::CaptureStderr();
    // Runs on the main thread as if the window had refused this navigation, which reaches the
    // plug-in's open_link.
    m_app->run_on_main([&] { m_app->backend().host()->open_link_outside(c.url); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged) << c.url;
    auto expected = c.launched ? std::vector<std::vector<std::string>>{{"xdg-open", c.url}}
                               : std::vector<std::vector<std::string>>{};
    EXPECT_EQ(m_launches.taken(), expected) << c.url;
    // Stopping and resetting here keeps the next case's app from overlapping this one.
    m_app->stop(0);
    m_app.reset();
  }
}

TEST_F(Opener, DenyEntriesWinAndProgramsNeedTheirOwnGrant) {
  PluginScope scope;
  // Two allow entries: any https URL with no program, and docs URLs with one named program.
  scope.allow = {{{"url", "https://*"}}, {{"url", "https://docs.example/*"}, {"app", "firefox"}}};
  scope.deny = {{{"url", "https://evil.example/*"}}};
  start(scope);
  EXPECT_FALSE(open_url({{"url", "https://evil.example/x"}}).ok);
  // Deny also wins with a program named, and the text gains " with PROG".
  EXPECT_EQ(open_url({{"url", "https://evil.example/x"}, {"with", "firefox"}}).text,
            "Not allowed to open url https://evil.example/x with firefox");
  // The docs entry names a different program, and the broad entry has no "app", so this program is
  // refused.
  EXPECT_FALSE(open_url({{"url", "https://docs.example/a"}, {"with", "chromium"}}).ok);
  EXPECT_TRUE(open_url({{"url", "https://docs.example/a"}, {"with", "firefox"}}).ok);
  EXPECT_TRUE(open_url({{"url", "https://good.example/"}}).ok);
  // Only the two admitted calls launched; the named program appears as its own argv[0].
  EXPECT_EQ(m_launches.taken(),
            (std::vector<std::vector<std::string>>{{"firefox", "https://docs.example/a"},
                                                   {"xdg-open", "https://good.example/"}}));
}

TEST_F(Opener, BadArgumentsAndLaunchFailuresAreAnswered) {
  start();
  // The exact text comes from Args for a missing required key.
  EXPECT_EQ(open_url(nlohmann::json::object()).text,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  // Wrong types for "url" or "with" are refused as bad arguments.
  EXPECT_FALSE(open_url({{"url", 5}}).ok);
  EXPECT_FALSE(open_url({{"url", "https://example.com"}, {"with", 3}}).ok);
  // The launcher's failure message is passed to the page unchanged.
  m_launches.next = fail("cannot start xdg-open: No such file or directory");
  auto failed = open_url({{"url", "https://example.com"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "cannot start xdg-open: No such file or directory");
}

TEST_F(Opener, PathsAreOpenedOnlyWithinTheScope) {
  TempDir dir;
  // A real file, so reveal's existence check passes.
  write_file(dir / "save.dat", "x");
  PluginScope scope = default_scope();
  // The default scope has only "url" entries, so open_path refuses any path.
  start(scope);
  auto refused =
      m_app->invoke("plugin:opener|open_path", nlohmann::json{{"path", dir.path().string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Not allowed to open path " + dir.path().string());

  // reveal does not consult the scope; it opens the file's parent, which is the temporary
  // directory.
  auto revealed = m_app->invoke("plugin:opener|reveal_item_in_dir",
                                nlohmann::json{{"paths", {(dir / "save.dat").string()}}});
  EXPECT_TRUE(revealed.ok) << revealed.text;
  EXPECT_EQ(m_launches.taken(),
            (std::vector<std::vector<std::string>>{{"xdg-open", dir.path().string()}}));
  // An absent file, a relative path and missing arguments are each refused, and none of them
  // launches anything.
  EXPECT_FALSE(m_app
                   ->invoke("plugin:opener|reveal_item_in_dir",
                            nlohmann::json{{"paths", {(dir / "absent").string()}}})
                   .ok);
  EXPECT_FALSE(
      m_app->invoke("plugin:opener|reveal_item_in_dir", nlohmann::json{{"paths", {"relative"}}})
          .ok);
  EXPECT_FALSE(m_app->invoke("plugin:opener|reveal_item_in_dir", nlohmann::json::object()).ok);
  EXPECT_TRUE(m_launches.taken().empty());
}

TEST_F(Opener, EveryListedCommandIsHandled) {
  start();
  // With empty arguments each command fails on its arguments. A "not found" text would mean the
  // name never reached a handler.
  for (auto command : k_opener_commands) {
    auto answer = m_app->invoke(fmt::format("plugin:opener|{}", command), nlohmann::json::object());
    EXPECT_EQ(answer.text.find("not found"), std::string::npos) << command << ": " << answer.text;
  }
}

TEST(SpawnDetached, StartsTheProgramWithItsArgumentsAndNoShell) {
  TempDir dir;
  // The file name is full of shell syntax; a shell would split or expand it instead of creating
  // one file under that exact name.
  auto name = (dir / "a;b $(echo c) `d` | e").string();
  ASSERT_TRUE(spawn_detached("touch", {"touch", name}, PathSearch::yes));
  EXPECT_TRUE(sash::testing::wait_until([&] { return std::filesystem::exists(name); }));
  // Exactly one entry in the directory shows no extra files were created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // A program that cannot be found is reported as an OS error carrying ENOENT.
  auto missing = spawn_detached("no-such-program-here", {"no-such-program-here"}, PathSearch::yes);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("cannot start no-such-program-here"), std::string::npos);
  EXPECT_EQ(missing.error().code(), ErrorCode::os);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  // With PathSearch::no, a bare "touch" is not looked up on PATH, so it fails to start.
  EXPECT_FALSE(spawn_detached("touch", {"touch", name}, PathSearch::no));  // no PATH lookup
}

// The page script, run by node against a minimal page: which clicks it takes
// over. Each case is (button, meta, alt, ctrl, shift, prevented, target, href).
TEST(LinkClickScript, TakesOverExactlyTheExternalLinkClicks) {
  TempDir dir;
  // A fake window that keeps the registered click handler and records every bridge invoke. Its
  // location is the app's own origin, which the script uses as the base for hrefs.
  std::string harness = R"JS(
const calls = [];
let handler = null;
global.window = {
  location: { href: 'sash://localhost/index.html' },
  addEventListener: (type, fn) => { if (type === 'click') handler = fn; },
  sashBridge: { invoke: (cmd, args) => { calls.push([cmd, args]); return Promise.resolve(null); } },
};
)JS";
  // The script under test is appended verbatim, so it registers its listener on the fake window.
  harness += std::string(link_click_script());
  // Each case builds an anchor and a text-node target whose parent is either the anchor or, when
  // inner is set, an element whose closest() returns it. The output pairs whether this handler
  // cancelled the click with the single bridge call made, if any.
  harness += R"JS(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([button, meta, alt, ctrl, shift, prevented, target, href, inner]) => {
  const a = { nodeType: 1, href: href, target: target, closest: (s) => (s === 'a' ? a : null) };
  const text = { nodeType: 3, parentNode: inner ? { nodeType: 1, closest: () => a } : a };
  const e = { button, metaKey: meta, altKey: alt, ctrlKey: ctrl, shiftKey: shift,
              defaultPrevented: prevented, target: text,
              preventDefault() { this.defaultPrevented = true; } };
  calls.length = 0;
  handler(e);
  return [e.defaultPrevented && !prevented, calls.length === 1 ? calls[0] : null];
});
console.log(JSON.stringify(out));
)JS";
  write_file(dir / "harness.js", harness);
  struct Case {
    nlohmann::json click;
    bool taken;
  };
  // A click is expected to be taken only with the left button, no Meta or Alt, not already
  // cancelled, a _blank target or Ctrl/Shift, and an http, https, mailto or tel href.
  const Case cases[] = {
      {{0, false, false, false, false, false, "_blank", "https://example.com/", false}, true},
      {{0, false, false, false, false, false, "_blank", "http://example.com/", true}, true},
      {{0, false, false, false, false, false, "_blank", "mailto:a@example.com", false}, true},
      {{0, false, false, false, false, false, "_blank", "tel:+1234", false}, true},
      {{0, false, false, true, false, false, "", "https://example.com/", false}, true},  // Ctrl
      {{0, false, false, false, true, false, "", "https://example.com/", false}, true},  // Shift
      {{0, false, false, false, false, false, "", "https://example.com/", false},
       false},  // same tab
      {{1, false, false, false, false, false, "_blank", "https://example.com/", false}, false},
      {{0, true, false, false, false, false, "_blank", "https://example.com/", false},
       false},  // Meta
      {{0, false, true, false, false, false, "_blank", "https://example.com/", false},
       false},  // Alt
      {{0, false, false, false, false, true, "_blank", "https://example.com/", false},
       false},                                                               // cancelled
      {{0, false, false, false, false, false, "_blank", "", false}, false},  // no address
      {{0, false, false, false, false, false, "_blank", "sash://localhost/a.html", false}, false},
      {{0, false, false, false, false, false, "_blank", "file:///etc/passwd", false}, false},
      {{0, false, false, false, false, false, "_blank", "javascript:void(0)", false}, false},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) input.push_back(c.click);
  write_file(dir / "cases.json", input.dump());

  std::string command =
      fmt::format("node {} {} 2>&1", (dir / "harness.js").string(), (dir / "cases.json").string());
  // Stderr is merged into the output so node's errors show in the assertion message.
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int rc = ::pclose(pipe);
  // A "not found" from the shell means node is not installed, so the test is skipped rather than
  // failed.
  if (rc != 0 && output.find("not found") != std::string::npos)
    GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(rc, 0) << output;
  auto results = nlohmann::json::parse(output);
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].click.dump());
    EXPECT_EQ(results[i][0].get<bool>(), cases[i].taken);
    if (cases[i].taken) {
      // For these inputs URL.href equals the given href, so the bridge receives the address
      // unchanged.
      EXPECT_EQ(results[i][1],
                nlohmann::json::array({"plugin:opener|open_url", {{"url", cases[i].click[7]}}}));
    } else {
      EXPECT_TRUE(results[i][1].is_null());
    }
  }
}

}  // namespace
}  // namespace sash::plugins::opener
