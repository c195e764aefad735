#include "tolva/daemon/ws/events.hpp"

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/sessions/stop.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::daemon::ws {

namespace {

constexpr std::string_view WS_TARGET = "tolva::daemon::ws";
using nlohmann::json;

std::optional<std::string> text_member(const json& payload, const char* name) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void dialog_changed(const json& payload, const BrowserClient& client, DaemonState& state) {
    auto session_id = text_member(payload, "session_id");
    if (!session_id) return;
    auto session = state.sessions->get(*session_id);
    if (!session || session->browser_id != client.id) return;
    state.dialog_operations->dialog_changed(payload);
    auto operation_id = text_member(payload, "operation_id");
    if (!operation_id) return;
    auto operation = state.dialog_operations->get(*session_id, *operation_id);
    if (!operation) return;
    if (auto entry = state.inflight->get(operation->request_id); entry && entry->session_id == *session_id)
        entry->set_dialog(payload.contains("dialog") && payload["dialog"].is_object());
}

void session_ended(const json& payload, const BrowserClient& client, DaemonState& state) {
    auto session_id = text_member(payload, "session_id");
    auto reason = text_member(payload, "reason");
    // The tab id is an unsigned 64-bit number: a negative one does not decode.
    if (!payload.is_object() || !session_id || !reason || !payload.contains("tab_id") || !payload["tab_id"].is_number_unsigned()) {
        common::log::warn(WS_TARGET, "invalid session.ended payload");
        return;
    }
    auto tab_id = payload["tab_id"].get<std::uint64_t>();
    if (session_id->empty() || *reason != "user_moved_tab" || tab_id == 0) {
        common::log::warn(WS_TARGET, "invalid session.ended reason or resource identity");
        return;
    }
    auto session = state.sessions->get(*session_id);
    if (!session) {
        common::log::debug(WS_TARGET, "session.ended for unknown session id", {{"session", *session_id}});
        return;
    }
    if (session->browser_id != client.id) {
        common::log::warn(WS_TARGET, "ignoring session.ended from a browser that does not own this session",
                          {{"session", *session_id}, {"sender", client.id}});
        return;
    }
    for (auto& c : state.inflight->cancel_session(*session_id, CancelReason::MovedTab)) {
        if (!c.browser_id || !c.call_id) continue;
        if (auto sent = queue::forward_cancel(state, *c.browser_id, *c.call_id); !sent)
            common::log::warn(WS_TARGET, "failed to forward session cancellation to extension",
                              {{"browser_id", *c.browser_id}, {"ws_rpc_id", *c.call_id}, {"err", sent.error()}});
    }
    if (sessions::forget_session(state, *session_id, "user_moved_tab")) {
        state.transfers->release_session(*session_id);
        state.dialog_operations->remove_session(*session_id);
        common::log::info(WS_TARGET, "session ended: user moved a controlled tab",
                          {{"session", *session_id}, {"tab_id", tab_id}});
    }
}

void window_closed(const json& payload, const BrowserClient& client, DaemonState& state) {
    auto session_id = text_member(payload, "session_id");
    if (!session_id) {
        common::log::warn(WS_TARGET, "session.window_closed event missing session_id");
        return;
    }
    std::vector<protocol::tools::ReturnFailure> failures;
    if (auto it = payload.find("return_failures"); it != payload.end()) {
        auto decoded = common::json::from_value<std::vector<protocol::tools::ReturnFailure>>(*it);
        if (decoded)
            failures = std::move(*decoded);
        else
            common::log::warn(WS_TARGET, "invalid session.window_closed return_failures payload",
                              {{"err", decoded.error().to_string()}, {"session", *session_id}});
    }
    if (auto session = state.sessions->get(*session_id); session && session->browser_id != client.id) {
        common::log::warn(WS_TARGET, "ignoring session.window_closed from a browser that does not own this session",
                          {{"session", *session_id}, {"sender", client.id}, {"owner", session->browser_id}});
        return;
    }
    if (sessions::forget_session(state, *session_id, "session_window_closed")) {
        state.transfers->release_session(*session_id);
        state.dialog_operations->remove_session(*session_id);
        common::log::info(WS_TARGET, "session removed: user closed Agent Window", {{"session", *session_id}});
    } else {
        common::log::debug(WS_TARGET, "session.window_closed for unknown session id", {{"session", *session_id}});
    }
    for (const auto& f : failures)
        common::log::warn(WS_TARGET, "borrowed tab could not be returned before Agent Window closed",
                          {{"session", *session_id}, {"tab_id", f.tab_id}, {"code", std::string(protocol::wire_name(f.code))}, {"message", f.message}});
}

void user_interrupt(const json& payload, const BrowserClient& client, DaemonState& state) {
    auto session_id = text_member(payload, "session_id");
    if (!session_id || session_id->empty()) {
        common::log::warn(WS_TARGET, "session.user_interrupt event missing session_id");
        return;
    }
    if (auto session = state.sessions->get(*session_id); session && session->browser_id != client.id) {
        common::log::warn(WS_TARGET, "ignoring session.user_interrupt from a browser that does not own this session",
                          {{"session", *session_id}, {"sender", client.id}, {"owner", session->browser_id}});
        return;
    }
    auto cancelled = state.inflight->cancel_session(*session_id, CancelReason::UserInterrupt);
    common::log::info(WS_TARGET, "user-interrupt: cancelled inflight tools",
                      {{"session", *session_id}, {"count", static_cast<std::uint64_t>(cancelled.size())}});
    for (auto& c : cancelled) {
        if (!c.browser_id || !c.call_id) continue;
        if (auto sent = queue::forward_cancel(state, *c.browser_id, *c.call_id); !sent)
            common::log::warn(WS_TARGET, "failed to forward user-interrupt cancel to extension",
                              {{"browser", *c.browser_id}, {"ws_rpc_id", *c.call_id}, {"err", sent.error()}});
    }
    state.audit->post_marker(*session_id, "user_interrupt");
    state.interrupts->mark(*session_id);
}

}  // namespace

void handle_event(const protocol::EventFrame& event, const std::shared_ptr<BrowserClient>& client,
                  const std::shared_ptr<DaemonState>& state) {
    using protocol::EventName;
    switch (event.event) {
        case EventName::AuditContext: state->audit->post_context(client->id, event.payload); return;
        case EventName::SystemHeartbeat:
            client->arm();
            common::log::debug(WS_TARGET, "heartbeat", {{"id", client->id}});
            return;
        case EventName::DialogChanged: dialog_changed(event.payload, *client, *state); return;
        case EventName::SessionActivity:
            if (auto a = common::json::from_value<protocol::tools::Activity>(event.payload))
                state->sessions->update_activity(a->session_id, client->id, a->idle_protected);
            return;
        case EventName::SessionInteractionChanged:
            if (auto c = common::json::from_value<protocol::tools::Change>(event.payload))
                state->sessions->update_interaction(c->session_id, client->id, c->interaction);
            return;
        case EventName::SessionEnded: session_ended(event.payload, *client, *state); return;
        case EventName::SessionWindowClosed: window_closed(event.payload, *client, *state); return;
        case EventName::SessionUserInterrupt: user_interrupt(event.payload, *client, *state); return;
        default:
            common::log::debug(WS_TARGET, "event received (no handler yet)",
                               {{"event", std::string(protocol::wire_name(event.event))}});
            return;
    }
}

}  // namespace tolva::daemon::ws
