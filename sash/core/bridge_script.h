#pragma once

#include <string_view>

namespace sash {

// The page side of the command bridge and of events. It expects the backend
// to have defined window.__SASH_TRANSPORT__(message) -> Promise<reply>
// first; it takes that function away from the page and exposes one internal,
// non-writable object instead:
//   __SASH_INTERNALS__.invoke(cmd, args) -> Promise (args: object or bytes)
//   __SASH_INTERNALS__.listen(event, fn) -> id, .unlisten(id)
//   __SASH_INTERNALS__.transformCallback(fn) -> handler id, for the
//     `handler` argument of plugin:event|listen and plugin:app|register_listener
// Events arrive through __SASH_INTERNALS__.dispatch(event, payload). The page
// keeps every listener: one added with listen(), and one registered through
// plugin:event|listen (kept under the returned event id until
// plugin:event|unlisten) or plugin:app|register_listener (until
// remove_listener) once the application has accepted it; its handler gets
// {event, id, payload}.
inline constexpr std::string_view k_bridge_script = R"JS(
(function () {
  'use strict';
  if (window.__SASH_INTERNALS__) return;
  var post = window.__SASH_TRANSPORT__;
  try { delete window.__SASH_TRANSPORT__; } catch (e) { window.__SASH_TRANSPORT__ = undefined; }
  var listeners = new Map();
  var nextId = 1;
  var callbacks = new Map();
  var nextCallback = 1;
  function transformCallback(fn) {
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
      if (reply && reply.ok) { track(msg.cmd, msg.payload, reply.value); return reply.value; }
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
      if (l.event !== event) return;
      try {
        if (l.fn) l.fn({ event: event, payload: payload });
        else if (callbacks.has(l.handler)) callbacks.get(l.handler)({ event: event, id: l.id, payload: payload });
      } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__SASH_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch,
                           transformCallback: transformCallback }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

}  // namespace sash
