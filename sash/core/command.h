#pragma once

// The command bridge's view of one call from a page.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/acl.h"
#include "sash/core/http_types.h"

namespace sash {

class RunningApp;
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

// A call's arguments as the page sent them: a JSON text, or raw bytes. The
// text is parsed by the command that reads it, on the thread where it reads
// it, so a large argument never holds the thread that delivers calls.
class Payload {
 public:
  Payload() : m_value(std::string("{}")) {}
  Payload(const nlohmann::json& value)
      : m_value(value.dump()) {}                       // NOLINT: native callers and tests
  Payload(Bytes bytes) : m_value(std::move(bytes)) {}  // NOLINT
  static Payload from_json_text(std::string text) {
    Payload p;
    p.m_value = std::move(text);
    return p;
  }

  // The JSON text; null for raw bytes.
  const std::string* json_text() const { return std::get_if<std::string>(&m_value); }
  // The raw bytes; null for a JSON text.
  const Bytes* bytes() const { return std::get_if<Bytes>(&m_value); }
  // The text parsed. Fails with the JSON reader's own message when the text
  // is not JSON, and with a note of its own for raw bytes, which a reader
  // tells apart first through bytes().
  Result<nlohmann::json> json() const {
    const auto* text = json_text();
    if (!text) return fail("the call carried raw bytes, not a JSON text");
    try {
      return nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
  }

 private:
  std::variant<std::string, Bytes> m_value;
};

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
  Payload payload;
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
using CommandHandler = std::function<bool(const RunningApp&, CommandCall&)>;

}  // namespace sash
