#pragma once

// Internal: the running application behind every RunningApp.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sash/core/app.h"

namespace sash {

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> modules;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  CommandHandler handler;
};

}  // namespace sash

namespace sash::detail {

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::unique_ptr<Backend> backend, std::unique_ptr<Runtime> runtime,
          std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
          std::vector<std::pair<std::string, SchemeHandler>> schemes, CommandHandler handler);
  ~AppCore() override;

  Result<int> run();

  // BackendHost
  const AppContext& context() const override { return m_context; }
  std::vector<std::string> custom_schemes() const override;
  void serve_app_request(SchemeRequest request, SchemeResponder responder) override;
  void serve_scheme_request(std::string_view scheme, SchemeRequest request,
                            SchemeResponder responder) override;
  void invoke(CommandCall call) override;
  void open_link_outside(std::string_view url) override;
  void invoke_unread(CommandCall call, const PayloadReader& read) override;
  std::string page_script() const override;
  Status on_windows_created() override;

  RunningApp handle() { return RunningApp(shared_from_this()); }
  Runtime& runtime() { return *m_runtime; }
  Backend& backend() { return *m_backend; }
  StateRegistry& registry() { return m_registry; }
  Plugin* find_plugin(std::string_view name) const;

  void emit(std::string_view event, const std::string& payload_json);
  std::uint64_t listen(std::string event, std::function<void(const std::string&)> fn);
  void unlisten(std::uint64_t id);

 private:
  // Admits a call by its name and caller, with the grants of a plug-in
  // command; a refused call is answered here and false returned.
  bool admit(CommandCall& call) const;
  // Hands an admitted call to its plug-in or the command handler.
  void dispatch(CommandCall& call);

  AppContext m_context;
  std::unique_ptr<Backend> m_backend;
  std::unique_ptr<Runtime> m_runtime;
  std::vector<std::unique_ptr<Plugin>> m_plugins;  // built-ins first, then in registration order
  SetupHook m_setup;
  std::vector<std::pair<std::string, SchemeHandler>> m_schemes;
  CommandHandler m_handler;
  StateRegistry m_registry;

  struct Listener {
    std::string event;
    std::function<void(const std::string&)> fn;
  };
  std::mutex m_listeners_mutex;
  std::map<std::uint64_t, Listener> m_listeners;  // guarded by m_listeners_mutex
  std::atomic<std::uint64_t> m_next_listener{1};
};

}  // namespace sash::detail
