#pragma once

// The command bridge's view of one call from a page.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/core/acl.h"
#include "sash/core/http_types.h"

namespace sash {

class AppHandle;
struct CommandGrant;

// Where a call comes from. A page is local when it is served from the
// application's own origin; every other page is remote.
struct CallerOrigin {
  OriginKind kind = OriginKind::local;
  std::string url;  // the calling page's URL
};

struct Caller {
  std::string window_label = "main";
  std::string webview_label = "main";
  CallerOrigin origin;
};

// A JSON object of named arguments, or raw bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

// Answers one call exactly once, from any thread: with a JSON text on
// success or an error string. A second answer is ignored; a responder
// destroyed unanswered fails the call with "command {} was dropped without an
// answer", so no page promise is left pending.
class CommandResponder {
 public:
  struct Answer {
    bool ok = true;
    std::string text;  // JSON text when ok, the error string otherwise
  };
  using Sink = std::function<void(Answer)>;

  CommandResponder() = default;
  CommandResponder(std::string command, Sink sink);

  void resolve(std::string json_text) const;
  void resolve_json(const nlohmann::json& value) const { resolve(value.dump()); }
  void reject(std::string error) const;
  bool answered() const;
  explicit operator bool() const { return m_state != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

struct CommandCall {
  std::string name;
  Payload payload = nlohmann::json::object();
  CommandResponder responder;
  Caller caller;
  // The grants that admitted a plug-in command; empty for the program's own
  // commands.
  std::vector<CommandGrant> grants;
};

// The application's command handler. It takes the call over: true when it
// knows the name (the call is answered or handed to a task that will answer
// it), false when it does not (the framework then fails the call with
// "Command {} not found").
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;

}  // namespace sash
