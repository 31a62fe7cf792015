#include "shell/config/command_authority.h"

#include <gtest/gtest.h>

#include <set>

#include "quillmarch_version.h"
#include "sash/testing/test_backend.h"
#include "shell/config/app_context.h"

namespace quillmarch {
namespace {

using Strings = std::vector<std::string>;

// Sums the permission counts of the entries from index from up to, but not including, index to, in
// table order.
std::size_t permission_count(const sash::ManifestTable& t, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += t.entries[i].second.permissions.size();
  return n;
}

TEST(PermissionManifests, NamesCountsAndShape) {
  auto t = build_permission_manifests();
  struct Row {
    std::string name;
    std::size_t permissions, defaults;
  } rows[] = {
      {"core", 0, 9},           {"core:app", 28, 7},   {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 22, 11}, {"core:webview", 36, 4},
      {"core:window", 152, 26}, {"opener", 7, 3},      {"process", 4, 2},
      {"updater", 8, 4},
  };
  // The table holds exactly one entry per row, in the order build_permission_manifests added them.
  ASSERT_EQ(t.size(), std::size(rows));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto& [name, m] = t.entries[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, rows[i].name);
    EXPECT_EQ(m.permissions.size(), rows[i].permissions);
    // Every manifest has a default set named "default" with no description, and no other named
    // sets.
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions.size(), rows[i].defaults);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // The permissions carry no description, platforms or version.
      EXPECT_FALSE(p.description || p.platforms || p.version) << id;
    }
  }
  // The sums: core through core:tray give 0+28+8+10+44+16+2+22 = 130, and core:webview through
  // updater give 36+152+7+4+8 = 207.
  EXPECT_EQ(permission_count(t, 0, 8), 130u);
  EXPECT_EQ(permission_count(t, 8, 13), 207u);
}

TEST(PermissionManifests, EveryPermissionButDefaultUrlsFollowsTheFormationRule) {
  auto t = build_permission_manifests();
  for (const auto& [name, m] : t.entries) {
    for (const auto& [id, p] : m.permissions) {
      // allow-default-urls names no command, only a scope; its own test follows.
      if (name == "opener" && id == "allow-default-urls") continue;
      SCOPED_TRACE(::testing::Message() << name << " " << id);
      // The rule: an allow- permission allows exactly one command and denies none, and a deny-
      // permission does the reverse. The identifier is the prefix plus permission_suffix of that
      // command, as allow-download-and-install is for download_and_install.
      bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + sash::permission_suffix(named[0]));
      // None of these rule-following permissions carries a scope.
      EXPECT_EQ(p.scope, sash::Scopes{});
      // The counterpart exists too.
      EXPECT_TRUE(
          m.permissions.contains((allow ? "deny-" : "allow-") + sash::permission_suffix(named[0])));
    }
  }
  // Spot checks of the rule on long, multi-word command names.
  const auto* updater = t.find("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->permissions.at("allow-download-and-install").allowed_commands,
            Strings{"download_and_install"});
  EXPECT_EQ(
      t.find("core:window")->permissions.at("deny-set-visible-on-all-workspaces").denied_commands,
      Strings{"set_visible_on_all_workspaces"});
  EXPECT_EQ(
      t.find("core:menu")->permissions.at("deny-set-as-windows-menu-for-nsapp").denied_commands,
      Strings{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(t.find("core:app")->permissions.at("allow-sash-version").allowed_commands,
            Strings{"sash_version"});
  // The deny counterpart exists even for a command whose allow form is in a default set.
  EXPECT_TRUE(t.find("core:app")->permissions.contains("deny-sash-version"));
}

TEST(PermissionManifests, DefaultSetsKeepTheirOwnOrder) {
  auto t = build_permission_manifests();
  // The sets are compared as vectors, so reordering any manifest's default set fails this test.
  const std::pair<std::string, Strings> expected[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-sash-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window", {"allow-get-all-windows",    "allow-scale-factor",
                       "allow-inner-position",     "allow-outer-position",
                       "allow-inner-size",         "allow-outer-size",
                       "allow-is-fullscreen",      "allow-is-minimized",
                       "allow-is-maximized",       "allow-is-focused",
                       "allow-is-decorated",       "allow-is-resizable",
                       "allow-is-maximizable",     "allow-is-minimizable",
                       "allow-is-closable",        "allow-is-visible",
                       "allow-is-enabled",         "allow-title",
                       "allow-current-monitor",    "allow-primary-monitor",
                       "allow-monitor-from-point", "allow-available-monitors",
                       "allow-cursor-position",    "allow-theme",
                       "allow-is-always-on-top",   "allow-internal-toggle-maximize"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  for (const auto& [name, ids] : expected) {
    SCOPED_TRACE(name);
    const auto* m = t.find(name);
    ASSERT_NE(m, nullptr);
    // Compared element by element, so both the members and their order count.
    EXPECT_EQ(m->default_set->permissions, ids);
    // Every entry of a module's set is its own permission (core's name sets).
    if (name != "core") {
      for (const auto& id : ids) EXPECT_TRUE(m->permissions.contains(id)) << id;
    }
  }
  // core has sets only: no permission identifier is found in it.
  EXPECT_TRUE(t.find("core")->permissions.empty());
}

// allow-default-urls grants no command, only a plug-in scope of four URL patterns. Resolving a
// capability that holds only this permission leaves no allowed command and puts the patterns under
// the opener's plug-in scope.
TEST(PermissionManifests, DefaultUrlsGrantsNoCommandOnlyThePluginScope) {
  auto t = build_permission_manifests();
  const auto& urls = t.find("opener")->permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.scope.deny);
  const std::vector<nlohmann::json> entries = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(urls.scope.allow, entries);

  // Only the permissions are replaced; the windows and the local flag of the main window's
  // capability stay.
  sash::Capability cap = main_window_capability();
  cap.permissions = {"opener:allow-default-urls"};
  const sash::Capability caps[] = {cap};
  // The table is moved in here, so t is not used after this.
  auto a = sash::resolve_capabilities(std::move(t), caps);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->allowed().empty());
  ASSERT_NE(a->plugin_scope_of("opener"), nullptr);
  EXPECT_EQ(a->plugin_scope_of("opener")->allow, entries);
}

