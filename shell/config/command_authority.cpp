#include "shell/config/command_authority.h"

#include <stdexcept>

#include "sash/core/capability.h"
#include "sash/plugins/core/modules.h"
#include "sash/plugins/plugin_commands.h"

namespace quillmarch {

sash::ManifestTable build_permission_manifests() {
  sash::ManifestTable table;
  table.add("core", sash::modules::core_manifest());
  table.add("core:app", sash::modules::app_manifest());
  table.add("core:event", sash::modules::event_manifest());
  table.add("core:image", sash::modules::image_manifest());
  table.add("core:menu", sash::modules::menu_manifest());
  table.add("core:path", sash::modules::path_manifest());
  table.add("core:resources", sash::modules::resources_manifest());
  table.add("core:tray", sash::modules::tray_manifest());
  table.add("core:webview", sash::modules::webview_manifest());
  table.add("core:window", sash::modules::window_manifest());
  table.add("opener", sash::plugins::opener_manifest());
  table.add("process", sash::plugins::process_manifest());
  table.add("updater", sash::plugins::updater_manifest());
  return table;
}

sash::Capability main_window_capability() {
  sash::Capability cap;
  cap.identifier = "main-capability";
  cap.windows = {"main"};
  cap.local = true;
  // The process default set would also allow `exit`; the page only needs
  // to restart after an update.
  cap.permissions = {"core:default", "opener:default", "updater:default", "process:allow-restart"};
  return cap;
}

sash::CommandAuthority build_command_authority() {
  const sash::Capability capabilities[] = {main_window_capability()};
  auto authority = sash::resolve_capabilities(build_permission_manifests(), capabilities);
  // Constant data: a failure is a defect of the build, and ends the context
  // thread, which reports it.
  if (!authority) throw std::runtime_error(authority.error().message());
  return std::move(*authority);
}

}  // namespace quillmarch
