/*
 * TestBackend stands in for a display. run() turns window configs into WindowState records,
 * reports start-up, then runs posted functions on its own thread until exit is requested. One
 * mutex and condition variable guard the queue, events, windows, monitors and cursor. TestApp runs
 * the application on that thread through a Forwarder sharing the backend, and blocks in start
 * until start-up is reported. It then posts command calls, scheme requests and arbitrary functions
 * onto the loop, turning each responder callback into a future; stop and wait_exit join the thread
 * and read the shared result.
 */
#include "sash/testing/test_backend.h"

#include <algorithm>

#include <fmt/format.h>
#include "sash/core/app_core.h"
#include "sash/plugins/core/modules.h"

namespace sash::testing {

std::string TestBackend::scheme_origin(std::string_view scheme) const {
  return fmt::format("{}://localhost", scheme);
}

Result<int> TestBackend::run(BackendHost& host) {
  // m_host and m_main_thread are set before start-up is reported, so TestApp::host() is valid once
  // start returns.
  m_host = &host;
  m_main_thread = std::this_thread::get_id();
  std::vector<WindowState> windows;
  for (const auto& w : host.context().config.windows) {
    // Windows configured with create false are never listed.
    if (!w.create) continue;
    WindowState s;
    s.label = w.label;
    s.title = w.title;
    // Inner and outer sizes start equal. The cast truncates, so a configured width of 800.7
    // becomes 800.
    s.inner_width = s.outer_width = static_cast<int>(w.width);
    s.inner_height = s.outer_height = static_cast<int>(w.height);
    s.resizable = w.resizable;
    s.maximizable = w.maximizable;
    s.minimizable = w.minimizable;
    s.closable = w.closable;
    s.decorated = w.decorations;
    s.visible = w.visible;
    s.focused = w.focus;
    windows.push_back(std::move(s));
  }
  {
    std::lock_guard lock(m_mutex);
    m_windows = std::move(windows);
    // The default monitor is added only when none was set, so monitors given to set_monitors
    // before run survive.
    if (m_monitors.empty()) {
      m_monitors.push_back(MonitorInfo{"TEST-1", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true});
    }
  }
  // The host's start-up work runs here on the loop thread before any posted function; the setup
  // test shows it includes the setup hook.
  auto status = host.on_windows_created();
  // Reported on both success and failure, before any return, so TestApp::start never stays blocked
  // on its future.
  if (m_on_started) m_on_started(status ? std::nullopt : std::optional(status.error().message()));
  if (!status) return fail(status.error());
  std::unique_lock lock(m_mutex);
  while (true) {
    m_cv.wait(lock, [&] { return !m_queue.empty() || m_exit_code; });
    // Queued work still drains after an exit request: with exit(7) and two functions pending, both
    // run, then run returns 7.
    if (m_exit_code && m_queue.empty()) break;
    auto fn = std::move(m_queue.front());
    m_queue.pop_front();
    // The lock is released while fn runs so fn can post, emit or query the backend, all of which
    // lock m_mutex.
    lock.unlock();
    fn();
    lock.lock();
  }
  m_queue.clear();
  return *m_exit_code;
}

void TestBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    if (m_exit_code) return;  // the loop has ended: dropped
    m_queue.push_back(std::move(fn));
  }
  // Notifying after unlocking wakes the loop without it immediately blocking on the mutex.
  m_cv.notify_all();
}

void TestBackend::deliver_event(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back({event, payload_json});
  }
  // Wakes wait_for_events so its predicate is checked against the new event.
  m_cv.notify_all();
}

void TestBackend::exit(int code) {
  {
    std::lock_guard lock(m_mutex);
    // The first exit code wins; later requests keep it.
    if (!m_exit_code) m_exit_code = code;
  }
  m_cv.notify_all();
}

std::vector<std::string> TestBackend::window_labels() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> labels;
  for (const auto& w : m_windows) labels.push_back(w.label);
  return labels;
}

