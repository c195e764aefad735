#pragma once
// Page scripts published by the framework and its plugins. An application that
// turns the global front-end API on lists them in its context; each one
// defines its global only when the framework's page global is there.
#include <string_view>

namespace fw::plugin_scripts {

// Publishes the framework's page global, __FW__ (invoke, event).
inline constexpr std::string_view kGlobalApi = R"JS((function () {
  var internals = window.__FW_INTERNALS__;
  if (!internals || window.__FW__) return;
  Object.defineProperty(window, '__FW__', { value: internals.api });
})();
)JS";

inline constexpr std::string_view kDeepLinkApi = R"JS((function () {
  var fw = window.__FW__;
  if (!fw || window.__FW_DEEP_LINK__) return;
  function call(cmd, args) { return fw.invoke('plugin:deep-link|' + cmd, args || {}); }
  Object.defineProperty(window, '__FW_DEEP_LINK__', { value: Object.freeze({
    getCurrent: function () { return call('get_current'); },
    isRegistered: function (protocol) { return call('is_registered', { protocol: protocol }); },
    register: function (protocol) { return call('register', { protocol: protocol }); },
    unregister: function (protocol) { return call('unregister', { protocol: protocol }); },
    onOpenUrl: function (handler) {
      return fw.event.listen('deep-link://new-url', function (e) { handler(e.payload); });
    }
  }) });
})();
)JS";

inline constexpr std::string_view kDialogApi = R"JS((function () {
  var fw = window.__FW__;
  if (!fw || window.__FW_DIALOG__) return;
  function call(cmd, args) { return fw.invoke('plugin:dialog|' + cmd, args || {}); }
  Object.defineProperty(window, '__FW_DIALOG__', { value: Object.freeze({
    ask: function (message, options) { return call('ask', { message: String(message), options: options || {} }); },
    confirm: function (message, options) { return call('confirm', { message: String(message), options: options || {} }); },
    message: function (message, options) { return call('message', { message: String(message), options: options || {} }); },
    open: function (options) { return call('open', { options: options || {} }); },
    save: function (options) { return call('save', { options: options || {} }); }
  }) });
})();
)JS";

inline constexpr std::string_view kShellApi = R"JS((function () {
  var fw = window.__FW__;
  if (!fw || window.__FW_SHELL__) return;
  function call(cmd, args) { return fw.invoke('plugin:shell|' + cmd, args || {}); }
  Object.defineProperty(window, '__FW_SHELL__', { value: Object.freeze({
    open: function (path, openWith) { return call('open', { path: String(path), with: openWith }); },
    execute: function (program, args, options) {
      return call('execute', { program: program, args: args || [], options: options || {} });
    },
    spawn: function (program, args, options) {
      return call('spawn', { program: program, args: args || [], options: options || {} });
    },
    stdinWrite: function (pid, buffer) { return call('stdin_write', { pid: pid, buffer: buffer }); },
    kill: function (pid) { return call('kill', { pid: pid }); }
  }) });
})();
)JS";

inline constexpr std::string_view kUpdaterApi = R"JS((function () {
  var fw = window.__FW__;
  if (!fw || window.__FW_UPDATER__) return;
  function call(cmd, args) { return fw.invoke('plugin:updater|' + cmd, args || {}); }
  Object.defineProperty(window, '__FW_UPDATER__', { value: Object.freeze({
    check: function (options) { return call('check', options || {}); },
    download: function (rid) { return call('download', { rid: rid }); },
    install: function (rid) { return call('install', { rid: rid }); },
    downloadAndInstall: function (rid) { return call('download_and_install', { rid: rid }); }
  }) });
})();
)JS";

}  // namespace fw::plugin_scripts
