#include "tolva/daemon/ws/inbound.hpp"

#include "common/log/log.hpp"
#include "tolva/daemon/ws/events.hpp"
#include "tolva/protocol/frame.hpp"

namespace tolva::daemon::ws {

namespace {
constexpr std::string_view WS_TARGET = "tolva::daemon::ws";
}

void handle_inbound_text(std::string_view text, const std::shared_ptr<BrowserClient>& client,
                         const std::shared_ptr<DaemonState>& state) {
    auto frame = protocol::Frame::parse(text);
    if (!frame) {
        common::log::warn(WS_TARGET, "invalid inbound frame", {{"err", frame.error().to_string()}});
        return;
    }
    if (auto* r = frame->response()) {
        if (!client->pending->resolve(r->id, r->body))
            common::log::debug(WS_TARGET, "response for unknown rpc id (ignored)", {{"id", r->id}});
        return;
    }
    if (auto* q = frame->request()) {
        protocol::RpcError err;
        if (q->method == protocol::Method::AuditRequest) {
            // The audit store answers no action in this build; every failure reads the same.
            err = {protocol::ErrorCode::ProtocolError,
                   "Audit request failed. Check local storage, task availability, or retry.", std::nullopt};
        } else {
            err = {protocol::ErrorCode::UnknownMethod, "Unsupported extension request", std::nullopt};
        }
        client->sink->send(protocol::ResponseFrame::serialize(protocol::ResponseFrame{q->id, std::unexpected(err)}));
        return;
    }
    handle_event(*frame->event(), client, state);
}

}  // namespace tolva::daemon::ws
