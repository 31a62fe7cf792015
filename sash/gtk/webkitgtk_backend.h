#pragma once

// The WebKitGTK 4.1 (GTK 3) backend: one GtkWindow with one WebKitWebView per
// configured window, the application's own origin and the custom schemes as
// WebKit URI schemes, and the command bridge as a script message handler
// with reply.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sash/core/backend.h"
#include "sash/gtk/glib_handles.h"
#include "sash/gtk/navigation_policy.h"

namespace sash::gtk {

// Every custom scheme, the application's own included, is addressed as
// "{scheme}://localhost".
inline constexpr std::string_view k_app_origin = "sash://localhost";
// The script message handler through which pages reach the command bridge.
inline constexpr std::string_view k_bridge_handler = "__sash_ipc";
// The script world that alone sees that handler.
inline constexpr std::string_view k_bridge_world = "sash-bridge";

// Work handed to the GTK main thread from any thread. Shared by everything
// that may answer later (responders), so it outlives the backend's loop.
class MainThreadQueue {
 public:
  // Marks the calling thread as the main thread; later posts run there.
  void start();
  // Main thread: drops what is queued and everything posted from now on.
  void stop();
  // Queues `fn` to run on the main thread inside the loop, in posting
  // order. Any thread. After stop() `fn` is destroyed unrun.
  void post(std::function<void()> fn);
  // Runs `fn` at once when called on the main thread, else posts it.
  void run_or_post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

 private:
  static int drain(void* self);
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;  // guarded by m_mutex
  bool m_scheduled = false;                   // guarded by m_mutex
  bool m_stopped = false;                     // guarded by m_mutex
  unsigned m_source = 0;                      // guarded by m_mutex
  std::thread::id m_main_thread;
};

struct WebKitGtkWindow;

class WebKitGtkBackend final : public Backend {
 public:
  // Main frames show only the application's own origin (is_app_origin).
  WebKitGtkBackend();
  // Tests only: main frames show what `main_frame_rule` admits, so that a
  // foreign page can stand in the top frame. It still gets no event and
  // its calls are still remote.
  explicit WebKitGtkBackend(MainFrameRule main_frame_rule);
  ~WebKitGtkBackend() override;

  // Main thread (the thread that calls it becomes the GTK main thread).
  // Fails when GTK cannot open the display, a custom scheme name is not
  // usable, or the host's on_windows_created() fails (its error is returned
  // unchanged).
  Result<int> run(BackendHost& host) override;
  void post(std::function<void()> fn) override;
  // Only to web views whose top frame shows the application's origin.
  void deliver_event(const std::string& event, const std::string& payload_json) override;
  void exit(int code) override;
  std::string scheme_origin(std::string_view scheme) const override;
  // Both answer on the main thread; from another thread they wait for it
  // (empty answers once the loop has ended).
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<ScreenPoint> cursor_position() const override;
  // Fails with "no window {label}" for an unknown label; toggle_devtools
  // also when the window's developer tools are off.
  Status toggle_maximize(std::string_view label) override;
  Status toggle_devtools(std::string_view label) override;

  // Internal, main thread: called by the window code.
  BackendHost& host() const { return *m_host; }
  const std::shared_ptr<MainThreadQueue>& queue() const { return m_queue; }
  WebKitWebContext* web_context() const { return m_web_context.get(); }
  const MainFrameRule& main_frame_rule() const { return m_main_frame_rule; }
  // A window was destroyed (closed by the user or the window manager).
  void on_window_destroyed(WebKitGtkWindow* window);
  // Ends the loop with `code` unless an exit code was already chosen.
  void quit(int code);

 private:
  struct SchemeBinding {
    WebKitGtkBackend* backend;
    std::string scheme;
    bool app_origin;
  };
  static void on_scheme_request(WebKitURISchemeRequest* request, void* binding) noexcept;
  // The body of on_scheme_request; sets `answerable` once a responder
  // stands for the request.
  static void take_scheme_request(WebKitURISchemeRequest* request, void* binding, bool& answerable);
  Status register_schemes();
  WebKitGtkWindow* find_window(std::string_view label) const;
  void teardown();
  template <class T>
  T on_main_and_wait(std::function<T()> fn, T fallback) const;

  BackendHost* m_host = nullptr;  // set by run()
  MainFrameRule m_main_frame_rule;
  std::shared_ptr<MainThreadQueue> m_queue = std::make_shared<MainThreadQueue>();
  GObjectPtr<WebKitWebContext> m_web_context;
  std::vector<std::unique_ptr<SchemeBinding>> m_bindings;   // live as long as the context
  std::vector<std::unique_ptr<WebKitGtkWindow>> m_windows;  // main thread only
  MainLoopPtr m_loop;
  std::optional<int> m_exit_code;  // main thread only
};

}  // namespace sash::gtk
