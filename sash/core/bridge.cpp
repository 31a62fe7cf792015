/*
 * Carries command calls between a page and the native side. The page script sends each call as a
 * 'sash-bridge-call' event whose detail is a JSON head, a newline and the body, and the world
 * script relays it through a spliced-in post function and answers with a 'sash-bridge-reply'
 * event. On the native side, parse_call splits the message, read_payload makes the payload,
 * is_local_call judges the caller, reply_text builds the answer, and event_script delivers events
 * to the page's listeners.
 */
#include "sash/core/bridge.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace sash::bridge {

namespace {

// Captured before the page's own scripts run, so that a page replacing
// JSON or dispatchEvent cannot see or bend its calls.
constexpr std::string_view k_page_script = R"JS(
(function () {
  'use strict';
  if (window.sashBridge) return;
  var doc = document;
  var dispatchOn = EventTarget.prototype.dispatchEvent;
  var listenOn = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var toArray = Array.from;
  var noAnswer = 'no answer from the application';
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextId = 1;
  var callbacks = new Map();
  var nextCallback = 1;
  function handlerId(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  // Keeps the listeners the application accepted through its commands.
  function track(cmd, a, value) {
    if (!a || typeof a !== 'object') return;
    if (cmd === 'plugin:event|listen') {
      listeners.set('event:' + value, { event: String(a.event), handler: a.handler, id: value });
    } else if (cmd === 'plugin:app|register_listener') {
      listeners.set('app:' + a.handler, { event: String(a.event), handler: a.handler, id: a.handler });
    } else if (cmd === 'plugin:event|unlisten' || cmd === 'plugin:app|remove_listener') {
      var key = cmd === 'plugin:event|unlisten' ? 'event:' + a.eventId : 'app:' + a.handler;
      var l = listeners.get(key);
      if (l) { listeners.delete(key); callbacks.delete(l.handler); }
    }
  }
  listenOn.call(doc, 'sash-bridge-reply', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var nl = d.indexOf('\n');
    var id = Number(d.slice(0, nl));
    var p = pending.get(id);
    if (nl < 0 || !p) return;
    pending.delete(id);
    var reply = null;
    try { reply = parse(d.slice(nl + 1)); } catch (err) { reply = null; }
    if (reply && reply.ok) p.resolve(reply.value);
    else p.reject(reply && typeof reply.error === 'string' ? reply.error : noAnswer);
  });
  function invoke(cmd, args) {
    var name = String(cmd);
    var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var body;
    try {
      if (bytes) {
        body = stringify(toArray(args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)));
      } else {
        body = args === undefined ? '{}' : stringify(args);
      }
    } catch (err) {
      return Promise.reject(String(err));
    }
    if (body === undefined) body = '{}';
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var head = stringify({ id: id, cmd: name, bytes: bytes });
      dispatchOn.call(doc, new Custom('sash-bridge-call', { detail: head + '\n' + body }));
    }).then(function (value) {
      if (!bytes) track(name, args, value);
      return value;
    });
  }
  function listen(event, fn) {
    var id = nextId++;
    listeners.set(id, { event: String(event), fn: fn });
    return id;
  }
  function unlisten(id) { listeners.delete(id); }
  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        if (l.fn) l.fn({ event: event, payload: payload });
        else if (callbacks.has(l.handler)) callbacks.get(l.handler)({ event: event, id: l.id, payload: payload });
      } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, 'sashBridge', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch,
                           handlerId: handlerId }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// Never listens for `message` events: those reach this world from any frame.
constexpr std::string_view k_world_script_head = R"JS(
(function () {
  'use strict';
  var post = )JS";

// The head sent on is rebuilt from cmd, a strict bytes flag, and top and url taken from this frame
// itself, so a page cannot set them; the body, with its leading newline, passes untouched.
// Promise.resolve().then turns a throwing post into a rejection, and a non-string or rejected
// reply becomes an ok:false answer.
constexpr std::string_view k_world_script_tail = R"JS(;
  var doc = document;
  doc.addEventListener('sash-bridge-call', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var nl = d.indexOf('\n');
    if (nl < 0) return;
    var head = null;
    try { head = JSON.parse(d.slice(0, nl)); } catch (err) { return; }
    if (!head || typeof head.id !== 'number') return;
    var message = JSON.stringify({ cmd: String(head.cmd), bytes: head.bytes === true,
                                   top: window.top === window, url: String(location.href) }) + d.slice(nl);
    function answer(text) {
      doc.dispatchEvent(new CustomEvent('sash-bridge-reply', { detail: head.id + '\n' + text }));
    }
    Promise.resolve().then(function () { return post(message); }).then(function (reply) {
      answer(typeof reply === 'string' ? reply : JSON.stringify({ ok: false, error: 'no answer from the application' }));
    }, function (err) {
      answer(JSON.stringify({ ok: false, error: String(err && err.message || err) }));
    });
  });
})();
)JS";

}  // namespace

