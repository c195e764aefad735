/*
 * Builds the JavaScript that carries command answers and events into a page, and by default
 * delivers it through the backend's eval. Each script first tests for the page's internals object,
 * so it does nothing where that is absent. The default deliveries ignore document numbers and
 * discard eval's result, so a failed delivery goes unreported.
 */
#include "desktop/framework/core/window.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"

namespace fw {

std::unexpected<Error> Window::unsupported(std::string_view what) {
  return fail(fmt::format("{} is {}", what, kNotSupportedHere));
}

std::string Webview::ipc_response_script(const IpcResponse& r) {
  std::string script;
  if (r.bytes) {
    // Answers of many megabytes are encoded straight into the script, not into a text copied there.
    script = fmt::format("window.__FW_INTERNALS__&&window.__FW_INTERNALS__.settleBytes({},{},\"", r.callback, r.ok);
    // Base64 has no quotes or backslashes, so it needs no escaping inside the string literal.
    common::base64::append_encoded(script, r.bytes->data(), r.bytes->size());
    script += "\")";
  } else {
    script = fmt::format("window.__FW_INTERNALS__&&window.__FW_INTERNALS__.settle({},{},", r.callback, r.ok);
    script.reserve(script.size() + r.json.size() + 1);
    script += r.json;
    script += ')';
  }
  return script;
}

std::string Webview::event_script(const std::string& event, const std::string& payload_json) {
  // The name is quoted as JSON, with invalid UTF-8 replaced rather than throwing; the payload goes
  // in verbatim and must already be JSON.
  return fmt::format("window.__FW_INTERNALS__&&window.__FW_INTERNALS__.dispatch({},{})",
                     nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     payload_json);
}

void Webview::deliver_ipc_response(IpcResponse r) { (void)eval(ipc_response_script(r)); }

void Webview::deliver_event(const std::string& event, const std::string& payload_json, uint64_t) {
  (void)eval(event_script(event, payload_json));
}

}  // namespace fw
