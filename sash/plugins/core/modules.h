#pragma once

// The framework's built-in modules (app, event, path, window, webview, image,
// menu, tray, resources): the plug-ins that answer "plugin:NAME|COMMAND" for
// them, and the permission manifests derived from their command lists.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sash/core/acl.h"
#include "sash/core/app.h"

namespace sash::modules {

// The nine modules every application gets, in the order they answer; give
// them to Builder::modules.
std::vector<std::unique_ptr<Plugin>> builtin_modules();

// Command lists, bare names in byte order; each module dispatches on its list.
std::span<const std::string_view> app_commands();
std::span<const std::string_view> event_commands();
std::span<const std::string_view> image_commands();
std::span<const std::string_view> menu_commands();
std::span<const std::string_view> path_commands();
std::span<const std::string_view> resources_commands();
std::span<const std::string_view> tray_commands();
std::span<const std::string_view> webview_commands();
std::span<const std::string_view> window_commands();

// Manifests by the formation rule, each with its default set. `core_manifest`
// holds no permission: its default set names the nine modules' default sets.
PermissionManifest core_manifest();
PermissionManifest app_manifest();
PermissionManifest event_manifest();
PermissionManifest image_manifest();
PermissionManifest menu_manifest();
PermissionManifest path_manifest();
PermissionManifest resources_manifest();
PermissionManifest tray_manifest();
PermissionManifest webview_manifest();
PermissionManifest window_manifest();

// The module plug-ins, one new instance each.
//
// app: `version` (the package version text), `name`, `identifier`,
// `sash_version`, `bundle_type` (null: on Linux the program is not installed
// through a bundle format that it could know of), `register_listener` and
// `remove_listener` ({event, handler}: the page registers handler for an
// event; same effect as event `listen`). The other app commands fail with an
// "is not supported" text.
std::unique_ptr<Plugin> app_module();
// event: `listen` {event, handler} -> a new event id; `unlisten` {event,
// eventId} -> null; `emit` {event, payload?} to every page and native
// listener; `emit_to` {target, event, payload?} to the pages of the window
// or web view `target` names (a label, or {kind, label}); nothing is
// delivered for a label no window or web view has. Event names are
// non-empty and made of letters, digits, '-', '/', ':' and '_'. The page
// keeps its listeners (see sash/core/bridge.h).
std::unique_ptr<Plugin> event_module();
// path: basename, dirname, extname, is_absolute, join, normalize, resolve,
// resolve_directory. Purely lexical except `resolve` (the current
// directory) and `resolve_directory` (the environment, see path.cpp).
std::unique_ptr<Plugin> path_module();
// window: the queries on a window (the `label` argument, else the calling
// window) from Backend::window_state and the backend's monitors and cursor,
// and `internal_toggle_maximize`. Other window commands fail with an "is not
// supported" text.
std::unique_ptr<Plugin> window_module();
// webview: get_all_webviews, webview_position, webview_size,
// internal_toggle_devtools. Every window shows one web view with the
// window's label, filling its content area.
std::unique_ptr<Plugin> webview_module();
// image, menu, tray, resources: the program has no image, menu or tray
// resources; each of their commands fails with a text that says so.
std::unique_ptr<Plugin> image_module();
std::unique_ptr<Plugin> menu_module();
std::unique_ptr<Plugin> tray_module();
std::unique_ptr<Plugin> resources_module();

}  // namespace sash::modules
