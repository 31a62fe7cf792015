/*
 * Runs the built-in modules inside a test application and checks their answers command by command.
 * module_context grants the "main" window core:default plus three extra permissions, and the
 * Modules fixture starts one TestApp per test from that context. check invokes each Expect case
 * and compares the success flag and the answer text. Other tests set the test backend's window,
 * monitor and cursor state before querying, set environment variables through ScopedEnv, or call a
 * ModulePlugin directly without a running application.
 */
#include "sash/plugins/core/modules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sash/core/capability.h"
#include "sash/plugins/core/path_ops.h"
#include "sash/testing/test_backend.h"

namespace sash {
namespace {

using nlohmann::json;
using testing::TestApp;

// Registers each module's manifest under its "core:NAME" prefix and the core manifest under
// "core", so that names like "core:default" and "core:app:allow-app-hide" can resolve.
ManifestTable module_manifests() {
  ManifestTable t;
  t.add("core", modules::core_manifest());
  t.add("core:app", modules::app_manifest());
  t.add("core:event", modules::event_manifest());
  t.add("core:image", modules::image_manifest());
  t.add("core:menu", modules::menu_manifest());
  t.add("core:path", modules::path_manifest());
  t.add("core:resources", modules::resources_manifest());
  t.add("core:tray", modules::tray_manifest());
  t.add("core:webview", modules::webview_manifest());
  t.add("core:window", modules::window_manifest());
  return t;
}

// The dereferences assume that both the version parse and the capability resolution succeed; the
// parsed "1.2.3" comes back as the answer of plugin:app|version.
AppContext module_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.modules";
  WindowConfig w;
  // This title is what plugin:window|title answers for the calling window.
  w.title = "Demo window";
  ctx.config.windows = {w};
  ctx.package_info.name = "Demo";
  ctx.package_info.version = *SemVer::parse("1.2.3");
  Capability cap;
  cap.identifier = "test";
  cap.windows = {"main"};
  // app_hide, set_title and print are granted besides core:default. The tests below expect each of
  // them to reach its module and get that module's own "is not supported" text.
  cap.permissions = {"core:default", "core:app:allow-app-hide", "core:window:allow-set-title",
                     "core:webview:allow-print"};
  const Capability caps[] = {cap};
  ctx.authority = *resolve_capabilities(module_manifests(), caps);
  return ctx;
}

// One running application per test, with the modules granted to "main".
class Modules : public ::testing::Test {
 protected:
  // ASSERT_FALSE in SetUp stops the test before its body runs if the app failed to start.
  void SetUp() override {
    m_app = TestApp::start(Builder(), module_context());
    ASSERT_FALSE(m_app->startup_error());
  }
  // The default arguments are an empty object, which is what commands that take no arguments are
  // sent.
  TestApp::Answer call(const std::string& key, const json& args = json::object()) {
    return m_app->invoke(key, args);
  }
  std::unique_ptr<TestApp> m_app;
};

// One command call and its expected outcome; ok tells whether the call should resolve rather than
// reject.
struct Expect {
  std::string key;
  json args;
  bool ok;
  std::string text;  // JSON text, or the error
};

// SCOPED_TRACE adds the key and arguments to any failure, so a failing case in a long list can be
// told apart.
void check(TestApp& app, const std::vector<Expect>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.args.dump());
    auto a = app.invoke(c.key, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(ModuleLists, EveryListIsSortedAndNamesTheManifestsCommands) {
  const std::pair<std::span<const std::string_view>, PermissionManifest> modules[] = {
      {modules::app_commands(), modules::app_manifest()},
      {modules::event_commands(), modules::event_manifest()},
      {modules::image_commands(), modules::image_manifest()},
      {modules::menu_commands(), modules::menu_manifest()},
      {modules::path_commands(), modules::path_manifest()},
      {modules::resources_commands(), modules::resources_manifest()},
      {modules::tray_commands(), modules::tray_manifest()},
      {modules::webview_commands(), modules::webview_manifest()},
      {modules::window_commands(), modules::window_manifest()},
  };
  for (const auto& [commands, manifest] : modules) {
    // Dispatch searches the list, so it must be sorted.
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    // Each command contributes two permissions to its manifest, so the 14 app commands give 28.
    EXPECT_EQ(manifest.permissions.size(), 2 * commands.size());
  }
}

TEST_F(Modules, AppAnswersThePackagesIdentity) {
  // register_listener and remove_listener answer null for a valid name. "a b" fails because a
  // space is not an allowed character. app_hide is listed and granted, yet it is rejected by the
  // module body.
  check(
      *m_app,
      {
          {"plugin:app|version", json::object(), true, R"("1.2.3")"},
          {"plugin:app|name", json::object(), true, R"("Demo")"},
          {"plugin:app|identifier", json::object(), true, R"("com.example.modules")"},
          {"plugin:app|sash_version", json::object(), true,
           json(std::string(k_sash_version)).dump()},
          {"plugin:app|bundle_type", json::object(), true, "null"},
          {"plugin:app|register_listener",
           {{"event", "back-button"}, {"handler", 3}},
           true,
           "null"},
          {"plugin:app|remove_listener", {{"event", "back-button"}, {"handler", 3}}, true, "null"},
          {"plugin:app|register_listener",
           {{"event", "a b"}, {"handler", 3}},
           false,
           "invalid event name a b: only letters, digits, '-', '/', ':' and '_' are allowed"},
          {"plugin:app|app_hide", json::object(), false,
           "plugin:app|app_hide is not supported: this platform has no such application "
           "operation"},
      });
}

TEST_F(Modules, EventListenHandsOutIdsAndChecksNames) {
  // Each listen takes a fresh id from the module's counter, so the two calls must give different
  // unsigned numbers.
  auto first = call("plugin:event|listen", {{"event", "asset-download-progress"}, {"handler", 1}});
  // ':' and '/' are allowed characters, so this URL-like name passes the check.
  auto second = call("plugin:event|listen", {{"event", "sash://x:y/z_1"}, {"handler", 2}});
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_NE(first.text, second.text);
  EXPECT_TRUE(json::parse(first.text).is_number_unsigned());
  // Argument errors come from Args and name both the key and the command. -1 fails as eventId
  // because it is not unsigned. Unlisten with a valid id answers null even though event "x" was
  // never listened to.
  check(*m_app,
        {
            {"plugin:event|listen",
             {{"event", ""}, {"handler", 1}},
             false,
             "invalid event name: it must not be empty"},
            {"plugin:event|listen",
             {{"event", "x.y"}, {"handler", 1}},
             false,
             "invalid event name x.y: only letters, digits, '-', '/', ':' and '_' are allowed"},
            {"plugin:event|listen",
             {{"event", "x"}},
             false,
             "invalid args `handler` for command `listen`: command listen missing required key "
             "handler"},
            {"plugin:event|listen",
             {{"event", 5}, {"handler", 1}},
             false,
             "invalid args `event` for command `listen`: invalid type: number, expected a "
             "string"},
            {"plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}, true, "null"},
            {"plugin:event|unlisten",
             {{"event", "x"}, {"eventId", -1}},
             false,
             "invalid args `eventId` for command `unlisten`: invalid value: -1, expected an "
             "unsigned integer"},
        });
}

TEST_F(Modules, EmitReachesPagesAndNativeListeners) {
  std::vector<std::string> native;
  std::mutex mutex;
  // The listener's writes and the final read below are both made under the mutex.
  m_app->handle().listen("asset-download-progress", [&](const std::string& payload) {
    std::lock_guard lock(mutex);
    native.push_back(payload);
  });
  // Exactly three deliveries are expected: emit, emit_to "main" and emit_to {kind: all}. The label
  // "settings" matches no window, so that call answers null without emitting. Target 7 and "bad
  // name" are refused before anything is emitted.
  check(*m_app, {
                    {"plugin:event|emit",
                     {{"event", "asset-download-progress"}, {"payload", {{"done", 1}}}},
                     true,
                     "null"},
                    {"plugin:event|emit_to",
                     {{"target", "main"}, {"event", "asset-download-progress"}, {"payload", 2}},
                     true,
                     "null"},
                    {"plugin:event|emit_to",
                     {{"target", {{"kind", "all"}}}, {"event", "asset-download-progress"}},
                     true,
                     "null"},
                    // No window has this label: nothing is delivered.
                    {"plugin:event|emit_to",
                     {{"target", {{"kind", "labelled"}, {"label", "settings"}}},
                      {"event", "asset-download-progress"}},
                     true,
                     "null"},
                    {"plugin:event|emit_to",
                     {{"target", 7}, {"event", "e"}},
                     false,
                     "invalid event target 7"},
                    {"plugin:event|emit",
                     {{"event", "bad name"}},
                     false,
                     "invalid event name bad name: only letters, digits, '-', '/', ':' and '_' are "
                     "allowed"},
                });
  // The backend's record lists what reached the pages, in call order. The third delivery had no
  // payload argument, so it arrives as null.
  auto events = m_app->backend().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "asset-download-progress");
  EXPECT_EQ(events[0].payload_json, R"({"done":1})");
  EXPECT_EQ(events[1].payload_json, "2");
  EXPECT_EQ(events[2].payload_json, "null");
  std::lock_guard lock(mutex);
  // The native listener receives the same three payload texts in the same order.
  EXPECT_EQ(native, (std::vector<std::string>{R"({"done":1})", "2", "null"}));
}

TEST_F(Modules, PathLexicalOperations) {
  // Turns a path into its JSON answer text, for example /a/b/d becomes "/a/b/d" with its quotes.
  auto s = [](std::string_view text) { return json(std::string(text)).dump(); };
  // /a//b/./c/../d/ drops the empty and '.' parts and removes c with its '..', giving /a/b/d. A
  // '..' above the root vanishes, so /../x gives /x, but at the front of a relative path it is
  // kept. An empty path becomes '.'. In join a later absolute part does not restart the path, so
  // /root and /etc give /root/etc; resolve does restart, so /z wins over /x/y.
  check(*m_app,
        {
            {"plugin:path|normalize", {{"path", "/a//b/./c/../d/"}}, true, s("/a/b/d")},
            {"plugin:path|normalize", {{"path", "../a/../../b"}}, true, s("../../b")},
            {"plugin:path|normalize", {{"path", "/../x"}}, true, s("/x")},
            {"plugin:path|normalize", {{"path", ""}}, true, s(".")},
            {"plugin:path|join", {{"paths", {"a", "", "b/", "../c"}}}, true, s("a/c")},
            {"plugin:path|join", {{"paths", {"/root", "/etc"}}}, true, s("/root/etc")},
            {"plugin:path|join", {{"paths", json::array()}}, true, s(".")},
            {"plugin:path|resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, true, s("/z")},
            {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, true, s("/a/b")},
            {"plugin:path|dirname", {{"path", "c.txt"}}, true, s(".")},
            {"plugin:path|dirname", {{"path", "/a"}}, true, s("/")},
            {"plugin:path|basename", {{"path", "/a/b.tar.gz/"}}, true, s("b.tar.gz")},
            {"plugin:path|basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, true, s("b.tar")},
            {"plugin:path|basename", {{"path", "/"}}, false, "the path / has no final name"},
            {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, true, s("gz")},
            {"plugin:path|extname",
             {{"path", "/home/.bashrc"}},
             false,
             "the path /home/.bashrc has no extension"},
            {"plugin:path|is_absolute", {{"path", "/a"}}, true, "true"},
            {"plugin:path|is_absolute", {{"path", "a/b"}}, true, "false"},
            {"plugin:path|join",
             {{"paths", {"a", 1}}},
             false,
             "invalid args `paths` for command `join`: invalid type: number, expected a string"},
            {"plugin:path|normalize", json::object(), false,
             "invalid args `path` for command `normalize`: command normalize missing required "
             "key path"},
        });
  // A relative resolve is anchored at the process's current directory, so the expected value is
  // built from current_path.
  auto relative = call("plugin:path|resolve", {{"paths", {"x", "y"}}});
  ASSERT_TRUE(relative.ok);
  EXPECT_EQ(json::parse(relative.text), (std::filesystem::current_path() / "x/y").string());
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Saves the old value before changing it; a null value unsets the variable instead of setting
  // it.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // Only the name pointer is kept, so it must outlive this object; the string literals passed in
    // this test do.
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores newest first, so a variable set twice ends with the value saved first. XDG_CACHE_HOME
  // is saved once as its original value and once as unset; undoing in reverse unsets it first and
  // then puts the original back.
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first, it->second->c_str(), 1);
      else
        ::unsetenv(it->first);
    }
  }

 private:
  // Pairs of a variable name and the value it had before that set call, or nullopt when it was
  // unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST_F(Modules, ResolveDirectoryFollowsTheXdgRules) {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer becomes the new
  // directory's name.
  std::string dir_template = ::testing::TempDir() + "modules-home-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path home = dir_template;
  // Declared after the ASSERT, Cleanup removes the directory at any later exit from the test,
  // including a failed assertion.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{home};
  std::filesystem::create_directories(home / ".config");
  // The user-dirs file gives the download directory relative to $HOME and the music directory as
  // an absolute path; the Download and Audio cases below read these two entries.
  std::ofstream(home / ".config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
         "XDG_MUSIC_DIR=\"/srv/music\"\n";
  ScopedEnv env;
  env.set("HOME", home.string());
  // These variables are cleared first so that values from the host environment do not enter the
  // expected paths.
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                        "XDG_BIN_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    env.set(v, std::nullopt);
  }
  // The absolute XDG_CACHE_HOME is used as given. The relative XDG_DATA_HOME is ignored, so
  // AppData falls back to $HOME/.local/share.
  env.set("XDG_CACHE_HOME", "/var/cache/me");
  env.set("XDG_DATA_HOME", "relative/ignored");
  const std::string h = home.string();
  auto s = [](const std::string& text) { return json(text).dump(); };
  // Per-app bases append the identifier com.example.modules, and AppLog adds logs under the state
  // directory. Temp gives /tmp because TMPDIR is unset. Desktop is absent from the file and
  // defaults to $HOME/Desktop, while Video has no default and fails. Base names are
  // case-sensitive, so "appdata" is refused. A number is also accepted as the base, and the extra
  // path is normalized under it, so store/../blobs becomes blobs.
  check(*m_app,
        {
            {"plugin:path|resolve_directory",
             {{"directory", "AppData"}},
             true,
             s(h + "/.local/share/com.example.modules")},
            {"plugin:path|resolve_directory",
             {{"directory", 14}, {"path", "store/../blobs"}},
             true,
             s(h + "/.local/share/com.example.modules/blobs")},
            {"plugin:path|resolve_directory",
             {{"directory", "AppCache"}},
             true,
             s("/var/cache/me/com.example.modules")},
            {"plugin:path|resolve_directory",
             {{"directory", "AppConfig"}},
             true,
             s(h + "/.config/com.example.modules")},
            {"plugin:path|resolve_directory",
             {{"directory", "AppLog"}},
             true,
             s(h + "/.local/state/com.example.modules/logs")},
            {"plugin:path|resolve_directory", {{"directory", "Home"}}, true, s(h)},
            {"plugin:path|resolve_directory", {{"directory", "Temp"}}, true, s("/tmp")},
            {"plugin:path|resolve_directory",
             {{"directory", "Font"}},
             true,
             s(h + "/.local/share/fonts")},
            {"plugin:path|resolve_directory", {{"directory", "Download"}}, true, s(h + "/Fetched")},
            {"plugin:path|resolve_directory", {{"directory", "Audio"}}, true, s("/srv/music")},
            {"plugin:path|resolve_directory", {{"directory", "Desktop"}}, true, s(h + "/Desktop")},
            {"plugin:path|resolve_directory",
             {{"directory", "Video"}},
             false,
             "unknown path: no videos directory is configured"},
            {"plugin:path|resolve_directory",
             {{"directory", "Runtime"}},
             false,
             "unknown path: XDG_RUNTIME_DIR is not set"},
            {"plugin:path|resolve_directory",
             {{"directory", 0}},
             false,
             "invalid args `directory` for command `resolve_directory`: unknown base directory 0"},
            {"plugin:path|resolve_directory",
             {{"directory", "appdata"}},
             false,
             "invalid args `directory` for command `resolve_directory`: unknown base directory "
             "\"appdata\""},
        });
  // With HOME unset, AppData can no longer be derived, and the error names HOME.
  env.set("HOME", std::nullopt);
  check(*m_app, {{"plugin:path|resolve_directory",
                  {{"directory", "AppData"}},
                  false,
                  "unknown path: HOME is not set"}});
}

TEST_F(Modules, WindowQueriesAnswerFromTheBackend) {
  auto& backend = m_app->backend();
  // Fields not set here keep their defaults, which give the 800 by 600 inner size and the
  // resizable, enabled answers expected below.
  backend.update_window("main", [](WindowState& w) {
    w.inner_x = 10;
    w.inner_y = 40;
    w.outer_x = 10;
    w.outer_y = 10;
    w.outer_height = 630;
    w.scale_factor = 2;
    w.maximized = true;
    w.theme = "dark";
  });
  // The fields follow the order name, position, size, work-area position, work-area size and scale
  // factor, matching left_json. The trailing flag is true only for RIGHT, and RIGHT is the primary
  // monitor below.
  MonitorInfo left{"LEFT", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 2.0, false};
  MonitorInfo right{"RIGHT", 1920, 0, 2560, 1440, 1920, 0, 2560, 1440, 1.0, true};
  backend.set_monitors({left, right});
  backend.set_cursor_position(ScreenPoint{12.5, 7});
  const json left_json = {
      {"name", "LEFT"},
      {"size", {{"width", 1920}, {"height", 1080}}},
      {"position", {{"x", 0}, {"y", 0}}},
      {"workArea",
       {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
      {"scaleFactor", 2.0}};
  const json right_json = {
      {"name", "RIGHT"},
      {"size", {{"width", 2560}, {"height", 1440}}},
      {"position", {{"x", 1920}, {"y", 0}}},
      {"workArea",
       {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
      {"scaleFactor", 1.0}};
  const json none = json::object();
  // The window's outer position (10,10) lies on LEFT, which makes LEFT the current monitor. The
  // point (2000,5) falls in RIGHT's x range of 1920 to 4480, while x = -5 lies on no monitor and
  // gives null. Queries without a label go to the calling window, and an unknown label fails.
  check(*m_app,
        {
            {"plugin:window|title", none, true, R"("Demo window")"},
            {"plugin:window|inner_size", none, true, R"({"height":600,"width":800})"},
            {"plugin:window|outer_size", none, true, R"({"height":630,"width":800})"},
            {"plugin:window|inner_position", none, true, R"({"x":10,"y":40})"},
            {"plugin:window|outer_position", {{"label", "main"}}, true, R"({"x":10,"y":10})"},
            {"plugin:window|scale_factor", none, true, "2.0"},
            {"plugin:window|theme", none, true, R"("dark")"},
            {"plugin:window|is_maximized", none, true, "true"},
            {"plugin:window|is_minimized", none, true, "false"},
            {"plugin:window|is_resizable", none, true, "true"},
            {"plugin:window|is_always_on_top", none, true, "false"},
            {"plugin:window|is_enabled", none, true, "true"},
            {"plugin:window|get_all_windows", none, true, R"(["main"])"},
            {"plugin:window|available_monitors", none, true, json({left_json, right_json}).dump()},
            {"plugin:window|primary_monitor", none, true, right_json.dump()},
            {"plugin:window|current_monitor", none, true, left_json.dump()},
            {"plugin:window|monitor_from_point", {{"x", 2000}, {"y", 5}}, true, right_json.dump()},
            {"plugin:window|monitor_from_point", {{"x", -5}, {"y", 5}}, true, "null"},
            {"plugin:window|cursor_position", none, true, R"({"x":12.5,"y":7.0})"},
            {"plugin:window|title", {{"label", "settings"}}, false, "window not found: settings"},
            {"plugin:window|set_title",
             {{"title", "x"}},
             false,
             "plugin:window|set_title is not supported: pages may query their window, not "
             "change it"},
        });
  // With no monitors and no cursor, the monitor queries answer null or an empty list, while
  // cursor_position fails.
  backend.set_monitors({});
  backend.set_cursor_position(std::nullopt);
  check(*m_app, {
                    {"plugin:window|primary_monitor", none, true, "null"},
                    {"plugin:window|current_monitor", none, true, "null"},
                    {"plugin:window|available_monitors", none, true, "[]"},
                    {"plugin:window|cursor_position", none, false,
                     "the cursor position is not available on this display"},
                });
}

TEST_F(Modules, InternalToggleMaximizeOnlyWhereTheUserCouldMaximize) {
  auto& backend = m_app->backend();
  // Two toggles in a row bring the window back to unmaximized.
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_TRUE(backend.window_state("main")->maximized);
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_FALSE(backend.window_state("main")->maximized);
  // Once the window is not resizable, the call still succeeds but leaves the window unmaximized.
  backend.update_window("main", [](WindowState& w) { w.resizable = false; });
  auto a = call("plugin:window|internal_toggle_maximize");
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(backend.window_state("main")->maximized);
}

TEST_F(Modules, WebviewFillsItsWindow) {
  auto& backend = m_app->backend();
  backend.update_window("main", [](WindowState& w) {
    w.inner_x = 3;
    w.inner_y = 30;
  });
  // The single web view carries its window's label. Its position is the window's inner position
  // (3,30) and its size is the inner size. internal_toggle_devtools answers null and opens the
  // devtools, which is checked after the cases.
  check(*m_app,
        {
            {"plugin:webview|get_all_webviews", json::object(), true,
             R"([{"label":"main","windowLabel":"main"}])"},
            {"plugin:webview|webview_position", json::object(), true, R"({"x":3,"y":30})"},
            {"plugin:webview|webview_size", json::object(), true, R"({"height":600,"width":800})"},
            {"plugin:webview|webview_size",
             {{"label", "overlay"}},
             false,
             "webview not found: overlay"},
            {"plugin:webview|internal_toggle_devtools", json::object(), true, "null"},
            {"plugin:webview|print", json::object(), false,
             "plugin:webview|print is not supported: each window has its one fixed web view"},
        });
  EXPECT_TRUE(backend.devtools_open("main"));
}

TEST_F(Modules, ImageMenuTrayAndResourcesSayTheProgramHasNone) {
  for (const auto& key :
       {"plugin:image|new", "plugin:image|from_bytes", "plugin:menu|new", "plugin:menu|popup",
        "plugin:tray|new", "plugin:tray|set_icon", "plugin:resources|close"}) {
    // Every key gets the same text, prefixed with its own name, whatever its module.
    auto a = call(key, {{"rid", 1}});
    EXPECT_FALSE(a.ok) << key;
    EXPECT_EQ(a.text, std::string(key) +
                          " is not supported: this program has no menu, tray or image resources");
  }
}

TEST(ModulePlugin, LeavesCommandsOutsideItsListToTheBridge) {
  // The bridge answers "Command {} not found" for a command no plug-in takes.
  bool answered = false;
  CommandCall call;
  // The callback sets answered only when the responder answers, which lets the test tell whether
  // invoke touched the call.
  call.responder = CommandResponder("plugin:app|no_such",
                                    [&](const CommandResponder::Answer&) { answered = true; });
  // no_such is not in the app list, so invoke returns false without running the body. A default
  // RunningApp is enough because the body is never reached.
  EXPECT_FALSE(modules::app_module()->invoke(RunningApp(), "no_such", call));
  EXPECT_FALSE(call.responder.answered());
  // Rejecting afterwards shows that the responder was left usable for the bridge's own "not found"
  // answer.
  call.responder.reject("done");
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace sash
