#include "tolva/daemon/ipc/extra_routes.hpp"

#include "tolva/daemon/sessions/start_requests.hpp"
#include "tolva/daemon/sessions/stop.hpp"
#include "tolva/daemon/transfer/handlers.hpp"

namespace tolva::daemon::ipc {

using protocol::Method;

boost::asio::awaitable<std::optional<ResponseBody>> route_extra(std::string request_id, Method method, nlohmann::json params,
                                                                std::shared_ptr<DaemonState> state) {
    switch (method) {
        case Method::SessionRequest: co_return co_await handle_session_request(std::move(params), state);
        case Method::SessionStartTracked:
            co_return co_await handle_session_start_tracked(std::move(request_id), std::move(params), state);
        case Method::SessionStop: co_return co_await handle_session_stop(std::move(request_id), std::move(params), state);
        case Method::SessionStopAll: {
            auto guard = state->aborts->register_key(request_id);
            if (!guard)
                co_return ResponseBody(std::unexpected(protocol::RpcError{
                    protocol::ErrorCode::ProtocolError, "session.stop_all cancellation registration failed: " + guard.error(),
                    std::nullopt}));
            co_return co_await handle_session_stop_all(state, guard->token());
        }
        case Method::TransferBegin: co_return handle_transfer_begin(state, params);
        case Method::TransferChunk: co_return handle_transfer_chunk(state, params);
        case Method::TransferFinish: co_return handle_transfer_finish(state, params);
        case Method::TransferRead: co_return handle_transfer_read(state, params);
        case Method::TransferRelease: co_return handle_transfer_release(state, params);
        default: co_return std::nullopt;
    }
}

}  // namespace tolva::daemon::ipc
