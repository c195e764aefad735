/*
 * Parses one text message from a connected extension and routes it by frame kind: responses settle
 * a pending call, requests are answered through the client's sink, and events go on to
 * handle_event. Nothing is returned to the link's reader, so a bad message is logged and dropped
 * while the connection stays up.
 */
#include "tolva/daemon/ws/inbound.hpp"

#include "common/log/log.hpp"
#include "tolva/daemon/audit/request.hpp"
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
    // Moved out of the parsed frame, which goes right after: a result may be megabytes.
    if (auto* r = std::get_if<protocol::ResponseFrame>(&frame->value)) {
        if (!client->pending->resolve(r->id, std::move(r->body)))
            common::log::debug(WS_TARGET, "response for unknown rpc id (ignored)", {{"id", r->id}});
        return;
    }
    if (auto* q = frame->request()) {
        if (q->method == protocol::Method::AuditRequest) {
            // Absent params are passed on as JSON null. The callback holds its own copies of the
            // sink and the id, so it needs neither this frame nor the client when it runs.
            audit::submit_audit_request(state->audit, client->id, q->params.value_or(nullptr), client->remote,
                                        [sink = client->sink, id = q->id](std::expected<nlohmann::json, protocol::RpcError> body) {
                                            sink->send(protocol::ResponseFrame::serialize(protocol::ResponseFrame{id, std::move(body)}));
                                        });
            return;
        }
        // The error carries the request's own id, so the extension can match it to its call.
        protocol::RpcError err{protocol::ErrorCode::UnknownMethod, "Unsupported extension request", std::nullopt};
        client->sink->send(protocol::ResponseFrame::serialize(protocol::ResponseFrame{q->id, std::unexpected(err)}));
        return;
    }
    // Responses and requests have returned by now, so the dereference relies on the frame being an
    // event.
    handle_event(*frame->event(), client, state);
}

}  // namespace tolva::daemon::ws
