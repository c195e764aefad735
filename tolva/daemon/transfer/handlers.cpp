#include "tolva/daemon/transfer/handlers.hpp"

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "tolva/daemon/transfer/registry.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::daemon::ipc {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;
namespace tools = protocol::tools;

namespace {

template <class T>
std::expected<T, RpcError> decode(const json& params) {
    auto r = common::json::from_value<T>(params);
    if (!r) return std::unexpected(RpcError{ErrorCode::InvalidParams, r.error().to_string(), std::nullopt});
    return std::move(*r);
}

template <class T>
ResponseBody reply(std::expected<T, RpcError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return common::json::to_value(*r);
}

}  // namespace

ResponseBody handle_transfer_begin(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferBeginParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!state->sessions->get(p->session_id))
        return std::unexpected(RpcError{ErrorCode::NotFound, fmt::format("session {} unknown", p->session_id), std::nullopt});
    return reply(state->transfers->begin_upload(p->session_id, p->name, p->byte_size));
}

ResponseBody handle_transfer_chunk(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferChunkParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->write_chunk(p->transfer_id, p->offset, p->data_base64));
}

ResponseBody handle_transfer_finish(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferIdParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->finish_upload(p->transfer_id));
}

ResponseBody handle_transfer_read(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferChunkParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->read_chunk(p->transfer_id, p->offset));
}

ResponseBody handle_transfer_release(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferIdParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return common::json::to_value(tools::TransferReleaseResult{state->transfers->release(p->transfer_id)});
}

}  // namespace tolva::daemon::ipc
