#pragma once

// The command bridge's wire format, both halves, for every backend.
//
// Two scripts run in each frame. The page half (page_script) runs in the
// page's own script world and exposes one non-writable global:
//   sashBridge.invoke(cmd, args) -> Promise (args: object or bytes)
//   sashBridge.listen(event, fn) -> id, .unlisten(id)
//   sashBridge.handlerId(fn) -> handler id, for the `handler` argument of
//     plugin:event|listen and plugin:app|register_listener
// Events arrive through sashBridge.dispatch(event, payload) (event_script).
// The page keeps every listener: one added with listen(), and one registered
// through plugin:event|listen (kept under the returned event id until
// plugin:event|unlisten) or plugin:app|register_listener (until
// remove_listener) once the application has accepted it; its handler gets
// {event, id, payload}.
//
// The world half (world_script) runs in a script world of its own, which the
// page's scripts cannot reach, and alone holds the channel to the native
// side. The halves share only the document: a call is a DOM event carrying
// a string, which a frame of another origin cannot dispatch on this frame's
// document. The world half stamps each call with what it reads of its own
// frame (top frame or not, its address), so the native side can tell the
// calling frame, which a backend's message channel may not say.
//
// Native messages are one text: a header line {"cmd","bytes","top","url"},
// a newline, then the arguments as JSON text (for bytes, an array of 0..255).
// The header alone decides who is calling; the arguments are read after.
// Replies are the text {"ok":true,"value":<answer>} or
// {"ok":false,"error":"<text>"}, parsed only by the page half, so the page
// sees the answer's keys in the order the command wrote them.

#include <optional>
#include <string>
#include <string_view>

#include "sash/base/result.h"
#include "sash/core/command.h"

namespace sash::bridge {

// The page half.
std::string_view page_script();

// The world half. `post` is a script expression for a function that takes
// the message text and returns a promise of the reply text.
std::string world_script(std::string_view post);

// One call as the world half posts it, its arguments not yet read.
struct CallMessage {
  std::string command;
  bool bytes = false;  // the body is an array of bytes, not the arguments' JSON text
  bool top_frame = false;
  std::string frame_url;  // the address of the calling frame's document
  std::string body;       // as posted; "{}" when the message had none
};

// Reads a posted message's header; fails with "invalid command message: ..."
// on anything else. The body is only split off, never read, so that a call
// can be judged by its header before its arguments cost anything.
Result<CallMessage> parse_call(std::string text);

// The arguments of a message: a JSON text as it is (parsed by the command
// that reads it), a bytes array read into raw bytes. Fails with "invalid
// command message: ..." when a bytes body is not an array of 0..255.
Result<Payload> read_payload(CallMessage message);

// A call is local only from the top frame, when both the calling document
// and the web view's top-level address are of the application's origin.
// `is_app_address` tells an address of that origin.
bool is_local_call(const CallMessage& message, std::string_view top_address,
                   bool (*is_app_address)(std::string_view));

// The reply text for an answer. An ok answer that is not JSON text becomes
// an error naming `command`.
std::string reply_text(const CommandResponder::Answer& answer, std::string_view command);

// The script that hands an event to the page half; none when the payload is
// not JSON text, which must never be spliced into a script.
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

}  // namespace sash::bridge
