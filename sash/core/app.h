#pragma once

// The application builder, the plug-in interface and the clonable handle
// through which hooks, handlers and tasks reach the running application.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/backend.h"
#include "sash/core/command.h"
#include "sash/core/context.h"
#include "sash/core/runtime.h"
#include "sash/core/scheme.h"
#include "sash/core/state.h"

namespace sash {

inline constexpr std::string_view k_sash_version = "0.1.0";

namespace detail {
class AppCore;
}
namespace testing {
class BuilderContents;
}

// A cheap, copyable reference to the running application. Every member may
// be called from any thread unless it says otherwise.
//
// The handle owns: a task, a responder or a test may still hold one when the
// event loop has ended, on a thread of its own (an HTTP completion, a
// blocking-pool job, a test's thread), and whatever it reaches must still be
// there. The cycle this makes (managed state holds suspended tasks, tasks
// hold handles, handles hold the application) is broken in one place: when
// the event loop ends, the application shuts its runtime down, which drops
// every suspended task, and then clears its managed state. Nothing else holds
// a handle for long: plug-ins and hooks are given one per call.
class RunningApp {
 public:
  RunningApp() = default;
  explicit RunningApp(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return registry().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return registry().get<T>();
  }

  // Sends an event to every page and every native listener. A failed
  // delivery is ignored.
  void emit(std::string_view event, const std::string& payload_json) const;

  // A native listener for events emitted through emit(); returns its id.
  std::uint64_t listen(std::string event,
                       std::function<void(const std::string& payload_json)> fn) const;
  void unlisten(std::uint64_t id) const;

  // The per-user application-data directory of the configured identifier.
  Result<std::filesystem::path> app_data_dir() const;

  // Ends the event loop; the process exits with `code`.
  void exit(int code) const;

  Runtime& runtime() const;
  const AppContext& context() const;
  Backend& backend() const;
  StateRegistry& registry() const;

  explicit operator bool() const { return m_core != nullptr; }

 private:
  std::shared_ptr<detail::AppCore> m_core;
};

// A plug-in: named commands under "plugin:NAME|...", an optional page
// script and a setup step.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once on the main thread after the windows exist and before the
  // application's setup hook, with the plug-in's settings object from the
  // configuration (null when absent). An error ends start-up.
  virtual Status setup(const RunningApp& app, const nlohmann::json& config);
  // Script injected into every page before the page's own scripts.
  virtual std::string page_script() const { return {}; }
  // Handles `command` of this plug-in; false when it has no such command.
  virtual bool invoke(const RunningApp& app, std::string_view command, CommandCall& call) = 0;
  // A link the user clicked that a window refused to load (it leads away
  // from the application's origin). True when this plug-in took it, whether
  // it opened the link or refused it by its own rules. Main thread.
  virtual bool open_link(const RunningApp& app, std::string_view url);
};

using SetupHook = std::function<Status(const RunningApp&)>;

// Collects the configuration of an application; consumed by run().
class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder plugin(std::unique_ptr<Plugin> plugin) &&;
  // Plug-ins that answer ahead of every plug-in, in this order: the
  // framework's built-in ones (sash::modules::builtin_modules()). An
  // application run without them has none.
  Builder modules(std::vector<std::unique_ptr<Plugin>> modules) &&;
  Builder setup(SetupHook hook) &&;
  Builder serve_scheme(std::string scheme, SchemeHandler handler) &&;
  Builder command_handler(CommandHandler handler) &&;

  // Builds the application on `backend` and runs its event loop on the
  // calling thread. Returns the exit code, or the error that ended start-up
  // (a thread of the runtime that cannot start is one).
  Result<int> run_on(AppContext context, std::unique_ptr<Backend> backend,
                     Runtime::Options runtime_options = {}) &&;

 private:
  friend class detail::AppCore;
  friend class testing::BuilderContents;
  struct Parts;
  std::unique_ptr<Parts> m_parts;
  Parts& parts();
};

// The backend chosen at build time (the library that provides it defines it).
std::unique_ptr<Backend> make_default_backend();

// Ends the process after a failed start-up: the message on standard error,
// exit status 101.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace sash
