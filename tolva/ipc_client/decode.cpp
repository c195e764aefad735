/*
 * Takes a reply line through three checks in turn, parse, frame kind and id, before the result or
 * the daemon's error is handed on; the first check that fails decides which local error the caller
 * sees.
 */
#include "tolva/ipc_client/decode.hpp"

#include "tolva/protocol/frame.hpp"

namespace tolva::ipc_client {

std::expected<nlohmann::json, IpcCallError> response_result(std::string_view line, std::string_view expected_id) {
    auto frame = protocol::Frame::parse(line);
    if (!frame) return std::unexpected(IpcCallError(local_error("decode IPC response", {frame.error().to_string()})));
    auto* response = std::get_if<protocol::ResponseFrame>(&frame->value);
    if (!response)
        return std::unexpected(IpcCallError(local_error("unexpected frame from daemon: " + protocol::debug_string(*frame))));
    // The id decides before the body: an error meant for another request is not ours to report.
    if (response->id != expected_id)
        return std::unexpected(IpcCallError(local_error("IPC response id mismatch: expected " + std::string(expected_id) +
                                                        ", got " + response->id)));
    // The daemon's error leaves as an RpcError, so the caller finds it through rpc() while local()
    // is null.
    if (!response->body) return std::unexpected(IpcCallError(std::move(response->body.error())));
    return std::move(*response->body);
}

}  // namespace tolva::ipc_client
