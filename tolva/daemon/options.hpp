#pragma once
// The daemon's start options and the server-mode configuration they may carry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolva::daemon {

using Duration = std::chrono::nanoseconds;

// Server mode: the remote gateway's configuration, filled by the command line's
// `server_config`. Its presence means server mode.
struct ServerConfig {
    std::string listen = "127.0.0.1";
    std::string public_url;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    Duration pairing_ttl = std::chrono::seconds(300);
    Duration device_ttl = std::chrono::seconds(7776000);
    Duration renew_after = std::chrono::seconds(2592000);
    std::uint64_t max_connections = 64;
    std::uint32_t authorize_rate_limit = 60;
    bool allow_local_file_transfers = false;
};

// What `daemon start` and `daemon restart` were asked for; absent values take the defaults.
struct StartOptions {
    std::optional<std::uint16_t> port;
    std::optional<Duration> session_idle;
    std::optional<Duration> daemon_idle;
    bool foreground = false;
    std::optional<ServerConfig> server;
};

inline constexpr std::uint16_t DEFAULT_WS_PORT = 52800;

// The options of one daemon run, carried through the foreground run into the shared state.
struct ForegroundOptions {
    std::optional<ServerConfig> server;
    std::optional<std::uint32_t> replaces_pid;
    Duration session_idle = std::chrono::seconds(300);
    Duration daemon_idle = std::chrono::seconds(600);
    Duration browser_wait = std::chrono::seconds(35);
    Duration liveness_window = std::chrono::seconds(60);
    Duration liveness_interval = std::chrono::seconds(15);
    Duration session_start_limit = std::chrono::seconds(15);
    // An armed extension silent this long is refused new calls.
    Duration unresponsive_after = std::chrono::seconds(40);
    Duration ws_upgrade_limit = std::chrono::seconds(5);
    Duration ws_handshake_limit = std::chrono::seconds(5);
    // How often the daemon looks for a newer release.
    Duration update_check_period = std::chrono::seconds(1800);
    std::uint16_t ws_port = DEFAULT_WS_PORT;
    bool allow_any_origin = false;
    bool daemonized = false;
};

}  // namespace tolva::daemon
