/*
 * Decides from a call's method and parameters whether the session's browser extension is too old
 * for what is asked. The checks run in a fixed order and the first failure is returned, so a call
 * that breaks several rules reports one error; an empty result lets the call go on. Each gate
 * pairs a version predicate from the protocol library with a builder for its refusal, and the peer
 * version is fetched from the shared registries only after the parameters have asked for the
 * feature. The caller's parameters are edited in place along the way.
 */
#include "tolva/daemon/queue/gates.hpp"

#include <string>

#include "tolva/protocol/system.hpp"

namespace tolva::daemon::queue {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

namespace {

// The peer protocol version of the session's owning browser, when both are still registered.
// The browser reference is dropped before the dispatch goes on.
std::optional<std::string> peer_protocol(const SessionId& session, DaemonState& state) {
    auto s = state.sessions->get(session);
    if (!s) return std::nullopt;
    auto browser = state.browsers->get(s->browser_id);
    if (!browser) return std::nullopt;
    // Returned as a string of its own, so it stays valid after the browser reference is gone.
    return browser->facts.extension_protocol_version;
}

// A missing member, a non-string value or non-object params count as no match rather than an
// error; the type test must stay ahead of get_ref, which throws on a mismatch.
bool string_member_is(const json& params, const char* key, std::initializer_list<std::string_view> values) {
    if (!params.is_object()) return false;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return false;
    const auto& v = it->get_ref<const std::string&>();
    for (auto x : values)
        if (v == x) return true;
    return false;
}

RpcError borrow_timeout_refusal(const std::string& actual) {
    // The version here is only text for the client: the decision is made by the predicate passed
    // beside this builder, so the two must be changed together.
    return RpcError{ErrorCode::Unsupported,
                    "Custom tab-borrow confirmation waits require extension protocol 1.2; update the extension or omit "
                    "--timeout to use its default wait",
                    json{{"reason", "unsupported_feature"},
                         {"operation", "tab borrow --timeout"},
                         {"component", "extension"},
                         {"required_protocol", "1.2"},
                         {"actual_protocol", actual}}};
}

RpcError click_move_click_refusal(const std::string& actual) {
    return RpcError{ErrorCode::Unsupported, "click-move-click requires extension protocol 1.7; update the extension",
                    json{{"effect_state", "none"}, {"required_protocol", "1.7"}, {"actual_protocol", actual}}};
}

RpcError target_control_refusal(const std::string& actual) {
    return RpcError{ErrorCode::Unsupported,
                    "Target control and action conditions require extension protocol 1.8 or a later compatible 1.x "
                    "version; update the extension",
                    json{{"reason", "unsupported_feature"},
                         {"phase", "negotiate"},
                         {"effect_state", "none"},
                         {"required_protocol", "1.8"},
                         {"actual_protocol", actual},
                         {"recovery",
                          "Update the extension to use target control or action conditions. With a current CLI and an "
                          "older extension, pass --policy strict on every sync/enable and step for legacy behavior. "
                          "Strict policy does not make expect conditions available on old peers."}}};
}

}  // namespace

std::optional<RpcError> check_feature_gates(Method method, json& params, const SessionId& session, DaemonState& state) {
    auto name = protocol::wire_name(method);
    // Looked up once and only when a gate applies; a vanished session or browser passes.
    auto refused_below = [&](bool (*gate)(std::string_view), RpcError (*refusal)(const std::string&)) -> std::optional<RpcError> {
        auto peer = peer_protocol(session, state);
        if (peer && !gate(*peer)) return refusal(*peer);
        return std::nullopt;
    };
    if (name == "tool.tab_borrow" && params.is_object()) {
        if (auto it = params.find("confirm"); it != params.end()) {
            // Null is accepted like a boolean and stripped; a string such as "yes" is refused
            // before any version lookup.
            if (!it->is_null() && !it->is_boolean())
                return RpcError{ErrorCode::InvalidParams, "confirm must be a boolean", std::nullopt};
            params.erase(it);
        }
        // Searched afresh because the erase above invalidates iterators. A null timeout counts as
        // omitted and needs no gate.
        if (auto it = params.find("confirmation_timeout_ms"); it != params.end() && !it->is_null())
            if (auto r = refused_below(protocol::supports_borrow_confirmation_timeout, borrow_timeout_refusal)) return r;
    }
    if (name == "tool.drag" && string_member_is(params, "mode", {"click-move-click"}))
        if (auto r = refused_below(protocol::supports_click_move_click, click_move_click_refusal)) return r;
    // Applies to every method. A control_policy of "strict" passes, but an expect member triggers
    // the gate by its mere presence, even when null.
    if (string_member_is(params, "control_policy", {"auto", "target"}) || (params.is_object() && params.contains("expect")))
        if (auto r = refused_below(protocol::supports_target_control, target_control_refusal)) return r;
    return std::nullopt;
}

}  // namespace tolva::daemon::queue
