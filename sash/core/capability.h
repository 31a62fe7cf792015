#pragma once

// Permission manifests derived from command lists, and the resolution of
// capabilities (the rights given to windows) against a manifest table into a
// CommandAuthority. The framework resolves; the application supplies data.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/acl.h"

namespace sash {

// `command` with every '_' turned into '-': the part of a permission
// identifier after "allow-" or "deny-".
std::string permission_suffix(std::string_view command);

// "allow-" / "deny-" followed by permission_suffix(command).
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The manifest of a module or plug-in with the given bare command names: one
// "allow-" permission allowing each command alone and one "deny-" permission
// denying it alone, none with a scope; `extra_permissions` are added beside
// them. The default set (identifier "default", empty description) lists the
// "allow-" permission of each of `default_commands` in that order, then
// `extra_default` (identifiers of extra permissions) in that order. Cannot
// fail; a name the default set refers to but the manifest lacks is reported
// when a capability is resolved against it.
PermissionManifest manifest_from_commands(std::span<const std::string_view> commands,
                                          std::span<const std::string_view> default_commands,
                                          std::vector<Permission> extra_permissions = {},
                                          std::vector<std::string> extra_default = {});

// A manifest of permission sets only: no permission of its own, and a
// default set naming other manifests' sets or permissions by full reference
// ("core:app:default").
PermissionManifest sets_only_manifest(std::vector<std::string> default_references);

// The rights given to windows and web views whose labels match the patterns.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  // Local capabilities apply to the application's own pages; otherwise to
  // remote pages whose URL matches one of `remote_urls` (glob patterns).
  bool local = true;
  std::vector<std::string> remote_urls;
  // References "MANIFEST:IDENTIFIER", the identifier naming a permission or
  // a set of that manifest ("default" is its default set), for example
  // "core:default", "opener:default", "process:allow-restart".
  std::vector<std::string> permissions;
};

// The plug-in whose commands a manifest's permissions name: the manifest name
// without a leading "core:" ("core:app" -> "app", "opener" -> "opener").
std::string plugin_of_manifest(std::string_view manifest_name);

// Resolves `capabilities` against `manifests` (moved into the result): every
// allowed command C of manifest M becomes a grant under the key
// "plugin:" + plugin_of_manifest(M) + "|" + C, one grant per key and
// capability, with the capability's origin and compiled label patterns;
// denied commands fill `denied` the same way. Scope entries of a permission
// that names no command become the scope of its whole plug-in; those of a
// permission that names commands become a command scope referred to by the
// grants' scope key. `check_app_commands` is false: the application's own
// commands stay outside the checks.
// Fails with a message naming the capability on an unknown manifest,
// permission or set, a set that contains itself, or a pattern that does not
// compile.
Result<CommandAuthority> resolve_capabilities(ManifestTable manifests,
                                              std::span<const Capability> capabilities);

}  // namespace sash
