#pragma once
// Parameters that ask an older extension for behaviour it does not have are refused before
// anything is sent, with a message naming the protocol version the extension needs.

#include <optional>

#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::queue {

// Checks (and strips) the "confirm" member of a tab borrow, then the extension feature gates
// against the protocol version the session's browser announced. A session or browser that
// cannot be found passes: forwarding reports it.
std::optional<protocol::RpcError> check_feature_gates(protocol::Method method, nlohmann::json& params,
                                                      const SessionId& session, DaemonState& state);

}  // namespace tolva::daemon::queue