// The 95 commands of window "main", per plug-in.
std::set<std::string> expected_keys() {
  // Keys drop the core: prefix: a permission of core:app grants plugin:app|<command>. process
  // lists only restart, because the capability grants process:allow-restart and not process's
  // default set. opener lists two commands, because allow-default-urls grants none.
  const std::pair<std::string, Strings> plugins[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "sash_version",
        "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  std::set<std::string> keys;
  for (const auto& [plugin, commands] : plugins) {
    for (const auto& c : commands)
      keys.insert(std::string("plugin:").append(plugin).append("|").append(c));
  }
  return keys;
}

TEST(CommandAuthority, ResolvesTheMainWindowsCapability) {
  auto a = build_command_authority();
  std::set<std::string> keys;
  for (const auto& [key, grants] : a.allowed()) {
    keys.insert(key);
    // Each granted key comes from exactly one grant.
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& g = grants[0];
    // Local origin, no remote URL, only window pattern "main", no web view patterns and no scope
    // key: this matches main_window_capability with local = true and windows = {"main"}.
    EXPECT_EQ(g.origin, sash::GrantOrigin::local) << key;
    EXPECT_FALSE(g.remote_url);
    ASSERT_EQ(g.window_patterns.size(), 1u);
    EXPECT_EQ(g.window_patterns[0].pattern(), "main");
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_FALSE(g.scope_key);
  }
  EXPECT_EQ(a.allowed().size(), 95u);
  EXPECT_EQ(keys, expected_keys());
  // No deny- permission is granted, so nothing is denied, and no command carries a scope of its
  // own.
  EXPECT_TRUE(a.denied().empty());
  EXPECT_TRUE(a.command_scopes().empty());
  EXPECT_FALSE(a.check_app_commands());
  // The only plug-in scope is the opener's, which comes from allow-default-urls in opener:default.
  ASSERT_EQ(a.plugin_scopes().size(), 1u);
  const auto* opener = a.plugin_scope_of("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                        {{"url", "tel:*"}},
                                                        {{"url", "http://*"}},
                                                        {{"url", "https://*"}}}));
  EXPECT_TRUE(opener->deny.empty());
  // All 13 manifests are kept in the authority, not only the ones the capability uses.
  EXPECT_EQ(a.manifests().size(), 13u);
}

// Stands in for the opener, process and updater plug-ins so that admission
// is seen without opening URLs, ending the process or reaching the network.
class StandIn final : public sash::Plugin {
 public:
  explicit StandIn(std::string name) : m_name(std::move(name)) {}
  std::string_view name() const override { return m_name; }
  bool invoke(const sash::RunningApp&, std::string_view command, sash::CommandCall& call) override {
    call.responder.resolve_json("ran " + m_name + "|" + std::string(command));
    return true;
  }

 private:
  std::string m_name;
};

