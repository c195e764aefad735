// The bodies of `daemon start`, `daemon stop` and the remote-authorization sub-commands. They
// answer "not available yet" until the daemon lifecycle and the gateway are built into tolva.

#include "tolva/cli/commands/daemon.hpp"
#include "tolva/cli/commands/not_available.hpp"

namespace tolva::cli::daemon {

std::expected<void, LocalError> run_start(const StartArgs& args) {
    if (auto c = server_config(args); !c) return std::unexpected(ipc_client::local_error(c.error()));
    return std::unexpected(not_available_local("daemon start"));
}

std::expected<void, LocalError> stop_local_daemon() { return std::unexpected(not_available_local("daemon stop")); }

std::expected<void, LocalError> run_pair() { return std::unexpected(not_available_local("daemon pair")); }

std::expected<void, LocalError> run_devices() { return std::unexpected(not_available_local("daemon devices")); }

std::expected<void, LocalError> run_revoke(const RevokeArgs&) {
    return std::unexpected(not_available_local("daemon revoke"));
}

}  // namespace tolva::cli::daemon
