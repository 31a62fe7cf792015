/*
 * Tests how permission identifiers are formed, the default set of generated manifests, and
 * capability resolution over a small manifest table. The Resolution fixture builds a new table on
 * each call. That table holds a sets-only "core" manifest whose default set names the default sets
 * of "core:alpha" and "core:beta". It also holds a "plug" manifest with a scope-only permission
 * and a scoped command permission. Each test resolves one or two capabilities against the table
 * and checks the allowed and denied keys, the grants, the plug-in and command scopes, or the exact
 * error text.
 */
#include "sash/core/capability.h"

#include <gtest/gtest.h>

#include <array>

namespace sash {
namespace {

TEST(FormationRule, TurnsEveryUnderscoreAndNamesOneCommand) {
  struct Case {
    std::string_view command, allow, deny;
  } cases[] = {
      {"print", "allow-print", "deny-print"},
      {"download_and_install", "allow-download-and-install", "deny-download-and-install"},
      {"set_visible_on_all_workspaces", "allow-set-visible-on-all-workspaces",
       "deny-set-visible-on-all-workspaces"},
      {"set_as_windows_menu_for_nsapp", "allow-set-as-windows-menu-for-nsapp",
       "deny-set-as-windows-menu-for-nsapp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::array<std::string_view, 1> commands = {c.command};
    // The same list serves as commands and defaults; the default set holds identifiers only and
    // adds no permission.
    auto m = manifest_from_commands(commands, commands);
    // Two permissions: one allow and one deny for the single command.
    ASSERT_EQ(m.permissions.size(), 2u);
    const auto& allow = m.permissions.at(std::string(c.allow));
    const auto& deny = m.permissions.at(std::string(c.deny));
    EXPECT_EQ(allow.identifier, c.allow);
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{std::string(c.command)});
    EXPECT_TRUE(allow.denied_commands.empty());
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{std::string(c.command)});
    EXPECT_TRUE(deny.allowed_commands.empty());
    EXPECT_EQ(allow.scope, Scopes{});
    EXPECT_EQ(deny.scope, Scopes{});
  }
}

TEST(FormationRule, DefaultSetKeepsItsOwnOrderThenTheExtras) {
  const std::array<std::string_view, 3> commands = {"a_b", "c", "d"};
  const std::array<std::string_view, 2> defaults = {"d", "a_b"};
  Permission extra;
  extra.identifier = "allow-extra";
  auto m = manifest_from_commands(commands, defaults, {extra}, {"allow-extra"});
  ASSERT_TRUE(m.default_set);
  EXPECT_EQ(m.default_set->identifier, "default");
  EXPECT_EQ(m.default_set->description, "");
  // The order follows `defaults` ("d" before "a_b"), not `commands`, and the extra comes last.
  EXPECT_EQ(m.default_set->permissions,
            (std::vector<std::string>{"allow-d", "allow-a-b", "allow-extra"}));
  // Seven: an allow and a deny for each of the three commands, plus the extra.
  EXPECT_EQ(m.permissions.size(), 7u);
  EXPECT_TRUE(m.permission_sets.empty());
  EXPECT_FALSE(m.global_scope_schema);
}

// A small table: a sets-only "core" over two modules, and a plug-in whose
// scope comes from a permission without commands.
class Resolution : public ::testing::Test {
 protected:
  static constexpr std::array<std::string_view, 2> k_alpha = {"get", "set_it"};
  static constexpr std::array<std::string_view, 1> k_beta = {"get"};
  static constexpr std::array<std::string_view, 2> k_plug = {"go", "stop"};

