#pragma once

// Internal to the WebKitGTK backend: one GtkWindow with its WebKitWebView,
// the bridge script and the command message handler. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "sash/core/backend.h"
#include "sash/core/command.h"
#include "sash/gtk/glib_handles.h"

namespace sash::gtk {

class WebKitGtkBackend;

struct WebKitGtkWindow {
  WebKitGtkBackend* backend = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;        // owned by GTK's list of toplevels; null once destroyed
  WebKitWebView* web_view = nullptr;  // owned by `window`
  GObjectPtr<WebKitUserContentManager> content_manager;
  gulong destroy_handler = 0;

  ~WebKitGtkWindow();
};

// Creates the window and its web view from `config` and starts loading its
// page. Fails when the URL cannot be made into an address.
Result<std::unique_ptr<WebKitGtkWindow>> create_window(WebKitGtkBackend& backend,
                                                       const WindowConfig& config);

// The address a window's `url` setting names: a relative path is a page of
// the application's own origin, an absolute URL is taken as it is.
std::string resolve_window_url(std::string_view url);

// True when `uri` is a page of the application's own origin.
bool is_app_origin(std::string_view uri);

// The observable state of the live window.
WindowState read_window_state(const WebKitGtkWindow& window);

}  // namespace sash::gtk
