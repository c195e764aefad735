#pragma once
// The transfer methods of the request socket: each decodes its params, makes one call into the
// transfer registry and answers its outcome. None of them waits.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/ipc/server.hpp"
#include "tolva/daemon/state.hpp"

namespace tolva::daemon::ipc {

ResponseBody handle_transfer_begin(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_chunk(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_finish(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_read(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_release(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);

// transfer.chunk answered from its request line, its payload decoded where it lies in the line.
// Only the plain form a client writes is taken (an object of "id", "method" and "params", the
// params exactly the chunk's three members, no escapes in the payload); anything else is left to
// the general path, which answers it as before.
std::optional<InPlaceReply> transfer_chunk_in_place(const std::shared_ptr<DaemonState>& state, std::string_view line);
InPlaceHandler transfer_in_place_handler(std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::ipc
