#pragma once
// The extension's "audit.request": list, get, delete, configure and open_directory.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tolva/daemon/audit/store.hpp"
#include "tolva/protocol/error.hpp"

namespace tolva::daemon::audit {

inline constexpr std::string_view REQUEST_FAILED = "Audit request failed. Check local storage, task availability, or retry.";

// The program that shows a folder in the desktop's file manager.
inline constexpr const char* FOLDER_OPENER = "xdg-open";

// Runs on the calling thread. `remote` marks a connection that came through the gateway with a
// device grant: opening a folder would happen on this machine, not the remote user's, so it is
// refused there.
std::expected<nlohmann::json, protocol::RpcError> handle_audit_request(AuditStore& store, const std::string& browser_id,
                                                                      const nlohmann::json& params, bool remote);

// Requests wait behind at most this many jobs of the writer thread. An extension sends requests
// far faster than a run file is read, so without a bound its requests would pile up in memory;
// past it a request is answered at once as failed.
inline constexpr std::size_t REQUEST_BACKLOG = 64;

// The same on the store's writer thread; `reply` runs there with the outcome.
void submit_audit_request(const std::shared_ptr<AuditStore>& store, std::string browser_id, nlohmann::json params,
                          bool remote, std::function<void(std::expected<nlohmann::json, protocol::RpcError>)> reply);

}  // namespace tolva::daemon::audit
