#pragma once

#include <string_view>

namespace sash {

// The page side of the command bridge and of events. It expects the backend
// to have defined window.__SASH_TRANSPORT__(message) -> Promise<reply>
// first; it takes that function away from the page and exposes one internal,
// non-writable object instead:
//   __SASH_INTERNALS__.invoke(cmd, args) -> Promise (args: object or bytes)
//   __SASH_INTERNALS__.listen(event, fn) -> id, .unlisten(id)
// Events arrive through __SASH_INTERNALS__.dispatch(event, payload).
inline constexpr std::string_view k_bridge_script = R"JS(
(function () {
  'use strict';
  if (window.__SASH_INTERNALS__) return;
  var post = window.__SASH_TRANSPORT__;
  try { delete window.__SASH_TRANSPORT__; } catch (e) { window.__SASH_TRANSPORT__ = undefined; }
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var msg = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      msg.bytes = Array.from(view);
    } else {
      msg.payload = args === undefined ? {} : args;
    }
    return Promise.resolve(post(msg)).then(function (reply) {
      if (reply && reply.ok) return reply.value;
      throw (reply && typeof reply.error === 'string') ? reply.error : 'no answer from the application';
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
      if (l.event === event) {
        try { l.fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
      }
    });
  }
  Object.defineProperty(window, '__SASH_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

}  // namespace sash
