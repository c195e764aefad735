#pragma once
// The daemon status call, made by the `status` command and by the probe that looks for a
// running daemon.

#include <expected>

#include "tolva/ipc_client/connection.hpp"
#include "tolva/ipc_client/error.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::ipc_client {

// One system.status request with a fresh id; params are `{}` or `{"wait_for_browser_ms": n}`.
std::expected<protocol::tools::StatusResult, IpcCallError> status(IpcConnection& conn,
                                                                  const protocol::tools::StatusParams& params,
                                                                  Limits limits);

}  // namespace tolva::ipc_client