  ManifestTable table() const {
    ManifestTable t;
    t.add("core", sets_only_manifest({"core:alpha:default", "core:beta:default"}));
    // first(1) puts only "allow-get" in alpha's default set, so "set_it" is reached only when its
    // permission is named.
    t.add("core:alpha", manifest_from_commands(k_alpha, std::span(k_alpha).first(1)));
    t.add("core:beta", manifest_from_commands(k_beta, k_beta));
    Permission urls;
    urls.identifier = "allow-urls";
    // A scope with no commands: it sets the plug-in scope of "plug" and grants nothing.
    urls.scope.allow = std::vector<nlohmann::json>{{{"url", "https://*"}}};
    Permission scoped_go;
    scoped_go.identifier = "allow-go-scoped";
    scoped_go.allowed_commands = {"go"};
    // Scoped and naming "go", so its deny list becomes a command scope on go's grant rather than a
    // plug-in scope.
    scoped_go.scope.deny = std::vector<nlohmann::json>{"secret"};
    // plug's default set is "allow-go" then "allow-urls", so "plug:default" grants go and sets the
    // plug-in scope.
    t.add("plug", manifest_from_commands(k_plug, std::span(k_plug).first(1), {urls, scoped_go},
                                         {"allow-urls"}));
    return t;
  }

  // Local, for window label "main" only, with no web-view patterns.
  static Capability capability(std::vector<std::string> permissions) {
    Capability c;
    c.identifier = "cap";
    c.windows = {"main"};
    c.permissions = std::move(permissions);
    return c;
  }

  // The allowed keys in map order, which is sorted order.
  static std::vector<std::string> keys(const CommandAuthority& a) {
    std::vector<std::string> out;
    for (const auto& [k, _] : a.allowed()) out.push_back(k);
    return out;
  }
};

TEST_F(Resolution, SetsExpandAcrossManifestsAndScopesGoToThePlugin) {
  // "core:default" expands to alpha's and beta's default sets, "plug:default" adds go and the URL
  // scope, and the last reference repeats beta's get.
  const Capability caps[] = {capability({"core:default", "plug:default", "core:beta:allow-get"})};
  auto a = resolve_capabilities(table(), caps);
  ASSERT_TRUE(a) << a.error();
  // beta's get is named twice and still has one grant.
  EXPECT_EQ(keys(*a),
            (std::vector<std::string>{"plugin:alpha|get", "plugin:beta|get", "plugin:plug|go"}));
  for (const auto& [key, grants] : a->allowed()) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].origin, GrantOrigin::local);
    ASSERT_EQ(grants[0].window_patterns.size(), 1u);
    EXPECT_EQ(grants[0].window_patterns[0].pattern(), "main");
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    // None of these permissions has both commands and a scope, so no grant gets a command scope.
    EXPECT_FALSE(grants[0].scope_key);
  }
  ASSERT_NE(a->plugin_scope_of("plug"), nullptr);
  EXPECT_EQ(a->plugin_scope_of("plug")->allow,
            (std::vector<nlohmann::json>{{{"url", "https://*"}}}));
  EXPECT_TRUE(a->plugin_scope_of("plug")->deny.empty());
  // Only plug has a scope-only permission, so alpha has no plug-in scope.
  EXPECT_EQ(a->plugin_scope_of("alpha"), nullptr);
  EXPECT_TRUE(a->denied().empty());
  EXPECT_TRUE(a->command_scopes().empty());
  EXPECT_FALSE(a->check_app_commands());
  // All four manifests are kept in the result, not only the ones the capability used.
  EXPECT_EQ(a->manifests().size(), 4u);
}

TEST_F(Resolution, ScopeOnlyPermissionGrantsNoCommand) {
  const Capability caps[] = {capability({"plug:allow-urls"})};
  auto a = resolve_capabilities(table(), caps);
  ASSERT_TRUE(a) << a.error();
  // The scope is recorded even though nothing is allowed.
  EXPECT_TRUE(a->allowed().empty());
  ASSERT_NE(a->plugin_scope_of("plug"), nullptr);
  EXPECT_EQ(a->plugin_scope_of("plug")->allow.size(), 1u);
}

