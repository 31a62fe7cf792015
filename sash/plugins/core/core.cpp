/*
 * Builds a manifest that holds no permission of its own; its default set names the nine modules'
 * default sets.
 */
#include "sash/core/capability.h"
#include "sash/plugins/core/modules.h"

namespace sash::modules {

PermissionManifest core_manifest() {
  return sets_only_manifest({"core:path:default", "core:event:default", "core:window:default",
                             "core:webview:default", "core:app:default", "core:image:default",
                             "core:resources:default", "core:menu:default", "core:tray:default"});
}

}  // namespace sash::modules
