/*
 * Builds the JavaScript that gives a page its `invoke`, `listen`, `emit` and `emitTo` calls,
 * joined from two pieces around one error text. On the page, a call is kept as a pending promise
 * and posted as JSON; `settle` or `settleBytes` later finishes it by its callback number, while
 * `dispatch` runs the handlers that `listen` stored for an event. Listening and emitting are
 * themselves calls, so they share the pending table and the counter. The value a post returns
 * decides when old calls fail and listeners register again.
 */
#include <string>

#include "desktop/framework/core/app.hpp"

namespace fw {

// Page side of the call and event plumbing. It talks to the native side only
// through window.ipc (installed by the backend before any page script) and
// keeps its own references, so later page scripts cannot intercept it.
std::string App::internals_script() {
  // The script stops at once if its object is already on the window, so running it twice in one
  // document does not reset the pending calls. This piece ends right after `var RESTORED = ` so
  // that the error text can follow as the value.
  static constexpr std::string_view head = R"JS((function () {
  if (window.__FW_INTERNALS__ || !window.ipc) return;
  var RESTORED = )JS";
  // Calls and listeners draw numbers from one counter: a first `invoke` takes 1 and 2, and a
  // `listen` after it takes 3 for its handler, then 4 and 5 for its call. A call enters `pending`
  // before the post, so an answer during the post still finds it. If that post returns 1 while
  // `shown` is 0, the call is marked 1 first, so `shownAgain(1)` rejects the calls marked 0 and
  // keeps this one. `shown` is raised before the listeners register again, so those calls do not
  // start another round.
  static constexpr std::string_view body = R"JS(;
  var post = window.ipc.postMessage;
  var stringify = JSON.stringify;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  // How many times the engine has shown this window again from its back/forward cache, as the
  // bridge answers each post (a bridge that answers nothing never shows a window again).
  var shown = 0;
  function answered(count) { return typeof count === 'number' ? count : shown; }
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var callback = nextId++;
      var error = nextId++;
      var call = { resolve: resolve, reject: reject, shown: shown };
      pending.set(callback, call);
      var msg = { cmd: cmd, callback: callback, error: error,
                  options: { headers: (options && options.headers) || {} } };
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (args instanceof Uint8Array) msg.bytes = toBase64(args);
      else msg.payload = args === undefined ? {} : args;
      var now;
      try { now = answered(post(stringify(msg))); } catch (e) { pending.delete(callback); reject(String(e)); return; }
      call.shown = now;
      if (now > shown) shownAgain(now);
    });
  }
  function settle(callback, ok, value) {
    var p = pending.get(callback);
    if (!p) return;
    pending.delete(callback);
    (ok ? p.resolve : p.reject)(value);
  }
  function settleBytes(callback, ok, text) { settle(callback, ok, fromBase64(text)); }
  // A page the engine shows again from its back/forward cache is a new document to the bridge:
  // answers to calls made before the page was left go nowhere, so those calls fail now rather
  // than wait for ever, and its listeners listen again as the new document's. The bridge says so
  // in answer to the first post of the page once it is shown again, wherever in the restore the
  // page makes it, and this script asks at the engine's own "pageshow", heard before the page's
  // listeners.
  function shownAgain(now) {
    shown = now;
    var left = [];
    pending.forEach(function (p, callback) { if (p.shown < now) left.push(callback); });
    left.forEach(function (callback) {
      var p = pending.get(callback);
      pending.delete(callback);
      p.reject(RESTORED);
    });
    listeners.forEach(function (handlers, event) {
      handlers.forEach(function (h, id) {
        invoke('plugin:event|listen', { event: event, handler: id }).then(null, function () {});
      });
    });
  }
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted || !e.isTrusted) return;
    var now;
    try { now = answered(post()); } catch (_) { return; }
    if (now > shown) shownAgain(now);
  }, true);
  function dispatch(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    handlers.forEach(function (h) {
      try { h({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    function drop() { var m = listeners.get(event); if (m) m.delete(id); }
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { drop(); return invoke('plugin:event|unlisten', { event: event, eventId: id }); };
    }, function (e) { drop(); throw e; });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to',
                  { target: target, event: event, payload: payload === undefined ? null : payload });
  }
  var api = Object.freeze({ invoke: invoke, event: Object.freeze({ listen: listen, emit: emit, emitTo: emitTo }) });
  Object.defineProperty(window, '__FW_INTERNALS__', {
    value: Object.freeze({ api: api, settle: settle, settleBytes: settleBytes, dispatch: dispatch })
  });
})();
)JS";
  // A quote, backslash or newline would end or change the JavaScript literal, so such a text stops
  // the build.
  static_assert(kRestoredCallError.find_first_of("\"\\\n") == std::string_view::npos,
                "the error text goes into the script as a plain string literal");
  // `body` begins with the semicolon that ends the `var RESTORED` statement.
  return std::string(head) + '"' + std::string(kRestoredCallError) + '"' + std::string(body);
}

}  // namespace fw
