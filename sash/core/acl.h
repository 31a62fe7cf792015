#pragma once

// Permission manifests and the command authority: which plug-in commands a
// page may call, from which window and origin, with which scope entries.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/glob.h"

namespace sash {

// The scope entries of a permission: each list absent or a list of JSON
// values whose meaning belongs to the plug-in (the opener's {"url": PATTERN}).
struct Scopes {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
  friend bool operator==(const Scopes&, const Scopes&) = default;
};

// One permission of a manifest: the bare command names it allows and denies,
// and its scope entries.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  Scopes scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

// A named, ordered list of permissions.
struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of this manifest's permissions or sets, in order; an entry
  // with a colon names one of another manifest ("core:app:default").
  std::vector<std::string> permissions;
};

// One plug-in's or module's permission table.
struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // keyed by identifier, byte order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifests keyed by manifest name, in build order.
struct ManifestTable {
  std::vector<std::pair<std::string, PermissionManifest>> entries;
  // The manifest named `name`, or null. The pointer lives as long as the table
  // is not changed.
  const PermissionManifest* find(std::string_view name) const;
  // Appends `manifest` under `name`; a name already present is replaced in
  // place, so each name occurs once.
  void add(std::string name, PermissionManifest manifest);
  std::size_t size() const { return entries.size(); }
};

enum class GrantOrigin { local, remote };

// One admission of one command key; records nothing of the permission it
// came from.
struct CommandGrant {
  GrantOrigin origin = GrantOrigin::local;
  std::optional<Glob> remote_url;  // with GrantOrigin::remote
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// Scope entries gathered for a plug-in or a command.
struct PluginScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  friend bool operator==(const PluginScope&, const PluginScope&) = default;
};

// Whether a page is served from the application's own origin.
enum class OriginKind { local, remote };

// Command key -> the grants for it, in byte order of the keys.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
// Plug-in name -> the scope of the whole plug-in.
using PluginScopeMap = std::map<std::string, PluginScope, std::less<>>;

// The resolved grants of the application's windows. Built once, immutable;
// safe to read from any thread.
class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(ManifestTable manifests, GrantMap allowed, GrantMap denied,
                   std::map<std::uint64_t, PluginScope> command_scopes,
                   PluginScopeMap plugin_scopes, bool check_app_commands);

  // The grants that admit a call of `key` ("plugin:NAME|COMMAND", compared
  // byte for byte) from the given window, web view and origin: a grant
  // agrees when its origin agrees (local with a local caller; remote with a
  // remote caller whose `page_url` matches) and one of its web-view patterns
  // matches `webview_label` or one of its window patterns `window_label`.
  // Nothing when no grant agrees, or when a denial agrees with the caller.
  std::optional<std::vector<CommandGrant>> resolve_call(std::string_view key,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        OriginKind origin,
                                                        std::string_view page_url = {}) const;

  // The scope entries of the whole plug-in `plugin` (for example "opener"),
  // or null when it has none. Valid for the authority's lifetime.
  const PluginScope* plugin_scope_of(std::string_view plugin) const;

  const ManifestTable& manifests() const { return m_manifests; }
  const GrantMap& allowed() const { return m_allowed; }
  const GrantMap& denied() const { return m_denied; }
  const std::map<std::uint64_t, PluginScope>& command_scopes() const { return m_command_scopes; }
  const PluginScopeMap& plugin_scopes() const { return m_plugin_scopes; }
  bool check_app_commands() const { return m_check_app_commands; }

 private:
  ManifestTable m_manifests;
  GrantMap m_allowed;
  GrantMap m_denied;
  std::map<std::uint64_t, PluginScope> m_command_scopes;
  PluginScopeMap m_plugin_scopes;
  bool m_check_app_commands = false;
};

// The message a refused plug-in command fails with.
std::string not_allowed_by_acl(std::string_view key);

}  // namespace sash