TEST(CommandAuthority, BridgeAdmitsAndRefusesCallsOfPages) {
  std::vector<std::string> own_calls;
  auto builder = sash::Builder()
                     .plugin(std::make_unique<StandIn>("opener"))
                     .plugin(std::make_unique<StandIn>("process"))
                     .command_handler([&](const sash::RunningApp&, sash::CommandCall& call) {
                       own_calls.push_back(call.name);
                       call.responder.resolve("null");
                       return true;
                     })
                     .plugin(std::make_unique<StandIn>("updater"));
  auto app =
      sash::testing::TestApp::start(std::move(builder), build_app_context(embedded_client_files()));
  ASSERT_FALSE(app->startup_error());

  sash::Caller main_page;  // window and web view "main", local page
  sash::Caller other_window = main_page;
  // Another window: the grants' only window pattern is "main", so this caller is refused every
  // plug-in command.
  other_window.window_label = other_window.webview_label = "settings";
  sash::Caller other_webview = main_page;
  // The same window with another web view: the grants carry no web view patterns, and the cases
  // show this caller admitted.
  other_webview.webview_label = "overlay";
  sash::Caller remote_page = main_page;
  // A remote origin, while every grant is local.
  remote_page.origin = {sash::OriginKind::remote, "https://quillmarch.example/"};

  // The expected text of a refusal, built from the refused key itself.
  const auto refused = [](std::string_view key) { return sash::not_allowed_by_acl(key); };
  // process|exit and opener|open_path lie outside the granted sets, and window|set_title and
  // window|close are not in core:window's default set. Keys that differ only in letter case are
  // refused just as unknown ones are.
  struct Case {
    std::string key;
    sash::Caller caller;
    bool ok;
    std::string text;
  } cases[] = {
      {"plugin:app|version", main_page, true, "\"" QUILLMARCH_VERSION "\""},
      {"plugin:app|version", other_webview, true, "\"" QUILLMARCH_VERSION "\""},
      {"plugin:updater|check", main_page, true, R"("ran updater|check")"},
      {"plugin:updater|download_and_install", main_page, true,
       R"("ran updater|download_and_install")"},
      {"plugin:process|restart", main_page, true, R"("ran process|restart")"},
      {"plugin:opener|open_url", main_page, true, R"("ran opener|open_url")"},
      {"plugin:window|title", main_page, true, R"("Quillmarch: Velmora")"},
      // Admitted; the module then answers that there are no resources.
      {"plugin:resources|close", main_page, false,
       "plugin:resources|close is not supported: this program has no menu, tray or image "
       "resources"},
      {"plugin:process|exit", main_page, false, refused("plugin:process|exit")},
      {"plugin:opener|open_path", main_page, false, refused("plugin:opener|open_path")},
      {"plugin:window|set_title", main_page, false, refused("plugin:window|set_title")},
      {"plugin:window|close", main_page, false, refused("plugin:window|close")},
      {"plugin:webview|create_webview_window", main_page, false,
       refused("plugin:webview|create_webview_window")},
      {"plugin:app|app_hide", main_page, false, refused("plugin:app|app_hide")},
      {"plugin:App|version", main_page, false, refused("plugin:App|version")},
      {"plugin:app|Version", main_page, false, refused("plugin:app|Version")},
      {"plugin:nothing|at_all", main_page, false, refused("plugin:nothing|at_all")},
      {"plugin:app|version", other_window, false, refused("plugin:app|version")},
      {"plugin:process|restart", other_window, false, refused("plugin:process|restart")},
      // The program's own commands: passed on for its own pages only.
      {"asset_gc", main_page, true, "null"},
      {"asset_store_stats", other_window, true, "null"},
      {"asset_gc", remote_page, false, refused("asset_gc")},
      {"asset_prefetch_start", remote_page, false, refused("asset_prefetch_start")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.caller.window_label + "/" + c.caller.webview_label);
    // Every call sends an empty JSON object as its arguments; the answer is compared by flag and
    // text.
    auto answer = app->invoke(c.key, nlohmann::json::object(), c.caller);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.text, c.text);
  }
  // Every granted key is refused to a remote page, with its own key in the text.
  for (const auto& key : expected_keys()) {
    // All 95 keys of expected_keys are tried from the remote page.
    auto answer = app->invoke(key, nlohmann::json::object(), remote_page);
    EXPECT_FALSE(answer.ok) << key;
    EXPECT_EQ(answer.text, refused(key));
  }
  // The app is stopped before own_calls is read.
  app->stop();
  // Only the two admitted calls to the program's own commands reached the handler, in order: the
  // other window's asset_store_stats passed, while the remote page's asset_gc and
  // asset_prefetch_start did not.
  EXPECT_EQ(own_calls, (Strings{"asset_gc", "asset_store_stats"}));
}

}  // namespace
}  // namespace quillmarch
