/*
 * Answers the window and webview command modules from a running app's backend: each module is a
 * ModulePlugin built with its full command list and a lambda that hands every call to one
 * dispatcher and passes the result to answer. window_query answers monitor and cursor queries from
 * the backend directly. For the rest it resolves a window label (the call's own or an explicit
 * one) to a WindowState snapshot and reads the answer from it; only the title-bar maximize toggle
 * changes anything. webview_command treats each window's label as its one web view's label and
 * answers from the same window state, and the command lists also feed the permission manifests.
 */
#include <array>

#include <fmt/format.h>
#include "sash/core/capability.h"
#include "sash/plugins/core/module_support.h"
#include "sash/plugins/core/modules.h"

namespace sash::modules {

namespace {

// Every command name the window module registers, passed to ModulePlugin and to the manifest; the
// dispatcher answers only the queries and internal_toggle_maximize among them, and any other name,
// such as the setters, reaches the unsupported failure at the end of window_query.
constexpr std::array<std::string_view, 76> k_commands = {"available_monitors",
                                                         "center",
                                                         "close",
                                                         "create",
                                                         "current_monitor",
                                                         "cursor_position",
                                                         "destroy",
                                                         "get_all_windows",
                                                         "hide",
                                                         "inner_position",
                                                         "inner_size",
                                                         "internal_toggle_maximize",
                                                         "is_always_on_top",
                                                         "is_closable",
                                                         "is_decorated",
                                                         "is_enabled",
                                                         "is_focused",
                                                         "is_fullscreen",
                                                         "is_maximizable",
                                                         "is_maximized",
                                                         "is_minimizable",
                                                         "is_minimized",
                                                         "is_resizable",
                                                         "is_visible",
                                                         "maximize",
                                                         "minimize",
                                                         "monitor_from_point",
                                                         "outer_position",
                                                         "outer_size",
                                                         "primary_monitor",
                                                         "request_user_attention",
                                                         "scale_factor",
                                                         "set_always_on_bottom",
                                                         "set_always_on_top",
                                                         "set_background_color",
                                                         "set_badge_count",
                                                         "set_badge_label",
                                                         "set_closable",
                                                         "set_content_protected",
                                                         "set_cursor_grab",
                                                         "set_cursor_icon",
                                                         "set_cursor_position",
                                                         "set_cursor_visible",
                                                         "set_decorations",
                                                         "set_effects",
                                                         "set_enabled",
                                                         "set_focus",
                                                         "set_focusable",
                                                         "set_fullscreen",
                                                         "set_icon",
                                                         "set_ignore_cursor_events",
                                                         "set_max_size",
                                                         "set_maximizable",
                                                         "set_min_size",
                                                         "set_minimizable",
                                                         "set_overlay_icon",
                                                         "set_position",
                                                         "set_progress_bar",
                                                         "set_resizable",
                                                         "set_shadow",
                                                         "set_simple_fullscreen",
                                                         "set_size",
                                                         "set_size_constraints",
                                                         "set_skip_taskbar",
                                                         "set_theme",
                                                         "set_title",
                                                         "set_title_bar_style",
                                                         "set_visible_on_all_workspaces",
                                                         "show",
                                                         "start_dragging",
                                                         "start_resize_dragging",
                                                         "theme",
                                                         "title",
                                                         "toggle_maximize",
                                                         "unmaximize",
                                                         "unminimize"};

// The subset handed to manifest_from_commands as the default set: the queries and the title-bar
// maximize toggle, with none of the set_ or other state-changing commands.
constexpr std::array<std::string_view, 26> k_default = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "internal_toggle_maximize"};

// Every webview command name registered; webview_command answers only get_all_webviews,
// webview_position, webview_size and internal_toggle_devtools, and fails every other name as
// unsupported.
constexpr std::array<std::string_view, 18> k_webview_commands = {"clear_all_browsing_data",
                                                                 "create_webview",
                                                                 "create_webview_window",
                                                                 "get_all_webviews",
                                                                 "internal_toggle_devtools",
                                                                 "print",
                                                                 "reparent",
                                                                 "set_webview_auto_resize",
                                                                 "set_webview_background_color",
                                                                 "set_webview_focus",
                                                                 "set_webview_position",
                                                                 "set_webview_size",
                                                                 "set_webview_zoom",
                                                                 "webview_close",
                                                                 "webview_hide",
                                                                 "webview_position",
                                                                 "webview_show",
                                                                 "webview_size"};

// The default set for the webview manifest, which is the same four commands that webview_command
// can answer.
constexpr std::array<std::string_view, 4> k_webview_default = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};

