#pragma once

#include "sash/core/acl.h"
#include "sash/core/capability.h"

namespace quillmarch {

// The 13 permission manifests, in build order: core, core:app, core:event,
// core:image, core:menu, core:path, core:resources, core:tray, core:webview,
// core:window, opener, process, updater. Cannot fail.
sash::ManifestTable build_permission_manifests();

// The rights of window "main": the core, opener and updater default sets and
// the process plug-in's restart, for the application's own pages.
sash::Capability main_window_capability();

// The resolved grants of window "main", from its capability against the
// manifests, which the authority then carries. Throws std::runtime_error
// (ending the context thread) only if the built-in data is inconsistent.
sash::CommandAuthority build_command_authority();

}  // namespace quillmarch
