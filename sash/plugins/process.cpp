#include "sash/plugins/process.h"

namespace sash::plugins::process {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  bool invoke(const AppHandle& app, std::string_view command, CommandCall& call) override {
    if (command == "exit") {
      int code = 0;
      if (const auto* args = std::get_if<nlohmann::json>(&call.payload)) {
        auto it = args->find("code");
        if (it != args->end() && !it->is_null()) {
          if (!it->is_number_integer()) {
            call.responder.reject("invalid args `code` for command `exit`: expected an integer");
            return true;
          }
          code = it->get<int>();
        }
      }
      call.responder.resolve("null");
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      call.responder.resolve("null");
      app.restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> init() { return std::make_unique<ProcessPlugin>(); }

}  // namespace sash::plugins::process