// JSON shapes shared by monitor, window and webview answers: sizes as width/height, positions as
// x/y.
nlohmann::json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// Nests the monitor's work area as its own position and size object; the camelCase keys (workArea,
// scaleFactor) are the names the page receives.
nlohmann::json monitor_json(const MonitorInfo& m) {
  return {{"name", m.name},
          {"size", size_json(m.width, m.height)},
          {"position", position_json(m.x, m.y)},
          {"workArea",
           {{"position", position_json(m.work_x, m.work_y)},
            {"size", size_json(m.work_width, m.work_height)}}},
          {"scaleFactor", m.scale_factor}};
}

// Half-open test: the left and top edges belong to the monitor and the right and bottom edges do
// not, so two side-by-side monitors never both claim a point. Example: for a monitor at x 0 with
// width 1920, x 1919.5 is inside and x 1920 is not.
bool contains(const MonitorInfo& m, double x, double y) {
  return x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height;
}

// Returns the first monitor, in backend order, that contains the point, or JSON null when the
// point lies on no monitor, such as in a gap between screens.
nlohmann::json monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    if (contains(m, x, y)) return monitor_json(m);
  }
  return nullptr;
}

// The label a call names, else the caller's own window or web view.
Result<std::string> label_arg(const CommandCall& call, std::string_view command,
                              const std::string& own) {
  auto label = Args(call, command).optional_string("label");
  // An error from reading the label argument is passed on rather than falling back to the caller's
  // own label.
  if (!label) return fail(label.error());
  return label->value_or(own);
}

// Takes a snapshot of the labelled window from the backend; an empty answer becomes a "window not
// found" failure naming the label.
Result<WindowState> state_of(const RunningApp& app, const std::string& label) {
  auto state = app.backend().window_state(label);
  if (!state) return fail(fmt::format("window not found: {}", label));
  return *state;
}

// Global queries come first because they need no window. Everything after the label lookup needs
// an existing window, so an unknown label fails all of those commands before the command name is
// even matched.
Result<nlohmann::json> window_query(const RunningApp& app, std::string_view command,
                                    const CommandCall& call) {
  auto& backend = app.backend();
  // The labels of all windows, as a JSON array of strings.
  if (command == "get_all_windows") return nlohmann::json(backend.window_labels());
  if (command == "available_monitors") {
    auto list = nlohmann::json::array();
    for (const auto& m : backend.monitors()) list.push_back(monitor_json(m));
    return list;
  }
  // The first monitor flagged primary, or null when the backend flags none.
  if (command == "primary_monitor") {
    for (const auto& m : backend.monitors()) {
      if (m.primary) return monitor_json(m);
    }
    return nullptr;
  }
  // Both x and y are required numbers; a missing or unreadable one fails before any monitor is
  // checked.
  if (command == "monitor_from_point") {
    Args args(call, command);
    auto x = args.number("x");
    if (!x) return fail(x.error());
    auto y = args.number("y");
    if (!y) return fail(y.error());
    return monitor_at(backend.monitors(), *x, *y);
  }
  if (command == "cursor_position") {
    // When the backend gives no position, the answer is a failure rather than null.
    auto p = backend.cursor_position();
    if (!p) return fail("the cursor position is not available on this display");
    return nlohmann::json{{"x", p->x}, {"y", p->y}};
  }

  // Window queries default to the window the calling page belongs to.
  auto label = label_arg(call, command, call.caller.window_label);
  if (!label) return fail(label.error());
  auto s = state_of(app, *label);
  if (!s) return fail(s.error());
  if (command == "title") return nlohmann::json(s->title);
  if (command == "inner_size") return size_json(s->inner_width, s->inner_height);
  if (command == "outer_size") return size_json(s->outer_width, s->outer_height);
  if (command == "inner_position") return position_json(s->inner_x, s->inner_y);
  if (command == "outer_position") return position_json(s->outer_x, s->outer_y);
  if (command == "scale_factor") return nlohmann::json(s->scale_factor);
  // An empty theme string is reported as null.
  if (command == "theme")
    return s->theme.empty() ? nlohmann::json(nullptr) : nlohmann::json(s->theme);
  // Example: outer_x 100 and outer_width 801 give a centre x of 500.5; dividing by 2.0 keeps the
  // half pixel, so the test point is the window's true centre.
  if (command == "current_monitor") {
    // The monitor that holds the window's centre.
    return monitor_at(backend.monitors(), s->outer_x + s->outer_width / 2.0,
                      s->outer_y + s->outer_height / 2.0);
  }
  if (command == "internal_toggle_maximize") {
    // The title-bar double click: only where the user could maximize anyway.
    if (!s->resizable || !s->maximizable) return nullptr;
    auto toggled = backend.toggle_maximize(*label);
    if (!toggled) return fail(toggled.error());
    return nullptr;
  }
  // Each boolean query maps to one WindowState field; the table is matched by name in order, and
  // the first equal name gives the answer.
  const std::pair<std::string_view, bool> flags[] = {{"is_always_on_top", s->always_on_top},
                                                     {"is_closable", s->closable},
                                                     {"is_decorated", s->decorated},
                                                     {"is_enabled", s->enabled},
                                                     {"is_focused", s->focused},
                                                     {"is_fullscreen", s->fullscreen},
                                                     {"is_maximizable", s->maximizable},
                                                     {"is_maximized", s->maximized},
                                                     {"is_minimizable", s->minimizable},
                                                     {"is_minimized", s->minimized},
                                                     {"is_resizable", s->resizable},
                                                     {"is_visible", s->visible}};
  for (const auto& [name, value] : flags) {
    if (command == name) return nlohmann::json(value);
  }
  // Reached by every window command not answered above, including all setters and show, hide and
  // close.
  return fail(unsupported("window", command, "pages may query their window, not change it"));
}