std::optional<WindowState> TestBackend::window_state(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  for (const auto& w : m_windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

std::vector<MonitorInfo> TestBackend::monitors() const {
  std::lock_guard lock(m_mutex);
  return m_monitors;
}

std::optional<ScreenPoint> TestBackend::cursor_position() const {
  std::lock_guard lock(m_mutex);
  return m_cursor;
}

Status TestBackend::toggle_maximize(std::string_view label) {
  if (!update_window(label, [](WindowState& w) { w.maximized = !w.maximized; })) {
    return fail(fmt::format("window not found: {}", label));
  }
  return {};
}

Status TestBackend::toggle_devtools(std::string_view label) {
  // The existence check runs before the lock is taken because window_state locks the same
  // non-recursive mutex.
  if (!window_state(label)) return fail(fmt::format("webview not found: {}", label));
  std::lock_guard lock(m_mutex);
  // Membership in m_devtools_open is the open flag; toggling adds or removes the label.
  auto it = std::find(m_devtools_open.begin(), m_devtools_open.end(), label);
  if (it == m_devtools_open.end())
    m_devtools_open.emplace_back(label);
  else
    m_devtools_open.erase(it);
  return {};
}

void TestBackend::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(m_mutex);
  m_monitors = std::move(monitors);
}

void TestBackend::set_cursor_position(std::optional<ScreenPoint> point) {
  std::lock_guard lock(m_mutex);
  m_cursor = point;
}

bool TestBackend::update_window(std::string_view label,
                                const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(m_mutex);
  for (auto& w : m_windows) {
    if (w.label == label) {
      change(w);
      return true;
    }
  }
  return false;
}

bool TestBackend::devtools_open(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  return std::find(m_devtools_open.begin(), m_devtools_open.end(), label) != m_devtools_open.end();
}

std::vector<EmittedEvent> TestBackend::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

bool TestBackend::wait_for_events(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The predicate runs under the lock on the live event list and is rechecked on each
  // deliver_event notification.
  return m_cv.wait_for(lock, timeout, [&] { return pred(m_events); });
}

// ---- TestApp ----

std::unique_ptr<TestApp> TestApp::start(Builder builder, AppContext context,
                                        Runtime::Options runtime) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TestApp> app(new TestApp());
  auto shared = std::make_shared<TestBackend>();
  app->m_backend = shared;
  // The application owns its backend; this forwarder lets the test keep the
  // backend alive after the application has ended.
  struct Forwarder final : Backend {
    std::shared_ptr<TestBackend> b;
    Result<int> run(BackendHost& host) override { return b->run(host); }
    void post(std::function<void()> fn) override { b->post(std::move(fn)); }
    void deliver_event(const std::string& e, const std::string& p) override {
      b->deliver_event(e, p);
    }
    void exit(int code) override { b->exit(code); }
    std::string scheme_origin(std::string_view s) const override { return b->scheme_origin(s); }
    std::vector<std::string> window_labels() const override { return b->window_labels(); }
    std::optional<WindowState> window_state(std::string_view l) const override {
      return b->window_state(l);
    }
    std::vector<MonitorInfo> monitors() const override { return b->monitors(); }
    std::optional<ScreenPoint> cursor_position() const override { return b->cursor_position(); }
    Status toggle_maximize(std::string_view l) override { return b->toggle_maximize(l); }
    Status toggle_devtools(std::string_view l) override { return b->toggle_devtools(l); }
  };
  auto backend = std::make_unique<Forwarder>();
  backend->b = shared;
  app->m_result = app->m_result_promise.get_future().share();
  auto started = app->m_started.get_future();
  // The callback stores the address of m_started; start waits on its future before returning, and
  // run() calls the callback once.
  shared->m_on_started = [p = &app->m_started](std::optional<std::string> error) {
    p->set_value(std::move(error));
  };
  // The thread runs the whole application. run_on returns only when the loop ends, and its result
  // fulfils m_result_promise.
  app->m_thread = std::thread([a = app.get(), b = std::move(builder), c = std::move(context),
                               be = std::move(backend), runtime]() mutable {
    auto result = std::move(b)
                      .modules(sash::modules::builtin_modules())
                      .run_on(std::move(c), std::move(be), runtime);
    a->m_result_promise.set_value(std::move(result));
  });
  // Blocks until run() reports. On failure run() returns right after reporting, so the join does
  // not wait on a loop.
  app->m_startup_error = started.get();
  if (app->m_startup_error) {
    app->m_thread.join();
    app->m_stopped = true;
  }
  return app;
}

