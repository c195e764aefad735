#pragma once
// tool.debug "activity" and "wait": what a session is executing, and a bounded wait until it is
// no longer executing a command. Both are answered by the daemon, never forwarded, and take no
// part in the session's busy flag, so they are answered while a command of the session runs.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::operations {

inline constexpr std::uint32_t MAX_DEBUG_WAIT_MS = 60000;
inline constexpr std::uint32_t DEFAULT_DEBUG_WAIT_MS = 10000;
inline constexpr std::size_t MAX_COMMAND_ID_BYTES = 200;
inline constexpr auto DEBUG_WAIT_POLL = std::chrono::milliseconds(100);

// tool.debug whose "action" is the string "wait" or "activity".
bool answered_by_daemon(protocol::Method method, const nlohmann::json& params);

boost::asio::awaitable<std::expected<nlohmann::json, protocol::RpcError>> answer_debug(nlohmann::json params,
                                                                                       AbortToken cancelled,
                                                                                       std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::operations