// Serves the webview module on the rule that each window holds exactly one web view sharing its
// label, so web view data comes from the window state.
Result<nlohmann::json> webview_command(const RunningApp& app, std::string_view command,
                                       const CommandCall& call) {
  auto& backend = app.backend();
  if (command == "get_all_webviews") {
    auto list = nlohmann::json::array();
    // Each window is listed as a web view whose label and window label are both the window's own
    // label.
    for (const auto& label : backend.window_labels()) {
      list.push_back({{"label", label}, {"windowLabel", label}});
    }
    return list;
  }
  // Only these three commands take a label; every other name fails here before a label is read.
  if (command != "webview_position" && command != "webview_size" &&
      command != "internal_toggle_devtools") {
    return fail(unsupported("webview", command, "each window has its one fixed web view"));
  }
  // Defaults to the caller's own web view label, which is then looked up as a window label.
  auto label = label_arg(call, command, call.caller.webview_label);
  if (!label) return fail(label.error());
  // The web view fills its window's content area and carries its label.
  auto s = state_of(app, *label);
  // The lookup failure is reworded so the page sees "webview not found" rather than the window
  // message.
  if (!s) return fail(fmt::format("webview not found: {}", *label));
  // Position and size are the window's inner (content-area) values.
  if (command == "webview_position") return position_json(s->inner_x, s->inner_y);
  if (command == "webview_size") return size_json(s->inner_width, s->inner_height);
  // Only internal_toggle_devtools reaches this point, since the guard above admits just three
  // commands and the other two have already returned.
  auto toggled = backend.toggle_devtools(*label);
  if (!toggled) return fail(toggled.error());
  return nullptr;
}

}  // namespace

// Spans over the static arrays, valid for the program's whole run.
std::span<const std::string_view> window_commands() { return k_commands; }
std::span<const std::string_view> webview_commands() { return k_webview_commands; }

// Builds each manifest from the full command list and its default subset.
PermissionManifest window_manifest() { return manifest_from_commands(k_commands, k_default); }
PermissionManifest webview_manifest() {
  return manifest_from_commands(k_webview_commands, k_webview_default);
}

// Every window command is answered by window_query, and its Result is handed to answer whether it
// succeeded or failed.
std::unique_ptr<Plugin> window_module() {
  return std::make_unique<ModulePlugin>(
      "window", k_commands, [](const RunningApp& app, std::string_view command, CommandCall& call) {
        answer(call, window_query(app, command, call));
      });
}

// The webview module follows the same pattern through webview_command.
std::unique_ptr<Plugin> webview_module() {
  return std::make_unique<ModulePlugin>(
      "webview", k_webview_commands,
      [](const RunningApp& app, std::string_view command, CommandCall& call) {
        answer(call, webview_command(app, command, call));
      });
}

}  // namespace sash::modules
