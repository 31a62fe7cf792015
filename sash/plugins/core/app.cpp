/*
 * Answers the commands of the app module: identity values read from the running app's context, an
 * argument check for listener registration, and a rejection for the remaining listed commands.
 * k_commands feeds ModulePlugin's dispatch and, with k_default, the permission manifest. body runs
 * only for names in k_commands, and each of its branches, or the final reject, answers the call
 * once.
 */
#include <array>

#include "sash/core/capability.h"
#include "sash/plugins/core/event_names.h"
#include "sash/plugins/core/module_support.h"
#include "sash/plugins/core/modules.h"

namespace sash::modules {

namespace {

// Kept in byte order because ModulePlugin::invoke finds names by binary search. Listed names
// without a branch in body, such as app_hide or set_app_theme, reach the final rejection.
constexpr std::array<std::string_view, 14> k_commands = {"app_hide",
                                                         "app_show",
                                                         "bundle_type",
                                                         "default_window_icon",
                                                         "fetch_data_store_identifiers",
                                                         "identifier",
                                                         "name",
                                                         "register_listener",
                                                         "remove_data_store",
                                                         "remove_listener",
                                                         "sash_version",
                                                         "set_app_theme",
                                                         "set_dock_visibility",
                                                         "version"};

// The commands that the manifest's default set covers; the other listed commands are not in it.
constexpr std::array<std::string_view, 7> k_default = {
    "version",           "name",           "sash_version", "identifier", "bundle_type",
    "register_listener", "remove_listener"};

// Checks the event name first, then the handler, and returns the first error. On success the
// answer is null and nothing is recorded on this side. For example, "a b" fails on its space
// before the handler is read.
Result<nlohmann::json> listener_change(const CommandCall& call, std::string_view command) {
  Args args(call, command);
  auto event = args.string("event");
  if (!event) return fail(event.error());
  if (auto s = check_event_name(*event); !s) return fail(s.error());
  auto handler = args.unsigned_integer("handler");
  if (!handler) return fail(handler.error());
  return nullptr;
}

// Picks the answer by exact command name, and every branch returns right after answering.
void body(const RunningApp& app, std::string_view command, CommandCall& call) {
  const auto& ctx = app.context();
  if (command == "version")
    return answer(call, nlohmann::json(ctx.package_info.version.to_string()));
  if (command == "name") return answer(call, nlohmann::json(ctx.package_info.name));
  if (command == "identifier") return answer(call, nlohmann::json(ctx.config.identifier));
  if (command == "sash_version") return answer(call, nlohmann::json(std::string(k_sash_version)));
  // Installed by hand or by the system's package manager: no bundle format
  // that the program could name.
  if (command == "bundle_type") return answer(call, nullptr);
  // The page keeps the listener itself; the call checks it and lets the ACL
  // decide whether the page may listen at all.
  if (command == "register_listener" || command == "remove_listener") {
    return answer(call, listener_change(call, command));
  }
  call.responder.reject(
      unsupported("app", command, "this platform has no such application operation"));
}

}  // namespace

std::span<const std::string_view> app_commands() { return k_commands; }

PermissionManifest app_manifest() { return manifest_from_commands(k_commands, k_default); }

std::unique_ptr<Plugin> app_module() {
  return std::make_unique<ModulePlugin>("app", k_commands, body);
}

}  // namespace sash::modules