TEST_F(Resolution, ScopedCommandPermissionGetsACommandScope) {
  const Capability caps[] = {capability({"plug:allow-go-scoped"})};
  auto a = resolve_capabilities(table(), caps);
  ASSERT_TRUE(a) << a.error();
  const auto& grants = a->allowed().at("plugin:plug|go");
  ASSERT_EQ(grants.size(), 1u);
  ASSERT_TRUE(grants[0].scope_key);
  EXPECT_EQ(a->command_scopes().at(*grants[0].scope_key).deny,
            (std::vector<nlohmann::json>{"secret"}));
  // The scope went to the command, so plug gets no plug-in scope.
  EXPECT_EQ(a->plugin_scope_of("plug"), nullptr);
}

TEST_F(Resolution, DenialOutweighsAGrant) {
  const Capability caps[] = {capability({"core:beta:allow-get", "core:beta:deny-get"})};
  auto a = resolve_capabilities(table(), caps);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->denied().size(), 1u);
  // The same capability allows and denies beta's get, and the call is expected to be refused.
  EXPECT_FALSE(a->resolve_call("plugin:beta|get", "main", "main", OriginKind::local));
}

// The local capability should admit a call when the window label or the web-view label matches,
// and refuse remote callers. Keys are compared with their case. The remote capability should admit
// only URLs that match its pattern, and never local calls.
TEST_F(Resolution, ResolveCallMatchesOriginAndLabels) {
  Capability local = capability({"core:beta:allow-get"});
  local.windows = {"main"};
  local.webviews = {"panel-*"};
  Capability remote = capability({"core:alpha:allow-get"});
  remote.identifier = "remote";
  remote.local = false;
  remote.remote_urls = {"https://game.example/*"};
  const Capability caps[] = {local, remote};
  auto a = resolve_capabilities(table(), caps);
  ASSERT_TRUE(a) << a.error();
  struct Case {
    std::string_view key, window, webview;
    OriginKind origin;
    std::string_view url;
    bool admitted;
  } cases[] = {
      {"plugin:beta|get", "main", "anything", OriginKind::local, "", true},
      {"plugin:beta|get", "other", "panel-1", OriginKind::local, "", true},
      {"plugin:beta|get", "other", "other", OriginKind::local, "", false},
      {"plugin:beta|get", "main", "main", OriginKind::remote, "https://game.example/x", false},
      {"plugin:Beta|get", "main", "main", OriginKind::local, "", false},
      {"plugin:alpha|get", "main", "main", OriginKind::remote, "https://game.example/x", true},
      {"plugin:alpha|get", "main", "main", OriginKind::remote, "https://evil.example/x", false},
      {"plugin:alpha|get", "main", "main", OriginKind::local, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.key << " " << c.window << "/" << c.webview << " " << c.url);
    EXPECT_EQ(a->resolve_call(c.key, c.window, c.webview, c.origin, c.url).has_value(), c.admitted);
  }
}

TEST_F(Resolution, FailsOnInconsistentData) {
  auto cyclic = table();
  // A sets-only manifest whose default set names itself, used for the cycle case.
  cyclic.add("loop", sets_only_manifest({"loop:default"}));
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> windows;
    std::string error;
  } cases[] = {
      {{"nowhere:default"}, {"main"}, "capability cap: unknown permission manifest nowhere"},
      {{"plug:allow-fly"}, {"main"}, "capability cap: unknown permission plug:allow-fly"},
      {{"plug"},
       {"main"},
       "capability cap: invalid permission reference plug: expected MANIFEST:IDENTIFIER"},
      {{"loop:default"}, {"main"}, "capability cap: permission set loop:default contains itself"},
      {{"plug:default"},
       {"main\\"},
       "capability cap: invalid glob pattern main\\: dangling escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto cap = capability(c.permissions);
    cap.windows = c.windows;
    const Capability caps[] = {cap};
    // The table is taken by value, so each case gets its own copy and `cyclic` stays whole for the
    // next case.
    auto a = resolve_capabilities(cyclic, caps);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sash
