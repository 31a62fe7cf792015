/*
 * Implements manifest lookups and the authority's check of a single call. resolve_call refuses a
 * key that has no entry in the allowed map. It then refuses the call when any denial grant for the
 * key agrees with the caller, and otherwise returns only the allowed grants that agree. The
 * anonymous matching helper applies the same origin and label test to both maps, so a denial and a
 * grant written alike agree with the same callers.
 */
#include "sash/core/acl.h"

#include <fmt/format.h>

namespace sash {

// Linear scan in build order. The returned pointer goes into `entries`, which is why a later add
// of a new name may invalidate it.
const PermissionManifest* ManifestTable::find(std::string_view name) const {
  for (const auto& [n, m] : entries) {
    if (n == name) return &m;
  }
  return nullptr;
}

// A replaced name keeps the position of its first add, so build order follows first registration.
void ManifestTable::add(std::string name, PermissionManifest manifest) {
  for (auto& [n, m] : entries) {
    if (n == name) {
      m = std::move(manifest);
      return;
    }
  }
  entries.emplace_back(std::move(name), std::move(manifest));
}

CommandAuthority::CommandAuthority(ManifestTable manifests, GrantMap allowed, GrantMap denied,
                                   std::map<std::uint64_t, PluginScope> command_scopes,
                                   PluginScopeMap plugin_scopes, bool check_app_commands)
    : m_manifests(std::move(manifests)),
      m_allowed(std::move(allowed)),
      m_denied(std::move(denied)),
      m_command_scopes(std::move(command_scopes)),
      m_plugin_scopes(std::move(plugin_scopes)),
      m_check_app_commands(check_app_commands) {}

namespace {

std::vector<CommandGrant> matching(const std::vector<CommandGrant>& grants,
                                   std::string_view window_label, std::string_view webview_label,
                                   OriginKind origin, std::string_view page_url) {
  std::vector<CommandGrant> result;
  for (const auto& grant : grants) {
    bool origin_agrees = false;
    // A local grant agrees only with a local caller. A remote grant needs a remote caller, a
    // present remote_url, and a match of page_url, so a remote grant without remote_url never
    // agrees.
    if (grant.origin == GrantOrigin::local) {
      origin_agrees = origin == OriginKind::local;
    } else {
      origin_agrees =
          origin == OriginKind::remote && grant.remote_url && grant.remote_url->matches(page_url);
    }
    if (!origin_agrees) continue;
    bool label_matches = false;
    // A grant with both pattern lists empty never matches. Using `|=` keeps a match from either
    // list, so one matching web-view or window pattern is enough.
    for (const auto& p : grant.webview_patterns) label_matches |= p.matches(webview_label);
    for (const auto& p : grant.window_patterns) label_matches |= p.matches(window_label);
    if (label_matches) result.push_back(grant);
  }
  return result;
}

}  // namespace

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve_call(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    OriginKind origin, std::string_view page_url) const {
  auto it = m_allowed.find(key);
  // Denials alone never admit: a key absent from the allowed map is refused before the denial map
  // is read.
  if (it == m_allowed.end()) return std::nullopt;
  // An explicit denial that applies to the caller outweighs any grant.
  if (auto d = m_denied.find(key);
      d != m_denied.end() &&
      !matching(d->second, window_label, webview_label, origin, page_url).empty()) {
    return std::nullopt;
  }
  auto result = matching(it->second, window_label, webview_label, origin, page_url);
  // The key is listed, but no grant fits this window, web view or origin.
  if (result.empty()) return std::nullopt;
  return result;
}

const PluginScope* CommandAuthority::plugin_scope_of(std::string_view plugin) const {
  auto it = m_plugin_scopes.find(plugin);
  return it == m_plugin_scopes.end() ? nullptr : &it->second;
}

std::string not_allowed_by_acl(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace sash
