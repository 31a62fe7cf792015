/*
 * Runs the WebKitGTK event loop for a BackendHost. run initialises GTK, starts the
 * MainThreadQueue, registers the app scheme and the host's custom schemes on one web context,
 * creates the configured windows and loops until quit. Other threads reach the loop only through
 * the queue: they either post work or, in on_main_and_wait, block for a result. A scheme request
 * goes to the host with a SchemeResponder whose answer is routed back through the queue, so the
 * request is finished and released on the main thread. The queue is stopped before the windows
 * close, and later posts are dropped.
 */
#include "sash/gtk/webkitgtk_backend.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include "sash/base/log.h"
#include "sash/core/bridge.h"
#include "sash/gtk/download_policy.h"
#include "sash/gtk/guarded.h"
#include "sash/gtk/webkitgtk_window.h"

namespace sash {

std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<gtk::WebKitGtkBackend>();
}

}  // namespace sash

namespace sash::gtk {

// ---- MainThreadQueue ----

void MainThreadQueue::start() {
  // Records the calling thread's id and clears the stopped flag, so posts are accepted again after
  // an earlier stop.
  std::lock_guard lock(m_mutex);
  m_main_thread = std::this_thread::get_id();
  m_stopped = false;
}

void MainThreadQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    dropped.swap(m_queue);
    // Removing the pending idle source means drain will not run for this queue after stop.
    if (m_scheduled) g_source_remove(m_source);
    m_scheduled = false;
  }
  // Destroyed outside the lock: a dropped responder answers from its
  // destructor, which posts again (and is dropped in turn).
  dropped.clear();
}

void MainThreadQueue::post(std::function<void()> fn) {
  std::unique_lock lock(m_mutex);
  if (m_stopped) {
    // The lock is released before the function is destroyed: what it captures (a responder, a
    // promise) may post again from its destructor, and that post would deadlock on the
    // non-recursive m_mutex if the lock were still held.
    lock.unlock();
    fn = nullptr;  // after the loop: dropped on purpose
    return;
  }
  m_queue.push_back(std::move(fn));
  // Only one idle source is pending at a time. Further posts just append, and drain clears
  // m_scheduled when it takes the batch, so the next post schedules again.
  if (!m_scheduled) {
    m_scheduled = true;
    // g_idle_add_full is thread-safe and wakes the default main context.
    m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::drain, this, nullptr);
  }
}

void MainThreadQueue::run_or_post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

int MainThreadQueue::drain(void* self) {
  auto* queue = static_cast<MainThreadQueue*>(self);
  // The whole queue is swapped out under the lock and run unlocked, so work can post more without
  // deadlocking; that work lands in a new batch with its own idle source. Zeroing m_source matches
  // the G_SOURCE_REMOVE returned below.
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(queue->m_mutex);
    work.swap(queue->m_queue);
    queue->m_scheduled = false;
    queue->m_source = 0;
  }
  for (auto& fn : work) {
    // GLib's frames are beneath: an exception ends here, and the rest of
    // the queue still runs.
    run_guarded("work on the main thread", [&] {
      fn();
      fn = nullptr;  // release what it captured on this thread
    });
  }
  return G_SOURCE_REMOVE;
}

// ---- scheme requests ----

namespace {

// Holds `T` so that its last owner, on whatever thread it lets go, has it
// destroyed on the main thread: WebKit objects must not be finalised
// elsewhere.
template <class T>
std::shared_ptr<T> main_thread_owned(const std::shared_ptr<MainThreadQueue>& queue, T value) {
  // The deleter holds a copy of `queue`, so the queue stays alive as long as any pointer made here
  // exists.
  return std::shared_ptr<T>(new T(std::move(value)), [queue](T* p) {
    if (queue->on_main_thread()) {
      delete p;
    } else {
      // After the loop has ended this is dropped and `p` is left to the
      // exiting process.
      queue->post([p] { delete p; });
    }
  });
}

// A weak reference to a GObject that does not keep it alive.
class WeakRef {
 public:
  explicit WeakRef(gpointer object) { g_weak_ref_init(&m_ref, object); }
  // A GWeakRef cannot be copied bitwise. Moving points a freshly initialised ref at whatever
  // `other` still refers to, and the GObjectPtr drops the temporary strong reference; `other` is
  // cleared by its own destructor.
  WeakRef(WeakRef&& other) noexcept {
    g_weak_ref_init(&m_ref, nullptr);
    GObjectPtr<GObject> target =
        GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&other.m_ref)));
    g_weak_ref_set(&m_ref, target.get());
  }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;
  ~WeakRef() { g_weak_ref_clear(&m_ref); }
  // g_weak_ref_get returns a new strong reference or null. Adopting it releases that reference at
  // once, so alive only tests the object and does not keep it.
  bool alive() {
    auto target = GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_weak_ref_get(&m_ref)));
    return static_cast<bool>(target);
  }

 private:
  GWeakRef m_ref;
};

