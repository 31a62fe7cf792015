#include "sash/gtk/webkitgtk_navigation.h"

#include <fmt/format.h>
#include "sash/base/log.h"
#include "sash/gtk/guarded.h"
#include "sash/gtk/navigation_policy.h"
#include "sash/gtk/webkitgtk_backend.h"

namespace sash::gtk {

namespace {

struct ViewGuard {
  WebKitGtkBackend* backend;
  std::string label;
  NavigationGuard guard;
};

// A link counts only when the user clicked it: a script that clicks a link
// in a foreign frame must not start the desktop's browser.
NavigationCause cause_of(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) ==
                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action)
             ? NavigationCause::link_click
             : NavigationCause::other;
}

void act_on(ViewGuard& g, NavigationVerdict verdict, std::string_view uri) {
  if (verdict == NavigationVerdict::load) return;
  log_line("sash", fmt::format("window {}: {} is not shown, it leaves the application's origin",
                               g.label, uri));
  if (verdict == NavigationVerdict::open_outside) g.backend->host().open_link_outside(uri);
}

// WebKit says which frame a navigation is for only when the response
// arrives: the navigation is noted when asked for, and the main frame's
// document is refused before it commits. Other responses are left to the
// next handler (FALSE).
gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, ViewGuard& g) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
      return FALSE;
    const char* uri = webkit_uri_response_get_uri(
        webkit_response_policy_decision_get_response(response_decision));
    std::string target = uri ? uri : "";
    auto verdict = g.guard.main_frame_load(target);
    if (verdict == NavigationVerdict::load) return FALSE;
    webkit_policy_decision_ignore(decision);
    act_on(g, verdict, target);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    act_on(g, NavigationGuard::new_window(cause_of(action)), target);
    return TRUE;
  }
  g.guard.note_navigation(std::move(target), cause_of(action));
  return FALSE;
}

// A decision that failed half-way is refused.
gboolean decide_guarded(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer user_data) noexcept {
  gboolean handled = TRUE;
  if (run_guarded("a navigation decision",
                  [&] { handled = decide(decision, type, *static_cast<ViewGuard*>(user_data)); }))
    return handled;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void guard_navigation(WebKitGtkBackend& backend, WebKitWebView* view, std::string label) {
  auto* g = new ViewGuard{&backend, std::move(label), NavigationGuard(backend.main_frame_rule())};
  // Freed with the view, after its last signal.
  g_object_set_data_full(G_OBJECT(view), "sash-navigation-guard", g,
                         [](gpointer p) { delete static_cast<ViewGuard*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_guarded), g);
}

}  // namespace sash::gtk
