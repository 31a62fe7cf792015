/*
 * Collects one new instance of each of the nine built-in module plug-ins into a list. The push
 * order is the order in which they answer.
 */
#include "sash/plugins/core/modules.h"

namespace sash::modules {

std::vector<std::unique_ptr<Plugin>> builtin_modules() {
  std::vector<std::unique_ptr<Plugin>> modules;
  modules.push_back(modules::app_module());
  modules.push_back(modules::event_module());
  modules.push_back(modules::path_module());
  modules.push_back(modules::window_module());
  modules.push_back(modules::webview_module());
  modules.push_back(modules::image_module());
  modules.push_back(modules::menu_module());
  modules.push_back(modules::tray_module());
  modules.push_back(modules::resources_module());
  return modules;
}

}  // namespace sash::modules