// had_web_view separates a request that never had a view, which is always answered, from one whose
// view has since been finalised, which is not.
struct PendingSchemeRequest {
  GObjectPtr<WebKitURISchemeRequest> request;
  bool had_web_view = false;
  WeakRef web_view;
};

// Copies the method, the fragment-free URI, the headers and the body into a SchemeRequest, so the
// host never touches WebKit objects.
SchemeRequest read_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  // WebKit hands over the fragment too; no handler is to read it.
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) out.uri = without_fragment(uri);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // libsoup calls back through C frames: a failure is carried out of them
    // and thrown again here.
    struct Sink {
      std::vector<Header>* headers;
      std::exception_ptr error;
    } sink{&out.headers, nullptr};
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer user_data) {
          auto* into = static_cast<Sink*>(user_data);
          // After a first failure the remaining headers are skipped, since the foreach callback
          // cannot stop the iteration.
          if (into->error) return;
          try {
            into->headers->push_back({name, value});
          } catch (...) {
            into->error = std::current_exception();
          }
        },
        &sink);
    if (sink.error) std::rethrow_exception(sink.error);
  }
  auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (body) {
    // WebKit hands the body over as an in-memory stream, so reading it here
    // does not block the loop.
    std::uint8_t chunk[16 * 1024];
    while (true) {
      GErrorPtr error;
      gssize n = g_input_stream_read(body.get(), chunk, sizeof chunk, nullptr, out_ptr(error));
      // A return of 0 is end of stream; a negative one is logged and leaves the body with what was
      // read so far.
      if (n <= 0) {
        if (n < 0) {
          log_line("sash",
                   fmt::format("reading the body of {} failed: {}", out.uri, error_text(error)));
        }
        break;
      }
      out.body.insert(out.body.end(), chunk, chunk + n);
    }
  }
  return out;
}

