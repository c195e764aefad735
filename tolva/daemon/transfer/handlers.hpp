#pragma once
// The transfer methods of the request socket: each decodes its params, makes one call into the
// transfer registry and answers its outcome. None of them waits.

#include <memory>

#include <nlohmann/json.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/state.hpp"

namespace tolva::daemon::ipc {

ResponseBody handle_transfer_begin(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_chunk(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_finish(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_read(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);
ResponseBody handle_transfer_release(const std::shared_ptr<DaemonState>& state, const nlohmann::json& params);

}  // namespace tolva::daemon::ipc
