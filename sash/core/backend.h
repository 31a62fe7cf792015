#pragma once

// The one interface a platform backend implements. Everything
// platform-specific (windows, web views, the event loop) stays behind it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/command.h"
#include "sash/core/context.h"
#include "sash/core/scheme.h"

namespace sash {

// Makes a call's payload from its wire form, or says why it cannot.
using PayloadReader = std::function<Result<Payload>()>;

// The scheme of the application's own pages.
inline constexpr std::string_view k_app_scheme = "sash";

// What a backend asks of the framework core. Implemented by the core.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const AppContext& context() const = 0;
  // Names of the custom schemes to register with the web view, besides the
  // application's own origin.
  virtual std::vector<std::string> custom_schemes() const = 0;
  // Answers a request of the application's own origin from the embedded
  // files (with the route fallbacks). Any thread; returns at once: the
  // file is decoded on the blocking pool, which calls the responder.
  virtual void serve_app_request(SchemeRequest request, SchemeResponder responder) = 0;
  // Hands a request of a registered custom scheme to its handler. Any thread.
  virtual void serve_scheme_request(std::string_view scheme, SchemeRequest request,
                                    SchemeResponder responder) = 0;
  // A command call from a page, admitted or refused here. Called on the
  // thread that delivers commands (the main thread for a real window).
  virtual void invoke(CommandCall call) = 0;
  // A link the user clicked that the window will not load, since it leads
  // away from the application's origin: a plug-in may open it outside the
  // window by its own rules; otherwise it is dropped. Main thread.
  virtual void open_link_outside(std::string_view url) = 0;
  // As invoke, for a call whose arguments are still in their wire form: the
  // call is admitted or refused by its name and caller alone, and only an
  // admitted call's payload is made, by `read` on this same thread; a read
  // that fails answers the call with its error. So a refused page's
  // arguments cost nothing, however large.
  virtual void invoke_unread(CommandCall call, const PayloadReader& read) = 0;
  // The plug-ins' page scripts, for the top frame after the bridge's page
  // half (sash/core/bridge.h) and before the page's own scripts.
  virtual std::string page_script() const = 0;
  // Called once on the main thread after the configured windows exist:
  // sets up the plug-ins, then runs the setup hook. An error ends start-up.
  virtual Status on_windows_created() = 0;
};

// A window's observable state, for the window queries of the core plug-in.
// Positions and sizes are physical pixels in screen coordinates.
struct WindowState {
  std::string label;
  std::string title;
  int inner_width = 0, inner_height = 0;
  int outer_width = 0, outer_height = 0;
  int inner_x = 0, inner_y = 0;
  int outer_x = 0, outer_y = 0;
  double scale_factor = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false;
  bool decorated = true, resizable = true, maximizable = true, minimizable = true;
  bool closable = true, visible = true, enabled = true, always_on_top = false;
  std::string theme = "light";
};

// A display monitor; physical pixels in screen coordinates.
struct MonitorInfo {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // without panels and docks
  double scale_factor = 1.0;
  bool primary = false;
};

struct ScreenPoint {
  double x = 0, y = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the configured windows, then calls host.on_windows_created() on
  // the calling thread, then runs the event loop there until an exit is
  // requested or the last window closes. Returns the exit code, or the
  // error of a failed start-up.
  virtual Result<int> run(BackendHost& host) = 0;

  // Runs `fn` on the main (event-loop) thread. Any thread may call; work
  // posted after the loop has ended is dropped.
  virtual void post(std::function<void()> fn) = 0;

  // Delivers an event to every page. Failures are ignored.
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;

  // Ends the event loop; run() then returns `code`. Any thread.
  virtual void exit(int code) = 0;

  // The origin under which pages address the custom scheme `scheme`, e.g.
  // "gameassets://localhost". A web view that reaches custom schemes only
  // through an http host would answer that form instead.
  virtual std::string scheme_origin(std::string_view scheme) const = 0;
  // The origin of the application's own pages; pages of it are local.
  std::string app_origin() const { return scheme_origin(k_app_scheme); }

  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;

  // The monitors, the primary one marked. Empty when the backend cannot
  // tell. Main thread.
  virtual std::vector<MonitorInfo> monitors() const { return {}; }
  // The pointer's position on the screen; nothing when the platform does not
  // reveal it. Main thread.
  virtual std::optional<ScreenPoint> cursor_position() const { return std::nullopt; }
  // Maximizes the window `label`, or restores it when maximized. Main thread.
  virtual Status toggle_maximize(std::string_view label) {
    (void)label;
    return fail("toggling maximize is not supported by this backend");
  }
  // Opens the developer tools of the web view `label`, or closes them; fails
  // when they are not enabled for it. Main thread.
  virtual Status toggle_devtools(std::string_view label) {
    (void)label;
    return fail("developer tools are not supported by this backend");
  }
};

}  // namespace sash
