#pragma once

// The in-process backend: the same application, bridge and schemes with no
// display. A thread of its own stands in for the main thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sash/core/app.h"

namespace sash::testing {

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

class TestBackend final : public Backend {
 public:
  Result<int> run(BackendHost& host) override;
  void post(std::function<void()> fn) override;
  void deliver_event(const std::string& event, const std::string& payload_json) override;
  void exit(int code) override;
  // Addresses custom schemes as the WebKitGTK backend does.
  std::string scheme_origin(std::string_view scheme) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<ScreenPoint> cursor_position() const override;
  Status toggle_maximize(std::string_view label) override;
  Status toggle_devtools(std::string_view label) override;

  // Test side. All thread-safe.
  // The display the windows are on: one 1920 x 1080 primary monitor
  // "TEST-1" at the origin until set; the cursor at the origin.
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor_position(std::optional<ScreenPoint> point);
  // Changes the state of an existing window; false when there is none.
  bool update_window(std::string_view label, const std::function<void(WindowState&)>& change);
  bool devtools_open(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  // Waits until `pred` holds for the events so far; false on time-out.
  bool wait_for_events(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  BackendHost* host() const { return m_host; }
  bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;           // guarded by m_mutex
  std::optional<int> m_exit_code;                      // guarded by m_mutex
  std::vector<EmittedEvent> m_events;                  // guarded by m_mutex
  std::vector<WindowState> m_windows;                  // guarded by m_mutex; filled by run()
  std::vector<MonitorInfo> m_monitors;                 // guarded by m_mutex
  std::optional<ScreenPoint> m_cursor{ScreenPoint{}};  // guarded by m_mutex
  std::vector<std::string> m_devtools_open;            // guarded by m_mutex
  BackendHost* m_host = nullptr;
  friend class TestApp;
  std::function<void(std::optional<std::string>)> m_on_started;
  std::thread::id m_main_thread;
};

// Runs an application on a TestBackend and lets a test act as its pages.
class TestApp {
 public:
  struct Answer {
    bool ok = false;
    std::string text;  // JSON text when ok, the error string otherwise
  };

  // Starts the application and waits until its setup has run (or failed).
  static std::unique_ptr<TestApp> start(Builder builder, AppContext context,
                                        Runtime::Options runtime = {});
  ~TestApp();

  // The error that ended start-up, if it failed.
  std::optional<std::string> startup_error() const;

  // Calls a command as a page of `caller` would; the answer arrives later.
  std::future<Answer> invoke_async(std::string name, Payload payload, Caller caller = {});
  Answer invoke(std::string name, Payload payload = nlohmann::json::object(), Caller caller = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // A request of `scheme`; the empty scheme is the application's own origin.
  std::future<SchemeResponse> request_async(std::string scheme, SchemeRequest request);
  SchemeResponse request(std::string scheme, SchemeRequest request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs `fn` on the application's main thread and waits for it.
  void run_on_main(std::function<void()> fn);

  RunningApp handle() const;
  TestBackend& backend() const { return *m_backend; }
  // Ends the application with `code` and waits; returns run()'s result.
  Result<int> stop(int code = 0);
  // Waits for the application to end by itself.
  std::optional<Result<int>> wait_exit(std::chrono::milliseconds timeout);

 private:
  TestApp() = default;
  std::shared_ptr<TestBackend> m_backend;  // shared with the running application
  std::thread m_thread;
  std::promise<Result<int>> m_result_promise;
  std::shared_future<Result<int>> m_result;
  std::promise<std::optional<std::string>> m_started;
  std::optional<std::string> m_startup_error;
  bool m_stopped = false;
};

}  // namespace sash::testing