// The script returns at once where sashBridge already exists and defines it frozen and
// non-configurable, so running it twice changes nothing. A reply settles the pending call with its
// id, resolving with value only when ok is true.
std::string_view page_script() { return k_page_script; }

// post is script text pasted in as a variable's value; it must evaluate to a function that takes
// the message text and returns the reply text or a promise of it.
std::string world_script(std::string_view post) {
  std::string s(k_world_script_head);
  s += post;
  s += k_world_script_tail;
  return s;
}

// The head is the text before the first newline; with no newline the whole text is the head and
// the body is "{}". Example: {"cmd":"x","top":true}, a newline, then [1] gives command x,
// top_frame true and body "[1]". A flag is set only by a JSON true, so a string "true" reads as
// false.
Result<CallMessage> parse_call(std::string text) {
  auto newline = text.find('\n');
  auto head = nlohmann::json::parse(std::string_view(text).substr(0, newline), nullptr, false);
  if (head.is_discarded() || !head.is_object())
    return fail("invalid command message: not a JSON object");
  auto cmd = head.find("cmd");
  if (cmd == head.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail("invalid command message: no command name");
  }
  CallMessage out;
  out.command = cmd->get<std::string>();
  auto flag = [&](const char* key) {
    auto it = head.find(key);
    return it != head.end() && it->is_boolean() && it->get<bool>();
  };
  out.bytes = flag("bytes");
  out.top_frame = flag("top");
  if (auto url = head.find("url"); url != head.end() && url->is_string())
    out.frame_url = url->get<std::string>();
  if (newline == std::string::npos) {
    out.body = "{}";
  } else {
    text.erase(0, newline + 1);
    out.body = std::move(text);
  }
  return out;
}

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON array of plain decimal integers 0..255, read in one pass with no
// tree: none on anything else.
std::optional<Bytes> scan_byte_array(std::string_view s) {
  // Examples: " [0, 12,255 ] " gives three bytes and "[]" gives none; "[01]", "[256]", "[1234]",
  // "[1,]", "[-1]" and "[1.0]" are refused, as is any text after the closing ']'.
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && json_blank(s[i])) ++i;
  };
  auto digit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  skip_blanks();
  if (i == s.size() || s[i] != '[') return std::nullopt;
  ++i;
  skip_blanks();
  Bytes out;
  // Each element takes at least two characters with its comma.
  out.reserve(s.size() / 2 + 1);
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (!digit()) return std::nullopt;
      unsigned value = 0;
      if (s[i] == '0') {
        ++i;  // a leading zero stands alone
      } else {
        // At most three digits are read, so value stays under 1000 and cannot overflow; a fourth
        // digit fails the check below.
        for (int n = 0; n < 3 && digit(); ++n, ++i) value = value * 10 + unsigned(s[i] - '0');
      }
      if (digit() || value > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(value));
      skip_blanks();
      if (i < s.size() && s[i] == ',') {
        ++i;
        skip_blanks();
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_blanks();
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<Payload> read_payload(CallMessage message) {
  // JSON bodies go to Payload::from_json_text as they are; only a byte body is read here.
  if (!message.bytes) return Payload::from_json_text(std::move(message.body));
  if (auto bytes = scan_byte_array(message.body)) return Payload(std::move(*bytes));
  // Only a refused body gets here: the reader tells a JSON array with a
  // value that is not a byte from a text that is no array at all.
  auto start = message.body.find_first_not_of(" \t\n\r");
  bool array = start != std::string::npos && message.body[start] == '[' &&
               nlohmann::json::accept(message.body);
  return fail(array ? "invalid command message: bytes holds a value that is not a byte"
                    : "invalid command message: bytes is not an array");
}

bool is_local_call(const CallMessage& message, std::string_view top_address,
                   bool (*is_app_address)(std::string_view)) {
  // A call counts as local only when it came from the top frame and both that frame's URL and the
  // top address are app addresses.
  return message.top_frame && is_app_address(message.frame_url) && is_app_address(top_address);
}

std::string reply_text(const CommandResponder::Answer& answer, std::string_view command) {
  // An ok answer's text is spliced in raw, so "42" gives {"ok":true,"value":42}; an ok answer that
  // is not JSON becomes an error naming the command.
  if (answer.ok && nlohmann::json::accept(answer.text)) {
    return fmt::format("{{\"ok\":true,\"value\":{}}}", answer.text);
  }
  std::string error = answer.ok
                          ? fmt::format("command {} answered with a text that is not JSON", command)
                          : answer.text;
  // The error is dumped as a JSON string with invalid UTF-8 replaced, so dump does not throw and
  // the page gets a string to reject with.
  return fmt::format(
      "{{\"ok\":false,\"error\":{}}}",
      nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A payload that is not JSON gives no script. The event name is quoted by the JSON writer, so
// quotes in it cannot end the string, and the guard skips pages without the bridge: event "ready"
// with payload {} gives window.sashBridge && window.sashBridge.dispatch("ready", {});
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) return std::nullopt;
  std::string script = "window.sashBridge && window.sashBridge.dispatch(";
  script += nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  script += ", ";
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace sash::bridge
