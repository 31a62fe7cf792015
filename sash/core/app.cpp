/*
 * Builds and runs the application. Builder collects plug-ins, modules, hooks, schemes and a
 * command handler into lazily created Parts, and run_on moves them into a shared AppCore along
 * with a new runtime. AppCore is the BackendHost the backend calls back into: it serves asset and
 * custom-scheme requests, admits commands through the authority before dispatching them to a
 * plug-in or the command handler, and runs plug-in setup and then the setup hook once the windows
 * exist. RunningApp forwards each call to that shared AppCore. Event listeners live in a
 * mutex-guarded map and are called outside the lock.
 */
#include "sash/core/app.h"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sash/base/log.h"
#include "sash/core/app_core.h"
#include "sash/core/paths.h"

namespace sash {

namespace {

// What every plug-in command's name starts with.
constexpr std::string_view k_plugin_prefix = "plugin:";

}  // namespace

// ---- Plugin ----

Status Plugin::setup(const RunningApp&, const nlohmann::json&) { return {}; }

// Returning false lets open_link_outside move on to the next plug-in.
bool Plugin::open_link(const RunningApp&, std::string_view) { return false; }

// ---- Builder ----

Builder::Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Parts is created on first use, so a moved-from builder or one emptied by run_on starts again
// from empty parts instead of dereferencing null.
Builder::Parts& Builder::parts() {
  if (!m_parts) m_parts = std::make_unique<Parts>();
  return *m_parts;
}

// Each rvalue-qualified setter moves the builder through the chain. plugin and serve_scheme
// append, while modules, setup and command_handler replace any earlier value.
Builder Builder::plugin(std::unique_ptr<Plugin> plugin) && {
  parts().plugins.push_back(std::move(plugin));
  return std::move(*this);
}

Builder Builder::modules(std::vector<std::unique_ptr<Plugin>> modules) && {
  parts().modules = std::move(modules);
  return std::move(*this);
}

Builder Builder::setup(SetupHook hook) && {
  parts().setup = std::move(hook);
  return std::move(*this);
}

Builder Builder::serve_scheme(std::string scheme, SchemeHandler handler) && {
  parts().schemes.emplace_back(std::move(scheme), std::move(handler));
  return std::move(*this);
}

Builder Builder::command_handler(CommandHandler handler) && {
  parts().handler = std::move(handler);
  return std::move(*this);
}

Result<int> Builder::run_on(AppContext context, std::unique_ptr<Backend> backend,
                            Runtime::Options runtime_options) && {
  auto& p = parts();
  auto runtime = Runtime::create(runtime_options);
  if (!runtime) return fail(runtime.error());
  // Modules come first, then plug-ins in registration order. find_plugin and open_link_outside
  // take the first match, so a module shadows a plug-in with the same name.
  auto plugins = std::move(p.modules);
  for (auto& plugin : p.plugins) plugins.push_back(std::move(plugin));
  // make_shared is required because handle() calls shared_from_this, which needs an owning
  // shared_ptr.
  auto core = std::make_shared<detail::AppCore>(
      std::move(context), std::move(backend), std::move(*runtime), std::move(plugins),
      std::move(p.setup), std::move(p.schemes), std::move(p.handler));
  // Only the moved-from shells of the parts remain at this point.
  m_parts.reset();
  return core->run();
}

void fatal_error(std::string_view message) {
  // The `%.*s` format prints exactly message.size() bytes, because a string_view need not end in a
  // NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // std::exit runs static destructors but does not unwind the caller's stack.
  std::exit(101);
}

// ---- RunningApp ----

void RunningApp::emit(std::string_view event, const std::string& payload_json) const {
  m_core->emit(event, payload_json);
}

std::uint64_t RunningApp::listen(std::string event,
                                 std::function<void(const std::string&)> fn) const {
  return m_core->listen(std::move(event), std::move(fn));
}

void RunningApp::unlisten(std::uint64_t id) const { m_core->unlisten(id); }

Result<std::filesystem::path> RunningApp::app_data_dir() const {
  return resolve_app_data_dir(m_core->context().config.identifier);
}

void RunningApp::exit(int code) const { m_core->backend().exit(code); }

Runtime& RunningApp::runtime() const { return m_core->runtime(); }
const AppContext& RunningApp::context() const { return m_core->context(); }
Backend& RunningApp::backend() const { return m_core->backend(); }
StateRegistry& RunningApp::registry() const { return m_core->registry(); }

// ---- AppCore ----

namespace detail {

AppCore::AppCore(AppContext context, std::unique_ptr<Backend> backend,
                 std::unique_ptr<Runtime> runtime, std::vector<std::unique_ptr<Plugin>> plugins,
                 SetupHook setup, std::vector<std::pair<std::string, SchemeHandler>> schemes,
                 CommandHandler handler)
    : m_context(std::move(context)),
      m_backend(std::move(backend)),
      m_runtime(std::move(runtime)),
      m_setup(std::move(setup)),
      m_schemes(std::move(schemes)),
      m_handler(std::move(handler)) {
  m_plugins = std::move(plugins);
}

AppCore::~AppCore() {
  // Tasks may still hold handles; stop the threads before members go.
  m_runtime->shutdown();
}

Result<int> AppCore::run() {
  // The asset provider is set up before the backend starts, so it is ready for the first app
  // request.
  if (m_context.assets) m_context.assets->setup();
  // Blocks on the calling thread until the event loop ends.
  auto code = m_backend->run(*this);
  m_runtime->shutdown();
  // Managed state may hold suspended tasks (semaphore waiters) that hold
  // handles to this application; dropping it breaks that cycle.
  m_registry.clear();
  return code;
}

std::vector<std::string> AppCore::custom_schemes() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : m_schemes) names.push_back(name);
  return names;
}

