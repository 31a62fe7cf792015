#pragma once

// Internal to the WebKitGTK backend: holds a web view's main frame to the
// addresses the backend's rule admits (see navigation_policy.h).

#include <webkit2/webkit2.h>

#include <string>

namespace sash::gtk {

class WebKitGtkBackend;

// Connects the navigation policy to `view`, which owns what it needs from
// then on. `label` names the window in the log. Main thread.
void guard_navigation(WebKitGtkBackend& backend, WebKitWebView* view, std::string label);

}  // namespace sash::gtk
