/*
 * Makes the daemon status call by handing the connection, the params and both limits to the shared
 * call helper, which supplies the id and decodes the reply.
 */
#include "tolva/ipc_client/status.hpp"

#include "tolva/ipc_client/client.hpp"

namespace tolva::ipc_client {

std::expected<protocol::tools::StatusResult, IpcCallError> status(IpcConnection& conn,
                                                                  const protocol::tools::StatusParams& params,
                                                                  Limits limits) {
    return ipc_call_fresh_id<protocol::tools::StatusResult>(conn, protocol::Method::SystemStatus, params, limits);
}

}  // namespace tolva::ipc_client