void AppCore::serve_app_request(SchemeRequest request, SchemeResponder responder) {
  // Without an asset provider, every app request gets a 404 with no headers and no body.
  if (!m_context.assets) {
    responder.respond(SchemeResponse{404, {}, {}});
    return;
  }
  // Decoding a file costs milliseconds per MiB, and this is called on the
  // web view's thread: the lookup runs on the blocking pool, and the
  // responder carries the answer back. The pool is joined before the
  // context goes, so the provider outlives the job; a job dropped at
  // shutdown drops its responder, which answers 500.
  const AssetProvider* assets = m_context.assets.get();
  // The lambda captures csp by copy, copying the optional out of the context.
  const std::optional<std::string>& csp = m_context.config.security.csp;
  // The path is taken from the URI here, on the web view's thread; the job receives only the path
  // string and the responder.
  m_runtime->blocking_pool().post([assets, csp, path = std::string(app_request_path(request.uri)),
                                   responder = std::move(responder)] {
    auto served = resolve_app_asset(*assets, path);
    if (!served) {
      // A missing asset gets a 404 with a plain-text type and an empty body.
      responder.respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}});
      return;
    }
    SchemeResponse response;
    response.status = 200;
    response.headers.push_back({"Content-Type", std::string(served->mime_type)});
    // The CSP header is sent only when the configuration sets one.
    if (csp) response.headers.push_back({"Content-Security-Policy", *csp});
    response.body = std::move(served->bytes);
    responder.respond(std::move(response));
  });
}

