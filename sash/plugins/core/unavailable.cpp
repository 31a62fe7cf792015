// The image, menu, tray and resources modules. The program declares no menu
// and no tray icon and keeps no image resources, so their commands answer a
// clear error instead of acting on resources that cannot exist.

#include <array>

#include "sash/core/capability.h"
#include "sash/plugins/core/module_support.h"
#include "sash/plugins/core/modules.h"

namespace sash::modules {

namespace {

// The five image command names; image_module registers them so each is recognized and then
// refused.
constexpr std::array<std::string_view, 5> k_image_commands = {"from_bytes", "from_path", "new",
                                                              "rgba", "size"};
// The same five image names in another order, given to manifest_from_commands as the second list.
constexpr std::array<std::string_view, 5> k_image_default = {"new", "from_bytes", "from_path",
                                                             "rgba", "size"};

// The twenty-two menu command names registered by menu_module; every one of them receives the same
// refusal.
constexpr std::array<std::string_view, 22> k_menu_commands = {"append",
                                                              "create_default",
                                                              "get",
                                                              "insert",
                                                              "is_checked",
                                                              "is_enabled",
                                                              "items",
                                                              "new",
                                                              "popup",
                                                              "prepend",
                                                              "remove",
                                                              "remove_at",
                                                              "set_accelerator",
                                                              "set_as_app_menu",
                                                              "set_as_help_menu_for_nsapp",
                                                              "set_as_window_menu",
                                                              "set_as_windows_menu_for_nsapp",
                                                              "set_checked",
                                                              "set_enabled",
                                                              "set_icon",
                                                              "set_text",
                                                              "text"};
// The same twenty-two menu names reordered, used only as the second list for menu_manifest.
constexpr std::array<std::string_view, 22> k_menu_default = {"new",
                                                             "append",
                                                             "prepend",
                                                             "insert",
                                                             "remove",
                                                             "remove_at",
                                                             "items",
                                                             "get",
                                                             "popup",
                                                             "create_default",
                                                             "set_as_app_menu",
                                                             "set_as_window_menu",
                                                             "text",
                                                             "set_text",
                                                             "is_enabled",
                                                             "set_enabled",
                                                             "set_accelerator",
                                                             "set_as_windows_menu_for_nsapp",
                                                             "set_as_help_menu_for_nsapp",
                                                             "is_checked",
                                                             "set_checked",
                                                             "set_icon"};

// The resources module's only command; resources_manifest passes this one array as both of its
// lists.
constexpr std::array<std::string_view, 1> k_resources_commands = {"close"};

// The eleven tray command names registered by tray_module, each refused like the menu and image
// commands.
constexpr std::array<std::string_view, 11> k_tray_commands = {"get_by_id",
                                                              "new",
                                                              "remove_by_id",
                                                              "set_icon",
                                                              "set_icon_as_template",
                                                              "set_menu",
                                                              "set_show_menu_on_left_click",
                                                              "set_temp_dir_path",
                                                              "set_title",
                                                              "set_tooltip",
                                                              "set_visible"};
// The same eleven tray names in another order, serving as the second list for tray_manifest.
constexpr std::array<std::string_view, 11> k_tray_default = {"new",
                                                             "get_by_id",
                                                             "remove_by_id",
                                                             "set_icon",
                                                             "set_menu",
                                                             "set_tooltip",
                                                             "set_title",
                                                             "set_visible",
                                                             "set_temp_dir_path",
                                                             "set_icon_as_template",
                                                             "set_show_menu_on_left_click"};

// One reason text shared by the refusals of all four modules, so the page sees a consistent
// explanation.
constexpr std::string_view k_why = "this program has no menu, tray or image resources";

// Builds a module that accepts the given command names but rejects each call without reading its
// arguments; the app is ignored. The lambda captures name by value, keeping its own copy after the
// caller's temporary string is gone.
std::unique_ptr<Plugin> refusing_module(const std::string& name,
                                        std::span<const std::string_view> commands) {
  return std::make_unique<ModulePlugin>(
      name, commands, [name](const RunningApp&, std::string_view command, CommandCall& call) {
        // The rejection carries the module name, the command and k_why, so the page learns which
        // call was refused and why; no call ever reaches a success answer.
        call.responder.reject(unsupported(name, command, k_why));
      });
}

}  // namespace

// Spans over constexpr arrays with static storage, so the returned views stay valid for the whole
// life of the program.
std::span<const std::string_view> image_commands() { return k_image_commands; }
std::span<const std::string_view> menu_commands() { return k_menu_commands; }
std::span<const std::string_view> resources_commands() { return k_resources_commands; }
std::span<const std::string_view> tray_commands() { return k_tray_commands; }

// Each manifest pairs a module's command list with its reordered second list.
PermissionManifest image_manifest() {
  return manifest_from_commands(k_image_commands, k_image_default);
}
PermissionManifest menu_manifest() {
  return manifest_from_commands(k_menu_commands, k_menu_default);
}
PermissionManifest resources_manifest() {
  // With a single command, the resources list serves as its own second list.
  return manifest_from_commands(k_resources_commands, k_resources_commands);
}
PermissionManifest tray_manifest() {
  return manifest_from_commands(k_tray_commands, k_tray_default);
}

// Each factory call creates a fresh refusing module; the name given here is also the one
// unsupported reports in every rejection.
std::unique_ptr<Plugin> image_module() { return refusing_module("image", k_image_commands); }
std::unique_ptr<Plugin> menu_module() { return refusing_module("menu", k_menu_commands); }
std::unique_ptr<Plugin> tray_module() { return refusing_module("tray", k_tray_commands); }
// Same construction for the resources module, whose only registered command is close.
std::unique_ptr<Plugin> resources_module() {
  return refusing_module("resources", k_resources_commands);
}

}  // namespace sash::modules
