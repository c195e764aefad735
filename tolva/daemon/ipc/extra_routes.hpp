#pragma once
// The request methods served beside the dispatcher's own table: transfers, session stops,
// prepared and tracked starts, and the operation await and cancel.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/state.hpp"

namespace tolva::daemon::ipc {

// Nothing when the method is not one of these.
boost::asio::awaitable<std::optional<ResponseBody>> route_extra(std::string request_id, protocol::Method method,
                                                                nlohmann::json params, std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::ipc