void AppCore::serve_scheme_request(std::string_view scheme, SchemeRequest request,
                                   SchemeResponder responder) {
  // The first handler registered under a scheme name wins; later registrations of the same name
  // are never reached.
  for (auto& [name, handler] : m_schemes) {
    if (name == scheme) {
      handler(handle(), std::move(request), std::move(responder));
      return;
    }
  }
  responder.respond(SchemeResponse{404, {}, {}});
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : m_plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

// Plug-in commands need at least one agreeing grant, and those grants are stored on the call for
// the plug-in to consult. Other commands are admitted only from local origins.
bool AppCore::admit(CommandCall& call) const {
  std::string_view name = call.name;
  if (name.starts_with(k_plugin_prefix)) {
    // The key is the full name, prefix included, for example "plugin:opener|open_url".
    auto grants =
        m_context.authority.resolve_call(name, call.caller.window_label, call.caller.webview_label,
                                         call.caller.origin.kind, call.caller.origin.url);
    if (!grants) {
      call.responder.reject(not_allowed_by_acl(name));
      return false;
    }
    call.grants = std::move(*grants);
    return true;
  }
  // The program's own commands are for its own pages only: a remote page the
  // window navigated to must not reach them.
  if (call.caller.origin.kind == OriginKind::remote) {
    call.responder.reject(not_allowed_by_acl(name));
    return false;
  }
  return true;
}

void AppCore::dispatch(CommandCall& call) {
  std::string_view name = call.name;
  if (name.starts_with(k_plugin_prefix)) {
    // For example, "plugin:opener|open_url" gives rest "opener|open_url", bar 6, plug-in "opener"
    // and command "open_url". A name with no bar finds no plug-in and is reported as not found.
    auto rest = name.substr(k_plugin_prefix.size());
    auto bar = rest.find('|');
    Plugin* plugin = bar == std::string_view::npos ? nullptr : find_plugin(rest.substr(0, bar));
    // The !plugin test runs first, so bar + 1 is evaluated only when a bar was found and never
    // wraps from npos.
    if (!plugin || !plugin->invoke(handle(), rest.substr(bar + 1), call)) {
      // A plug-in may reject the call itself and still return false; checking answered() prevents
      // a second answer.
      if (!call.responder.answered())
        call.responder.reject(fmt::format("Command {} not found", name));
    }
    return;
  }
  // Without a command handler, every non-plug-in command is answered as not found.
  if (!m_handler || !m_handler(handle(), call)) {
    if (!call.responder.answered())
      call.responder.reject(fmt::format("Command {} not found", name));
  }
}

void AppCore::open_link_outside(std::string_view url) {
  // The first plug-in that returns true ends the search; if none takes the link, it is only
  // logged.
  for (const auto& p : m_plugins) {
    if (p->open_link(handle(), url)) return;
  }
  log_line("sash", fmt::format("a link to {} was not opened: no plug-in opens links", url));
}

void AppCore::invoke(CommandCall call) {
  if (admit(call)) dispatch(call);
}

void AppCore::invoke_unread(CommandCall call, const PayloadReader& read) {
  // The payload is read only after admission, so a refused call never reads it. A read error
  // rejects the call with the reader's message.
  if (!admit(call)) return;
  auto payload = read();
  if (!payload) {
    call.responder.reject(payload.error().message());
    return;
  }
  call.payload = std::move(*payload);
  dispatch(call);
}

// Joins every non-empty plug-in script in plug-in order, each inside its own function scope. For
// example, "x()" becomes "\n;(function(){\nx()\n})();\n"; the leading ";" ends any statement left
// open by the script before it.
std::string AppCore::page_script() const {
  std::string script;
  for (const auto& p : m_plugins) {
    auto s = p->page_script();
    if (!s.empty()) {
      script += "\n;(function(){\n";
      script += s;
      script += "\n})();\n";
    }
  }
  return script;
}

Status AppCore::on_windows_created() {
  // Gives plug-ins with no settings entry a reference to a JSON null that outlives the call.
  static const nlohmann::json k_null;
  // Plug-ins set up in m_plugins order and the setup hook runs last; the first failure returns at
  // once, and the remaining steps are skipped.
  for (const auto& p : m_plugins) {
    const auto& plugins = m_context.config.plugins;
    auto it = plugins.find(std::string(p->name()));
    auto status = p->setup(handle(), it == plugins.end() ? k_null : *it);
    if (!status)
      return fail(
          status.error().with_context(fmt::format("plugin {} failed to set up", p->name())));
  }
  if (m_setup) {
    auto status = m_setup(handle());
    if (!status) return fail(status.error().with_context("Failed to setup app"));
  }
  return {};
}

void AppCore::emit(std::string_view event, const std::string& payload_json) {
  // Callbacks are copied under the lock and called after it is released, so a listener may call
  // listen, unlisten or emit without deadlocking on this non-recursive mutex. A listener removed
  // during emit may still receive this event.
  std::vector<std::function<void(const std::string&)>> fns;
  {
    std::lock_guard lock(m_listeners_mutex);
    for (auto& [id, l] : m_listeners) {
      if (l.event == event) fns.push_back(l.fn);
    }
  }
  for (auto& fn : fns) fn(payload_json);
  // Pages receive the event after every native listener has returned.
  m_backend->deliver_event(std::string(event), payload_json);
}

std::uint64_t AppCore::listen(std::string event, std::function<void(const std::string&)> fn) {
  // Ids come from an atomic counter that starts at 1, so id 0 is never handed out.
  auto id = m_next_listener.fetch_add(1);
  std::lock_guard lock(m_listeners_mutex);
  m_listeners.emplace(id, Listener{std::move(event), std::move(fn)});
  return id;
}

void AppCore::unlisten(std::uint64_t id) {
  std::lock_guard lock(m_listeners_mutex);
  // Erasing an unknown or already removed id does nothing.
  m_listeners.erase(id);
}

}  // namespace detail
}  // namespace sash
