#pragma once
// `tolva daemon`: its grammar (start, stop, restart, pair, devices, revoke), the start options
// shared by start and restart, and the pure checks that turn them into a server configuration.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/values.hpp"
#include "tolva/daemon/options.hpp"

namespace tolva::cli::daemon {

enum class DaemonMode : std::uint8_t { Local, Server };

inline constexpr std::uint16_t default_ws_port = 52800;

struct StartArgs {
    DaemonMode mode = DaemonMode::Local;
    std::optional<std::string> listen;  // an IPv4 or IPv6 address, as typed
    std::optional<std::string> public_url;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<Duration> pairing_ttl;
    std::optional<Duration> device_ttl;
    std::optional<Duration> renew_after;
    std::optional<std::uint64_t> max_connections;
    std::optional<std::uint32_t> authorize_rate_limit;
    bool allow_local_file_transfers = false;
    std::optional<std::uint16_t> port;
    bool foreground = false;
    std::optional<Duration> session_idle;
    std::optional<Duration> daemon_idle;
};

struct RevokeArgs {
    std::optional<std::string> device_id;
    bool all = false;
};

struct Start { StartArgs args; };
struct Stop {};
struct Restart { StartArgs args; };
struct Pair {};
struct Devices {};
struct Revoke { RevokeArgs args; };

using DaemonCmd = std::variant<Start, Stop, Restart, Pair, Devices, Revoke>;

// No server configuration for local mode, a checked one for server mode, or the first refusal.
std::expected<std::optional<tolva::daemon::ServerConfig>, std::string> server_config(const StartArgs& options);

// A command-line duration in the daemon's unit; a span longer than that holds means "never".
tolva::daemon::Duration to_daemon(const Duration& d);

// Grammar.
void declare_start_args(args::Command& command);
args::Command daemon_command();
StartArgs read_start_args(const args::Matches& matches);
DaemonCmd read_daemon_cmd(const args::Matches& daemon_matches);

// Runs one daemon sub-command; output on standard output.
std::expected<void, LocalError> dispatch(DaemonCmd command);

// The bodies of the sub-commands, one each.
std::expected<void, LocalError> run_start(const StartArgs& args);
std::expected<void, LocalError> stop_local_daemon();
std::expected<void, LocalError> run_restart(const StartArgs& args);
std::expected<void, LocalError> run_pair();
std::expected<void, LocalError> run_devices();
std::expected<void, LocalError> run_revoke(const RevokeArgs& args);

}  // namespace tolva::cli::daemon
