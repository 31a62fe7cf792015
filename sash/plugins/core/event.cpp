#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include "sash/core/capability.h"
#include "sash/plugins/core/event_names.h"
#include "sash/plugins/core/module_support.h"
#include "sash/plugins/core/modules.h"

namespace sash::modules {

Status check_event_name(std::string_view name) {
  if (name.empty()) return fail("invalid event name: it must not be empty");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) {
      return fail(
          fmt::format("invalid event name {}: only letters, digits, '-', '/', ':' and "
                      "'_' are allowed",
                      name));
    }
  }
  return {};
}

namespace {

constexpr std::array<std::string_view, 4> k_commands = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 4> k_default = {"listen", "unlisten", "emit", "emit_to"};

Result<std::string> event_arg(const Args& args) {
  auto event = args.string("event");
  if (!event) return fail(event.error());
  if (auto s = check_event_name(*event); !s) return fail(s.error());
  return event;
}

// The label an emit_to target names, or nothing for every target.
Result<std::optional<std::string>> target_label(const nlohmann::json& target) {
  if (target.is_string()) return std::optional<std::string>(target.get<std::string>());
  if (target.is_object()) {
    auto kind = target.value("kind", std::string());
    if (kind == "all") return std::optional<std::string>();
    // A label names a window and its one web view alike.
    if (kind == "labelled") {
      auto label = target.find("label");
      if (label != target.end() && label->is_string()) {
        return std::optional<std::string>(label->get<std::string>());
      }
      return fail(fmt::format("invalid event target: kind {} needs a text label", kind));
    }
    if (kind == "app") return fail("invalid event target: use emit to reach the application");
  }
  return fail(fmt::format("invalid event target {}", target.dump()));
}

class EventModule {
 public:
  void operator()(const RunningApp& app, std::string_view command, CommandCall& call) {
    Args args(call, command);
    if (command == "listen") {
      auto event = event_arg(args);
      if (!event) return call.responder.reject(event.error().message());
      auto handler = args.unsigned_integer("handler");
      if (!handler) return call.responder.reject(handler.error().message());
      // The page keeps the listener under the returned id; every event
      // reaches every page, whose bridge calls the handlers of that event.
      return answer(call, nlohmann::json(m_next_id->fetch_add(1)));
    }
    if (command == "unlisten") {
      auto event = event_arg(args);
      if (!event) return call.responder.reject(event.error().message());
      auto id = args.unsigned_integer("eventId");
      if (!id) return call.responder.reject(id.error().message());
      return answer(call, nullptr);
    }
    auto event = event_arg(args);
    if (!event) return call.responder.reject(event.error().message());
    auto payload = args.value("payload");
    if (!payload) return call.responder.reject(payload.error().message());
    if (command == "emit") {
      app.emit(*event, payload->dump());
      return answer(call, nullptr);
    }
    // emit_to
    auto target = args.optional_value("target");
    if (!target) return call.responder.reject(target.error().message());
    if (!*target) return call.responder.reject(args.string("target").error().message());
    auto label = target_label(**target);
    if (!label) return call.responder.reject(label.error().message());
    if (*label) {
      // The backend delivers events to every page, so a target can only be
      // checked, not singled out: a label that no window has reaches none.
      // With the one window of this program that is exactly its page.
      auto labels = app.backend().window_labels();
      if (std::find(labels.begin(), labels.end(), **label) == labels.end()) {
        return answer(call, nullptr);
      }
    }
    app.emit(*event, payload->dump());
    answer(call, nullptr);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> m_next_id =
      std::make_shared<std::atomic<std::uint64_t>>(1);
};

}  // namespace

std::span<const std::string_view> event_commands() { return k_commands; }

PermissionManifest event_manifest() { return manifest_from_commands(k_commands, k_default); }

std::unique_ptr<Plugin> event_module() {
  return std::make_unique<ModulePlugin>("event", k_commands, EventModule());
}

}  // namespace sash::modules
