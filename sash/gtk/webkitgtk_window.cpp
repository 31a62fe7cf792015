#include "sash/gtk/webkitgtk_window.h"

#include <gdk/gdkkeysyms.h>

#include <limits>

#include <fmt/format.h>
#include "sash/base/log.h"
#include "sash/core/bridge.h"
#include "sash/gtk/download_policy.h"
#include "sash/gtk/guarded.h"
#include "sash/gtk/webkitgtk_backend.h"
#include "sash/gtk/webkitgtk_navigation.h"

namespace sash::gtk {

// ---- addresses (no GTK) ----

std::string resolve_window_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}/{}", k_app_origin, url);
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(k_app_origin)) return false;
  auto rest = uri.substr(k_app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- the command bridge ----

namespace {

struct PendingReply {
  ScriptMessageReplyPtr reply;
  GObjectPtr<JSCContext> context;
};

// The reply goes back as a string: the page half parses it, so the answer's
// keys keep the order the command wrote them in.
void send_reply(PendingReply& pending, const std::string& text) {
  auto value =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_string(pending.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

// As in the scheme code: the last owner may let go on any thread, the
// reply and its context are released on the main thread.
std::shared_ptr<PendingReply> share_reply(const std::shared_ptr<MainThreadQueue>& queue,
                                          PendingReply value) {
  return std::shared_ptr<PendingReply>(
      new PendingReply(std::move(value)), [queue](PendingReply* p) {
        if (queue->on_main_thread()) {
          delete p;
        } else {
          queue->post([p] { delete p; });  // dropped after the loop: left to the exiting process
        }
      });
}

enum class Part { header, whole };

// A posted message's text, or its first line only, sliced in the message's
// own script context so that a long body is not copied; empty for anything
// but a string.
std::string posted_text(JSCValue* value, Part part) {
  if (!jsc_value_is_string(value)) return {};
  GObjectPtr<JSCValue> line;
  if (part == Part::header) {
    auto slice = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(
        jsc_value_get_context(value),
        "(function (s) { var n = s.indexOf('\\n'); return n < 0 ? s : s.slice(0, n); })", -1));
    if (slice && jsc_value_is_function(slice.get())) {
      line = GObjectPtr<JSCValue>::adopt(
          jsc_value_function_call(slice.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
    }
  }
  JSCValue* text = line && jsc_value_is_string(line.get()) ? line.get() : value;
  GCharPtr chars(jsc_value_to_string(text));
  return chars ? std::string(chars.get()) : std::string();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto& win = *static_cast<WebKitGtkWindow*>(user_data);
  auto& backend = *win.backend;
  auto pending = share_reply(
      backend.queue(), PendingReply{ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply)),
                                    GObjectPtr<JSCContext>::retain(jsc_value_get_context(value))});

  // Only a string is a call; the world half never posts anything else. The
  // header line is taken out first: the whole text is copied only for a call
  // that its header admits.
  auto message = bridge::parse_call(posted_text(value, Part::header));
  if (!message) {
    send_reply(*pending, bridge::reply_text({false, message.error().message()}, ""));
    return TRUE;
  }

  CommandCall call;
  call.name = std::move(message->command);
  call.caller.window_label = win.config.label;
  call.caller.webview_label = win.config.label;
  // The frame that sent the call decides, not only the top-level address.
  const char* uri = win.web_view ? webkit_web_view_get_uri(win.web_view) : nullptr;
  call.caller.origin.kind = bridge::is_local_call(*message, uri ? uri : "", is_app_origin)
                                ? OriginKind::local
                                : OriginKind::remote;
  call.caller.origin.url = std::move(message->frame_url);
  auto queue = backend.queue();
  call.responder = CommandResponder(
      call.name, [queue, pending, command = call.name](const CommandResponder::Answer& answer) {
        auto text = bridge::reply_text(answer, command);
        queue->run_or_post([pending, text = std::move(text)] { send_reply(*pending, text); });
      });
  // The arguments are read only once the header has admitted the call.
  backend.host().invoke_unread(std::move(call), [value] {
    auto whole = bridge::parse_call(posted_text(value, Part::whole));
    if (!whole) return Result<Payload>(fail(whole.error()));
    return bridge::read_payload(std::move(*whole));
  });
  return TRUE;  // answered now or later through the responder
}

// WebKit's frames are beneath the handler: no exception may leave. A call
// whose responder exists is answered by it as it goes; otherwise WebKit
// answers undefined when the last reference to the reply is dropped.
gboolean on_script_message_guarded(WebKitUserContentManager* manager, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer user_data) noexcept {
  run_guarded("a command message", [&] { on_script_message(manager, value, reply, user_data); });
  return TRUE;
}

// ---- zoom hotkeys (only when the window asks for them) ----

constexpr double k_zoom_step = 1.1;

void zoom_by(WebKitWebView* view, double factor) {
  double level = webkit_web_view_get_zoom_level(view) * factor;
  webkit_web_view_set_zoom_level(view, std::clamp(level, 0.25, 5.0));
}

gboolean on_zoom_key(GtkWidget*, GdkEventKey* event, gpointer user_data) {
  auto* view = static_cast<WebKitWebView*>(user_data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom_by(view, k_zoom_step);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      zoom_by(view, 1 / k_zoom_step);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean on_zoom_scroll(GtkWidget*, GdkEventScroll* event, gpointer user_data) {
  auto* view = static_cast<WebKitWebView*>(user_data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP)
    dy = -1;
  else if (event->direction == GDK_SCROLL_DOWN)
    dy = 1;
  else if (event->direction == GDK_SCROLL_SMOOTH)
    dy = event->delta_y;
  if (dy == 0) return FALSE;
  zoom_by(view, dy < 0 ? k_zoom_step : 1 / k_zoom_step);
  return TRUE;
}

// ---- window life ----

void on_destroy(GtkWidget*, gpointer user_data) {
  auto* win = static_cast<WebKitGtkWindow*>(user_data);
  // GTK is destroying the widgets; the record must not do it again.
  win->window = nullptr;
  win->web_view = nullptr;
  win->destroy_handler = 0;
  win->backend->on_window_destroyed(win);
}

bool is_debug_build() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

}  // namespace

WebKitGtkWindow::~WebKitGtkWindow() {
  if (content_manager) g_signal_handlers_disconnect_by_data(content_manager.get(), this);
  if (window) {
    if (destroy_handler) g_signal_handler_disconnect(window, destroy_handler);
    gtk_widget_destroy(window);
  }
}

Result<std::unique_ptr<WebKitGtkWindow>> create_window(WebKitGtkBackend& backend,
                                                       const WindowConfig& config) {
  auto win = std::make_unique<WebKitGtkWindow>();
  win->backend = &backend;
  win->config = config;

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(),
                                              config.devtools.value_or(is_debug_build()));
  webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
  if (config.user_agent) webkit_settings_set_user_agent(settings.get(), config.user_agent->c_str());

  win->content_manager =
      GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The handler lives in a script world of its own: no page script and no
  // frame can reach it, only the world half of the bridge, which runs in
  // every frame and stamps each call with the frame it came from.
  std::string handler(k_bridge_handler);
  std::string world(k_bridge_world);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          win->content_manager.get(), handler.c_str(), world.c_str())) {
    return fail(fmt::format("window {}: the command bridge could not be registered", config.label));
  }
  g_signal_connect(win->content_manager.get(),
                   fmt::format("script-message-with-reply-received::{}", handler).c_str(),
                   G_CALLBACK(on_script_message_guarded), win.get());
  auto world_source = bridge::world_script(fmt::format(
      "function (m) {{ return window.webkit.messageHandlers.{}.postMessage(m); }}", handler));
  UserScriptPtr world_script(webkit_user_script_new_for_world(
      world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
  webkit_user_content_manager_add_script(win->content_manager.get(), world_script.get());
  // The page half in every frame too, so a frame's call gets its refusal
  // rather than no answer; the plug-ins' scripts in the top frame only.
  std::string page_half(bridge::page_script());
  UserScriptPtr page_script(
      webkit_user_script_new(page_half.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(win->content_manager.get(), page_script.get());
  std::string plugins = backend.host().page_script();
  if (!plugins.empty()) {
    UserScriptPtr script(
        webkit_user_script_new(plugins.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(win->content_manager.get(), script.get());
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(), "user-content-manager",
      win->content_manager.get(), "settings", settings.get(), nullptr));
  win->web_view = WEBKIT_WEB_VIEW(view);
  // Both policies only ever refuse, so their order does not matter.
  guard_navigation(backend, win->web_view, config.label);
  refuse_download_responses(win->web_view);
  if (config.background_color) {
    GdkRGBA colour{};
    if (gdk_rgba_parse(&colour, config.background_color->c_str())) {
      webkit_web_view_set_background_color(win->web_view, &colour);
    } else {
      log_line("sash", fmt::format("window {}: background colour \"{}\" is not a colour; ignored",
                                   config.label, *config.background_color));
    }
  }

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  win->window = GTK_WIDGET(window);
  gtk_container_add(GTK_CONTAINER(window), view);  // the window now owns the view
  win->destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), win.get());

  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = static_cast<int>(config.min_width.value_or(0));
    geometry.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    constexpr double k_unbounded = std::numeric_limits<short>::max();
    geometry.max_width = static_cast<int>(config.max_width.value_or(k_unbounded));
    geometry.max_height = static_cast<int>(config.max_height.value_or(k_unbounded));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints)
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus && config.focusable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.x && config.y)
    gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);

  const Image& icon = backend.host().context().default_window_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixbuf refers to the constant pixels without copying them; GTK
    // only reads them.
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        const_cast<std::uint8_t*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
  }

  if (config.zoom_hotkeys_enabled) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_zoom_key), view);
    gtk_widget_add_events(view, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_zoom_scroll), view);
  }

  gtk_widget_show(view);
  if (config.visible) gtk_widget_show(GTK_WIDGET(window));
  if (config.visible && config.focus && config.focusable) gtk_window_present(window);

  webkit_web_view_load_uri(win->web_view, resolve_window_url(config.url).c_str());
  return win;
}

