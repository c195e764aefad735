#include "tolva/daemon/ipc/extra_routes.hpp"

#include "tolva/daemon/transfer/handlers.hpp"

namespace tolva::daemon::ipc {

using protocol::Method;

boost::asio::awaitable<std::optional<ResponseBody>> route_extra(std::string request_id, Method method, nlohmann::json params,
                                                                std::shared_ptr<DaemonState> state) {
    (void)request_id;
    switch (method) {
        case Method::TransferBegin: co_return handle_transfer_begin(state, params);
        case Method::TransferChunk: co_return handle_transfer_chunk(state, params);
        case Method::TransferFinish: co_return handle_transfer_finish(state, params);
        case Method::TransferRead: co_return handle_transfer_read(state, params);
        case Method::TransferRelease: co_return handle_transfer_release(state, params);
        default: co_return std::nullopt;
    }
}

}  // namespace tolva::daemon::ipc
