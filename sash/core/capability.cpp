/*
 * Builds permission manifests from command lists and resolves capabilities against a manifest
 * table into a CommandAuthority. For each capability, resolve_capabilities compiles its label and
 * URL patterns into one or more base grants. An Expander then flattens the capability's permission
 * references, following sets across manifests, catching cycles and dropping repeats. Each resolved
 * permission's allowed and denied commands become keyed grants. Scopes of permissions that name no
 * command pile up per plug-in, while scopes of permissions that name commands become numbered
 * command scopes that grants point to by key.
 */
#include "sash/core/capability.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace sash {

std::string permission_suffix(std::string_view command) {
  std::string out(command);
  // Only '_' changes, so "set_it" becomes "set-it", and a name without underscores comes back as
  // it is.
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string allow_permission_id(std::string_view command) {
  return "allow-" + permission_suffix(command);
}

std::string deny_permission_id(std::string_view command) {
  return "deny-" + permission_suffix(command);
}

PermissionManifest manifest_from_commands(std::span<const std::string_view> commands,
                                          std::span<const std::string_view> default_commands,
                                          std::vector<Permission> extra_permissions,
                                          std::vector<std::string> extra_default) {
  PermissionManifest manifest;
  for (auto command : commands) {
    Permission allow;
    allow.identifier = allow_permission_id(command);
    allow.allowed_commands = {std::string(command)};
    Permission deny;
    deny.identifier = deny_permission_id(command);
    deny.denied_commands = {std::string(command)};
    // emplace keeps the first entry when two commands map to one identifier: "a_b" and "a-b" both
    // give "allow-a-b", and only the first is kept.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  for (auto& p : extra_permissions) {
    auto id = p.identifier;
    // The extras go in with insert_or_assign, so an extra whose identifier equals a generated one
    // replaces it.
    manifest.permissions.insert_or_assign(std::move(id), std::move(p));
  }
  PermissionSet set;
  set.identifier = "default";
  // Entries are bare identifiers, looked up in this manifest only when an Expander reaches them;
  // nothing checks here that they exist.
  for (auto command : default_commands) set.permissions.push_back(allow_permission_id(command));
  for (auto& id : extra_default) set.permissions.push_back(std::move(id));
  manifest.default_set = std::move(set);
  return manifest;
}

PermissionManifest sets_only_manifest(std::vector<std::string> default_references) {
  PermissionManifest manifest;
  // The set has an empty description; its references carry colons, so the Expander reads each one
  // as a full reference into another manifest.
  manifest.default_set = PermissionSet{"default", "", std::move(default_references)};
  return manifest;
}

std::string plugin_of_manifest(std::string_view manifest_name) {
  constexpr std::string_view k_core = "core:";
  // Only one leading "core:" is stripped: "core:core:x" becomes "core:x".
  if (manifest_name.starts_with(k_core)) manifest_name.remove_prefix(k_core.size());
  return std::string(manifest_name);
}

namespace {

// A permission found by expansion, with the name of the manifest it came from; the pointer refers
// into the ManifestTable the Expander reads, so it holds only while that table lives unchanged.
struct Resolved {
  std::string manifest;
  const Permission* permission;
};

// Expands permission references into the permissions they name, each once,
// in the order of first mention.
class Expander {
 public:
  explicit Expander(const ManifestTable& table) : m_table(table) {}

  Status expand(std::string_view reference) {
    // The last colon splits the reference: "core:beta:allow-get" gives manifest "core:beta" and
    // identifier "allow-get". A reference with no colon, or with nothing before or after the last
    // one, is refused.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size()) {
      return fail(
          fmt::format("invalid permission reference {}: expected MANIFEST:IDENTIFIER", reference));
    }
    return expand_in(reference.substr(0, colon), reference.substr(colon + 1));
  }

  std::vector<Resolved> take() { return std::move(m_out); }

 private:
  Status expand_in(std::string_view manifest_name, std::string_view id) {
    const PermissionManifest* manifest = m_table.find(manifest_name);
    if (!manifest) return fail(fmt::format("unknown permission manifest {}", manifest_name));
    auto full = fmt::format("{}:{}", manifest_name, id);

    const PermissionSet* set = nullptr;
    // "default" names the default set when the manifest has one; otherwise the identifier is
    // looked up among named sets, then among permissions.
    if (id == "default" && manifest->default_set) {
      set = &*manifest->default_set;
    } else if (auto it = manifest->permission_sets.find(std::string(id));
               it != manifest->permission_sets.end()) {
      set = &it->second;
    }
    if (set) {
      // m_open_sets holds the sets being expanded on the current path, so meeting one again means
      // a cycle: "loop:default" listing itself fails here. A finished set is removed, so a set
      // reached twice by separate paths is expanded twice, and m_seen drops the repeats.
      if (m_open_sets.contains(full))
        return fail(fmt::format("permission set {} contains itself", full));
      m_open_sets.insert(full);
      for (const auto& entry : set->permissions) {
        // An entry with a colon names a set or permission of another manifest.
        Status s =
            entry.find(':') == std::string::npos ? expand_in(manifest_name, entry) : expand(entry);
        // The first failure ends the whole expansion and is returned unchanged.
        if (!s) return s;
      }
      m_open_sets.erase(full);
      return {};
    }
    auto it = manifest->permissions.find(std::string(id));
    if (it == manifest->permissions.end()) return fail(fmt::format("unknown permission {}", full));
    // Repeats are found by full name "manifest:identifier", so a permission reached through a set
    // and also named directly is recorded once, at its first position.
    if (m_seen.insert(full).second) m_out.push_back({std::string(manifest_name), &it->second});
    return {};
  }

  const ManifestTable& m_table;
  // Full names already in m_out.
  std::set<std::string> m_seen;
  // Full names of the sets on the current expansion path.
  std::set<std::string> m_open_sets;
  // Resolved permissions in order of first mention.
  std::vector<Resolved> m_out;
};

// The first pattern that fails to compile fails the whole list with Glob's error.
Result<std::vector<Glob>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const auto& p : patterns) {
    auto g = Glob::compile(p);
    if (!g) return fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// Appends rather than replaces, so the scopes of several permissions add up in mention order; an
// absent allow or deny list adds nothing.
void append_scope(PluginScope& into, const Scopes& scope) {
  if (scope.allow) into.allow.insert(into.allow.end(), scope.allow->begin(), scope.allow->end());
  if (scope.deny) into.deny.insert(into.deny.end(), scope.deny->begin(), scope.deny->end());
}

// A scope whose lists are all absent or empty counts as none.
bool has_entries(const Scopes& scope) {
  return (scope.allow && !scope.allow->empty()) || (scope.deny && !scope.deny->empty());
}

}  // namespace

