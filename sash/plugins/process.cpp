/*
 * Implements the "process" plug-in, whose exit and restart commands end the app. setup records the
 * running executable's path once. restart starts that file again with either the configured
 * arguments or this process's own arguments from /proc/self/cmdline, and only after a successful
 * start resolves and exits with code 0. exit resolves first, then exits with the given code, or 0
 * if none is given.
 */
#include "sash/plugins/process.h"

#include <fstream>

#include <fmt/format.h>

#include "sash/core/args.h"
#include "sash/plugins/self_replace.h"

namespace sash::plugins::process {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(Options options) : m_options(std::move(options)) {
    // The default launcher does no PATH search, so the program is started from the recorded path
    // as given.
    if (!m_options.launcher) {
      m_options.launcher = [](const std::string& program, const std::vector<std::string>& argv) {
        return spawn_detached(program, argv, PathSearch::no);
      };
    }
  }

  std::string_view name() const override { return "process"; }

  Status setup(const RunningApp&, const nlohmann::json&) override {
    // Found now, while /proc/self/exe still names our own file; restart must
    // start the file at that path even after an update replaced it.
    if (!m_options.program) {
      auto path = running_executable_path();
      // On failure this error is kept, and restart reports it instead of starting anything.
      if (path)
        m_options.program = *path;
      else
        m_program_error = path.error();
    }
    return {};
  }

  bool invoke(const RunningApp& app, std::string_view command, CommandCall& call) override {
    if (command == "exit") {
      auto code = exit_code(call);
      // A bad code rejects the call, and the app keeps running.
      if (!code) {
        call.responder.reject(code.error().message());
        return true;
      }
      // Resolving before exiting lets the page receive its answer.
      call.responder.resolve("null");
      app.exit(*code);
      return true;
    }
    if (command == "restart") {
      auto status = restart();
      if (!status) {
        call.responder.reject(status.error().message());
        return true;
      }
      call.responder.resolve("null");
      app.exit(0);
      return true;
    }
    return false;
  }

 private:
  static Result<int> exit_code(const CommandCall& call) {
    auto code = Args(call, "exit").optional_int("code");
    if (!code) return fail(code.error());
    // A missing code means exit status 0.
    return code->value_or(0);
  }

  // Starts the new instance first, so a failure leaves this one running.
  Status restart() const {
    if (!m_options.program) return fail(m_program_error.with_context("cannot restart"));
    std::vector<std::string> argv;
    if (m_options.arguments) {
      argv = *m_options.arguments;
    } else {
      auto own = own_arguments();
      if (!own) return fail(own.error().with_context("cannot restart"));
      argv = std::move(*own);
    }
    // An empty argument list gets the program path as argv[0].
    if (argv.empty()) argv.push_back(m_options.program->string());
    auto started = m_options.launcher(m_options.program->string(), argv);
    if (!started) return fail(started.error().with_context("cannot restart"));
    return {};
  }

  Options m_options;
  // Reported by restart when setup found no program path, or never ran.
  Error m_program_error{"the running program's file is not known"};
};

}  // namespace

Result<std::vector<std::string>> own_arguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  if (!cmdline) return fail("cannot read this process's arguments");
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  return args;
}

std::unique_ptr<Plugin> init(Options options) {
  return std::make_unique<ProcessPlugin>(std::move(options));
}

}  // namespace sash::plugins::process