WindowState read_window_state(const WebKitGtkWindow& win) {
  WindowState s;
  GtkWindow* window = GTK_WINDOW(win.window);
  s.label = win.config.label;
  if (const char* title = gtk_window_get_title(window)) s.title = title;
  // Sizes and positions in physical pixels, as the window queries report them.
  int scale = gtk_widget_get_scale_factor(win.window);
  s.scale_factor = scale;
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  s.inner_width = s.outer_width = w * scale;
  s.inner_height = s.outer_height = h * scale;
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  s.inner_x = s.outer_x = x * scale;
  s.inner_y = s.outer_y = y * scale;
  if (GdkWindow* gdk = gtk_widget_get_window(win.window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s.outer_x = frame.x * scale;
    s.outer_y = frame.y * scale;
    s.outer_width = frame.width * scale;
    s.outer_height = frame.height * scale;
    int ix = 0, iy = 0;
    gdk_window_get_origin(gdk, &ix, &iy);
    s.inner_x = ix * scale;
    s.inner_y = iy * scale;
    GdkWindowState state = gdk_window_get_state(gdk);
    s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    s.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    s.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
  } else {
    s.always_on_top = win.config.always_on_top;
  }
  s.focused = gtk_window_is_active(window);
  s.decorated = gtk_window_get_decorated(window);
  s.resizable = gtk_window_get_resizable(window);
  s.closable = gtk_window_get_deletable(window);
  s.visible = gtk_widget_get_visible(win.window);
  s.enabled = gtk_widget_get_sensitive(win.window);
  // GTK has no per-window switches for these; the configuration holds.
  s.maximizable = win.config.maximizable;
  s.minimizable = win.config.minimizable;
  if (win.config.theme) {
    s.theme = *win.config.theme;
  } else {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    s.theme = dark ? "dark" : "light";
  }
  return s;
}

}  // namespace sash::gtk