Result<CommandAuthority> resolve_capabilities(ManifestTable manifests,
                                              std::span<const Capability> capabilities) {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, PluginScope> command_scopes;
  PluginScopeMap plugin_scopes;
  // Command scope keys start at 1 and grow across all capabilities, so grants of separate
  // capabilities never share a command scope.
  std::uint64_t next_scope_key = 1;

  for (const auto& cap : capabilities) {
    // Prefixes every error, giving messages such as "capability cap: unknown permission
    // plug:allow-fly".
    auto failed = [&](const Error& why) {
      return fail(why.with_context(fmt::format("capability {}", cap.identifier)));
    };
    CommandGrant base;
    auto windows = compile_all(cap.windows);
    if (!windows) return failed(windows.error());
    auto webviews = compile_all(cap.webviews);
    if (!webviews) return failed(webviews.error());
    base.window_patterns = std::move(*windows);
    base.webview_patterns = std::move(*webviews);
    std::vector<CommandGrant> bases;
    // A local capability yields one base grant and a remote one yields one per URL pattern. A
    // remote capability with no remote_urls therefore grants nothing, though its references are
    // still checked.
    if (cap.local) {
      base.origin = GrantOrigin::local;
      bases.push_back(base);
    } else {
      for (const auto& url : cap.remote_urls) {
        auto g = Glob::compile(url);
        if (!g) return failed(g.error());
        CommandGrant remote = base;
        remote.origin = GrantOrigin::remote;
        remote.remote_url = std::move(*g);
        bases.push_back(std::move(remote));
      }
    }

    // A new expander for each capability, so repeats are dropped only within a capability; a
    // command named by two capabilities gets a grant from each.
    Expander expander(manifests);
    for (const auto& ref : cap.permissions) {
      if (auto s = expander.expand(ref); !s) return failed(s.error());
    }

    // Per key of this capability: whether it is allowed or denied, and the
    // command scope gathered for it.
    std::map<std::string, std::optional<PluginScope>> allowed_here;
    std::set<std::string> denied_here;
    for (const auto& [manifest_name, permission] : expander.take()) {
      auto plugin = plugin_of_manifest(manifest_name);
      auto key_of = [&](const std::string& command) {
        return fmt::format("plugin:{}|{}", plugin, command);
      };
      bool scoped = has_entries(permission->scope);
      // A scoped permission that names no command feeds its plug-in's scope, which is shared by
      // every capability that reaches it.
      if (scoped && permission->allowed_commands.empty() && permission->denied_commands.empty()) {
        append_scope(plugin_scopes[plugin], permission->scope);
      }
      for (const auto& command : permission->allowed_commands) {
        // operator[] creates the key even for an unscoped permission, leaving nullopt, which means
        // allowed with no command scope. The scopes of several permissions allowing the same
        // command merge into one.
        auto& scope = allowed_here[key_of(command)];
        if (scoped) {
          if (!scope) scope.emplace();
          append_scope(*scope, permission->scope);
        }
      }
      for (const auto& command : permission->denied_commands) denied_here.insert(key_of(command));
    }

    // The map is walked in sorted key order, so scope keys are handed out in that order, not in
    // mention order.
    for (auto& [key, scope] : allowed_here) {
      std::optional<std::uint64_t> scope_key;
      if (scope) {
        scope_key = next_scope_key++;
        command_scopes.emplace(*scope_key, std::move(*scope));
      }
      // Each key gets one grant per base, all with the same scope key.
      for (const auto& b : bases) {
        CommandGrant grant = b;
        grant.scope_key = scope_key;
        allowed[key].push_back(std::move(grant));
      }
    }
    for (const auto& key : denied_here) {
      // Denied grants carry no scope key.
      for (const auto& b : bases) denied[key].push_back(b);
    }
  }
  // The manifests are moved only here, after the last use of the Expander's pointers into them.
  return CommandAuthority(std::move(manifests), std::move(allowed), std::move(denied),
                          std::move(command_scopes), std::move(plugin_scopes),
                          /*check_app_commands=*/false);
}

}  // namespace sash
