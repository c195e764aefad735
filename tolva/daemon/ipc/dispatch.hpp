#pragma once
// The request dispatcher: one computation per request frame read from the request socket.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::daemon::ipc {

using ResponseBody = std::expected<nlohmann::json, protocol::RpcError>;

// The fixed facts of one daemon run.
struct DaemonStatus {
    std::string sock_path;
    SteadyTime started;
    std::string daemon_version;
    std::string protocol_version;
    std::uint16_t ws_port = 0;
};

inline constexpr std::uint64_t WAIT_MS_LIMIT = 300000;
inline constexpr auto BROWSER_POLL = std::chrono::milliseconds(50);
// The longest a status or browser-list request waits for a browser to connect.
inline constexpr std::uint64_t BROWSER_WAIT_CAP_MS = 60000;

protocol::tools::StatusResult snapshot_with(const DaemonStatus& status, DaemonState& state);

boost::asio::awaitable<ResponseBody> dispatch_ipc_request(DaemonStatus status, std::string request_id,
                                                          protocol::Method method, nlohmann::json params,
                                                          std::shared_ptr<DaemonState> state);

ResponseBody handle_cancel(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);

using RequestHandler =
    std::function<boost::asio::awaitable<ResponseBody>(std::string id, protocol::Method method, nlohmann::json params)>;

RequestHandler full_handler(DaemonStatus status, std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::ipc