void finish_scheme_request(PendingSchemeRequest& pending, SchemeResponse response) {
  // A request whose page went away was cancelled by WebKit; answering it
  // now would reach a web view that no longer exists.
  if (pending.had_web_view && !pending.web_view.alive()) return;

  // The body moves to the heap and the GBytes free func deletes it, so the memory lives as long as
  // the stream WebKit reads, beyond this function's return.
  auto* body = new Bytes(std::move(response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);

  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Only the first Content-Type header, matched case-insensitively, becomes the content type;
  // every header, that one included, is still sent as given.
  std::optional<std::string> content_type;
  for (const auto& h : response.headers) {
    soup_message_headers_append(headers.get(), h.name.c_str(), h.value.c_str());
    if (!content_type && g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0)
      content_type = h.value;
  }
  if (content_type)
    webkit_uri_scheme_response_set_content_type(answer.get(), content_type->c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers.release());  // takes it over
  webkit_uri_scheme_request_finish_with_response(pending.request.get(), answer.get());
}

// A generic G_IO_ERROR_FAILED finishes the request, so WebKit is not left waiting on one nobody
// will answer.
void fail_scheme_request(WebKitURISchemeRequest* request) noexcept {
  GErrorPtr error(
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be served"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Accepts a name only if it starts with a lowercase ASCII letter, continues with lowercase
// letters, digits, '+', '-' or '.', and is not in the reserved list. For example "my-app" passes,
// while "App", "1x" and "https" fail.
bool usable_scheme_name(std::string_view name) {
  static constexpr std::string_view k_reserved[] = {"http", "https", "file",       "about",
                                                    "data", "blob",  "javascript", "ws",
                                                    "wss",  "ftp",   k_app_scheme};
  if (name.empty() || !g_ascii_islower(name.front())) return false;
  for (char c : name) {
    if (!(g_ascii_islower(c) || g_ascii_isdigit(c) || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return std::find(std::begin(k_reserved), std::end(k_reserved), name) == std::end(k_reserved);
}

}  // namespace

void WebKitGtkBackend::on_scheme_request(WebKitURISchemeRequest* request,
                                         void* user_data) noexcept {
  // WebKit's frames are beneath: no exception may leave. Once the responder
  // exists it answers (500) when it is dropped; before, the request is
  // failed here.
  bool answerable = false;
  // Only a throw before `answerable` is set fails the request here; after that point answering is
  // left to the responder, so the request is not finished a second time here.
  if (!run_guarded("a scheme request",
                   [&] { take_scheme_request(request, user_data, answerable); }) &&
      !answerable)
    fail_scheme_request(request);
}

void WebKitGtkBackend::take_scheme_request(WebKitURISchemeRequest* request, void* user_data,
                                           bool& answerable) {
  auto* binding = static_cast<SchemeBinding*>(user_data);
  auto& backend = *binding->backend;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Retaining the request keeps it valid until the answer arrives, possibly from another thread;
  // main_thread_owned makes the last release happen on the main thread, whichever thread drops the
  // responder.
  auto pending = main_thread_owned(
      backend.m_queue, PendingSchemeRequest{GObjectPtr<WebKitURISchemeRequest>::retain(request),
                                            view != nullptr, WeakRef(view)});
  auto queue = backend.m_queue;
  // The responder may be called on any thread. run_or_post finishes at once on the main thread and
  // otherwise queues the finish, and `pending` is shared, so the request outlives the responder's
  // copy.
  SchemeResponder responder([queue, pending](SchemeResponse response) {
    queue->run_or_post([pending, response = std::move(response)]() mutable {
      finish_scheme_request(*pending, std::move(response));
    });
  });
  answerable = true;
  // The request is read after the responder exists, so a throw while reading headers or body
  // leaves answering to the responder rather than to fail_scheme_request.
  auto scheme_request = read_scheme_request(request);
  // The app scheme's binding goes to serve_app_request; every other binding passes its scheme
  // name, so the host can pick the handler.
  if (binding->app_origin) {
    backend.m_host->serve_app_request(std::move(scheme_request), std::move(responder));
  } else {
    backend.m_host->serve_scheme_request(binding->scheme, std::move(scheme_request),
                                         std::move(responder));
  }
}

Status WebKitGtkBackend::register_schemes() {
  // A fresh web context for each run holds all registrations, and downloads are refused on it
  // before run creates any window.
  m_web_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  refuse_downloads(m_web_context.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());

  std::vector<std::string> schemes = m_host->custom_schemes();
  // Every name is checked before any binding is made, so a bad name fails the run with nothing
  // registered.
  for (const auto& s : schemes) {
    if (!usable_scheme_name(s)) {
      return fail(
          fmt::format("the custom scheme \"{}\" cannot be registered with the web view", s));
    }
  }
  // The app scheme is bound first and marked as the app origin. The bindings are heap-allocated,
  // so the pointer given to WebKit as user_data stays valid while m_bindings grows.
  m_bindings.push_back(
      std::make_unique<SchemeBinding>(SchemeBinding{this, std::string(k_app_scheme), true}));
  for (auto& s : schemes)
    m_bindings.push_back(std::make_unique<SchemeBinding>(SchemeBinding{this, s, false}));

  for (const auto& b : m_bindings) {
    webkit_web_context_register_uri_scheme(m_web_context.get(), b->scheme.c_str(),
                                           &WebKitGtkBackend::on_scheme_request, b.get(), nullptr);
    // Secure, so pages on it are a secure context and may fetch each
    // other's schemes; CORS-enabled, or WebKit may bypass the handler for
    // top-level loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, b->scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, b->scheme.c_str());
  }
  return {};
}

// ---- the backend ----

WebKitGtkBackend::WebKitGtkBackend() : WebKitGtkBackend(is_app_origin) {}

WebKitGtkBackend::WebKitGtkBackend(MainFrameRule main_frame_rule)
    : m_main_frame_rule(std::move(main_frame_rule)) {}

std::string WebKitGtkBackend::scheme_origin(std::string_view scheme) const {
  return fmt::format("{}://localhost", scheme);
}

// The queue is stopped first, so work posted while the windows are destroyed is dropped instead of
// being scheduled against a backend that is going away.
WebKitGtkBackend::~WebKitGtkBackend() {
  m_queue->stop();
  m_windows.clear();
}

Result<int> WebKitGtkBackend::run(BackendHost& host) {
  m_host = &host;
  // GTK gets no argv, so it reads no command-line options; a failure reports the DISPLAY value it
  // could not open.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(
        fmt::format("cannot open the display {}", display ? display : "(DISPLAY is not set)"));
  }
  m_queue->start();
  m_loop.reset(g_main_loop_new(nullptr, FALSE));

  // Every failure after the queue starts goes through teardown, so the queue is stopped and any
  // windows already created are closed before run returns.
  if (auto status = register_schemes(); !status) {
    teardown();
    return fail(status.error());
  }
  for (const auto& config : host.context().config.windows) {
    if (!config.create) continue;
    auto window = create_window(*this, config);
    if (!window) {
      teardown();
      return fail(window.error());
    }
    m_windows.push_back(std::move(*window));
  }

  if (auto status = host.on_windows_created(); !status) {
    teardown();
    return fail(status.error());
  }
  // A quit asked for before the loop starts, during window creation or on_windows_created, skips
  // g_main_loop_run entirely; with no code recorded the result is 0.
  if (!m_exit_code) g_main_loop_run(m_loop.get());
  teardown();
  return m_exit_code.value_or(0);
}

void WebKitGtkBackend::teardown() {
  m_queue->stop();
  // Closing the windows here is the loop's end, not a user's close.
  auto windows = std::move(m_windows);
  m_windows.clear();
  windows.clear();
}

void WebKitGtkBackend::quit(int code) {
  // Only the first code is kept, so a later quit (such as the 0 sent when the last window closes)
  // cannot overwrite an explicit exit code. Without a loop, quit only records the code for run.
  if (!m_exit_code) m_exit_code = code;
  if (m_loop) g_main_loop_quit(m_loop.get());
}

void WebKitGtkBackend::on_window_destroyed(WebKitGtkWindow* window) {
  auto it = std::find_if(m_windows.begin(), m_windows.end(),
                         [&](const auto& w) { return w.get() == window; });
  // A window no longer in the list, for instance one already moved out by teardown, is ignored.
  if (it == m_windows.end()) return;
  // The window leaves the list before it is destroyed, so nothing reached from its destructor sees
  // it in m_windows.
  auto gone = std::move(*it);
  m_windows.erase(it);
  gone.reset();
  if (m_windows.empty()) quit(0);
}

void WebKitGtkBackend::post(std::function<void()> fn) { m_queue->post(std::move(fn)); }

void WebKitGtkBackend::exit(int code) {
  // Always posted, even on the main thread, so quit runs from the loop after the current callback
  // instead of inside it; after stop the request is dropped.
  m_queue->post([this, code] { quit(code); });
}

void WebKitGtkBackend::deliver_event(const std::string& event, const std::string& payload_json) {
  // The script is built once on the calling thread and then evaluated in every window whose top
  // page is on the app origin; a window without a web view is skipped.
  auto script = bridge::event_script(event, payload_json);
  if (!script) {
    log_line("sash", fmt::format("event {} not delivered: its payload is not JSON", event));
    return;
  }
  m_queue->run_or_post([this, script = std::move(*script)] {
    for (const auto& w : m_windows) {
      if (!w->web_view) continue;
      // The rule of the command bridge: a foreign top page hears nothing.
      const char* uri = webkit_web_view_get_uri(w->web_view);
      if (!uri || !is_app_origin(uri)) continue;
      // No callback: a page without the bridge or a failing listener is
      // ignored on purpose.
      webkit_web_view_evaluate_javascript(w->web_view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

template <class T>
T WebKitGtkBackend::on_main_and_wait(std::function<T()> fn, T fallback) const {
  // On the main thread fn runs directly, since waiting there would block the very loop that must
  // run it.
  if (m_queue->on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // When the loop has ended the work is dropped, which breaks the promise.
  m_queue->post([promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

std::vector<std::string> WebKitGtkBackend::window_labels() const {
  // Labels come in m_windows order, and erasing keeps the order of the rest; after the loop has
  // ended the result is empty.
  return on_main_and_wait<std::vector<std::string>>(
      [this] {
        std::vector<std::string> labels;
        for (const auto& w : m_windows) labels.push_back(w->config.label);
        return labels;
      },
      {});
}

std::optional<WindowState> WebKitGtkBackend::window_state(std::string_view label) const {
  return on_main_and_wait<std::optional<WindowState>>(
      [this, label = std::string(label)]() -> std::optional<WindowState> {
        for (const auto& w : m_windows) {
          // The first window with the label that has a GTK window gives the state; a later window
          // with the same label is never reached.
          if (w->config.label == label && w->window) return read_window_state(*w);
        }
        return std::nullopt;
      },
      std::nullopt);
}

WebKitGtkWindow* WebKitGtkBackend::find_window(std::string_view label) const {
  // Reads m_windows directly; the toggles call it inside work that runs on the main thread.
  for (const auto& w : m_windows) {
    if (w->config.label == label && w->window) return w.get();
  }
  return nullptr;
}

std::vector<MonitorInfo> WebKitGtkBackend::monitors() const {
  return on_main_and_wait<std::vector<MonitorInfo>>(
      [] {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
          GdkMonitor* monitor = gdk_display_get_monitor(display, i);
          int scale = gdk_monitor_get_scale_factor(monitor);
          GdkRectangle geometry{}, work{};
          gdk_monitor_get_geometry(monitor, &geometry);
          gdk_monitor_get_workarea(monitor, &work);
          MonitorInfo m;
          if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
          // GDK reports monitor geometry in logical units, and multiplying by the integer scale
          // gives device pixels; for example a 1920-wide monitor at scale 2 is reported as 3840.
          m.x = geometry.x * scale;
          m.y = geometry.y * scale;
          m.width = geometry.width * scale;
          m.height = geometry.height * scale;
          m.work_x = work.x * scale;
          m.work_y = work.y * scale;
          m.work_width = work.width * scale;
          m.work_height = work.height * scale;
          m.scale_factor = scale;
          m.primary = gdk_monitor_is_primary(monitor);
          out.push_back(std::move(m));
        }
        return out;
      },
      {});
}

std::optional<ScreenPoint> WebKitGtkBackend::cursor_position() const {
  return on_main_and_wait<std::optional<ScreenPoint>>(
      []() -> std::optional<ScreenPoint> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::nullopt;
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        // The pointer position is scaled by the root window's factor, as in monitors(); without a
        // screen the factor is 1.
        int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
        return ScreenPoint{static_cast<double>(x * scale), static_cast<double>(y * scale)};
      },
      std::nullopt);
}

Status WebKitGtkBackend::toggle_maximize(std::string_view label) {
  // The fail("the event loop has ended") fallback is returned only when the loop has ended and the
  // posted work was dropped.
  return on_main_and_wait<Status>(
      [this, label = std::string(label)]() -> Status {
        auto* w = find_window(label);
        if (!w) return fail(fmt::format("no window {}", label));
        GtkWindow* window = GTK_WINDOW(w->window);
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        return {};
      },
      fail("the event loop has ended"));
}

Status WebKitGtkBackend::toggle_devtools(std::string_view label) {
  return on_main_and_wait<Status>(
      [this, label = std::string(label)]() -> Status {
        auto* w = find_window(label);
        if (!w || !w->web_view) return fail(fmt::format("no window {}", label));
        WebKitSettings* settings = webkit_web_view_get_settings(w->web_view);
        // The inspector is toggled only when developer extras are enabled in the view's settings.
        // webkit_web_inspector_get_web_view is non-null while the inspector is shown, and that
        // decides between close and show.
        if (!webkit_settings_get_enable_developer_extras(settings)) {
          return fail(fmt::format("the developer tools of window {} are not enabled", label));
        }
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->web_view);
        if (webkit_web_inspector_get_web_view(inspector)) {
          webkit_web_inspector_close(inspector);
        } else {
          webkit_web_inspector_show(inspector);
        }
        return {};
      },
      fail("the event loop has ended"));
}

}  // namespace sash::gtk