TestApp::~TestApp() {
  // An app not yet stopped is ended with code 0 so its thread is joined before the members go
  // away.
  if (!m_stopped) stop(0);
}

std::optional<std::string> TestApp::startup_error() const { return m_startup_error; }

std::future<TestApp::Answer> TestApp::invoke_async(std::string name, Payload payload,
                                                   Caller caller) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call;
  // The callback fulfils the future with the first answer; the "twice" case shows a later answer
  // does not reach it.
  call.responder = CommandResponder(name, [promise](CommandResponder::Answer a) {
    promise->set_value(Answer{a.ok, std::move(a.text)});
  });
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.caller = std::move(caller);
  auto* host = m_backend->host();
  // Posted so the host handles the call on the loop thread, as it would a page's call.
  m_backend->post([host, call = std::move(call)]() mutable { host->invoke(std::move(call)); });
  return future;
}

TestApp::Answer TestApp::invoke(std::string name, Payload payload, Caller caller,
                                std::chrono::milliseconds timeout) {
  auto f = invoke_async(std::move(name), std::move(payload), std::move(caller));
  // A time-out answers ok false with "<no answer in time>", text no host error in the tests uses.
  if (f.wait_for(timeout) != std::future_status::ready) return Answer{false, "<no answer in time>"};
  return f.get();
}

std::future<SchemeResponse> TestApp::request_async(std::string scheme, SchemeRequest request) {
  auto promise = std::make_shared<std::promise<SchemeResponse>>();
  auto future = promise->get_future();
  SchemeResponder responder([promise](SchemeResponse r) { promise->set_value(std::move(r)); });
  auto* host = m_backend->host();
  // Scheme requests reach handlers on the main thread, as a web view delivers them.
  m_backend->post([host, scheme = std::move(scheme), request = std::move(request),
                   responder = std::move(responder)]() mutable {
    // The empty scheme is served by the app origin's handler; any other name goes to that scheme's
    // handler.
    if (scheme.empty())
      host->serve_app_request(std::move(request), std::move(responder));
    else
      host->serve_scheme_request(scheme, std::move(request), std::move(responder));
  });
  return future;
}

SchemeResponse TestApp::request(std::string scheme, SchemeRequest request,
                                std::chrono::milliseconds timeout) {
  auto f = request_async(std::move(scheme), std::move(request));
  // Status 0 marks a time-out; the scheme tests expect 200, 404 or 500 from the host.
  if (f.wait_for(timeout) != std::future_status::ready) return SchemeResponse{0, {}, {}};
  return f.get();
}

void TestApp::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  // Captures fn and done by reference; f.wait() keeps both alive until the posted function has
  // finished.
  m_backend->post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

RunningApp TestApp::handle() const {
  // Throws std::bad_cast if the host is not an AppCore.
  return dynamic_cast<detail::AppCore&>(*m_backend->host()).handle();
}

Result<int> TestApp::stop(int code) {
  if (!m_stopped) {
    // Only the first call requests exit and joins; later calls return the same stored result.
    m_backend->exit(code);
    m_thread.join();
    m_stopped = true;
  }
  return m_result.get();
}

std::optional<Result<int>> TestApp::wait_exit(std::chrono::milliseconds timeout) {
  // On time-out nothing is joined and the app keeps running.
  if (m_result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if (!m_stopped) {
    m_thread.join();
    m_stopped = true;
  }
  return m_result.get();
}

}  // namespace sash::testing
