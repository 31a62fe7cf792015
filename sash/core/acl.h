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

#include "sash/core/glob.h"
#include "sash/core/result.h"

namespace sash {

struct Scopes {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
  friend bool operator==(const Scopes&, const Scopes&) = default;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  Scopes scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // in order; may name "manifest:set" of another manifest
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // keyed by identifier, byte order
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifests keyed by manifest name, in build order.
struct ManifestTable {
  std::vector<std::pair<std::string, PermissionManifest>> entries;
  const PermissionManifest* find(std::string_view name) const;
  std::size_t size() const { return entries.size(); }
};

enum class GrantOrigin { local, remote };

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::local;
  std::optional<Glob> remote_url;  // with GrantOrigin::remote
  std::vector<Glob> window_patterns;
  std::vector<Glob> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

struct PluginScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Whether a page is served from the application's own origin.
enum class OriginKind { local, remote };

// The resolved grants of the application's windows. Built once, immutable.
class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(ManifestTable manifests, std::map<std::string, std::vector<CommandGrant>> allowed,
                   std::map<std::string, std::vector<CommandGrant>> denied,
                   std::map<std::uint64_t, PluginScope> command_scopes,
                   std::map<std::string, PluginScope> plugin_scopes, bool check_app_commands);

  // The grants that admit a call of `key` ("plugin:NAME|COMMAND") from the
  // given window, web view and origin; nothing when none does.
  std::optional<std::vector<CommandGrant>> resolve_call(std::string_view key,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        OriginKind origin,
                                                        std::string_view page_url = {}) const;

  const PluginScope* plugin_scope_of(std::string_view plugin) const;

  const ManifestTable& manifests() const { return m_manifests; }
  const std::map<std::string, std::vector<CommandGrant>>& allowed() const { return m_allowed; }
  const std::map<std::string, std::vector<CommandGrant>>& denied() const { return m_denied; }
  const std::map<std::uint64_t, PluginScope>& command_scopes() const { return m_command_scopes; }
  const std::map<std::string, PluginScope>& plugin_scopes() const { return m_plugin_scopes; }
  bool check_app_commands() const { return m_check_app_commands; }

 private:
  ManifestTable m_manifests;
  std::map<std::string, std::vector<CommandGrant>> m_allowed;
  std::map<std::string, std::vector<CommandGrant>> m_denied;
  std::map<std::uint64_t, PluginScope> m_command_scopes;
  std::map<std::string, PluginScope> m_plugin_scopes;
  bool m_check_app_commands = false;
};

// The message a refused plug-in command fails with.
std::string not_allowed_by_acl(std::string_view key);

}  // namespace sash
