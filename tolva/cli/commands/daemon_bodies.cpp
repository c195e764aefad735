// The bodies of `daemon start` and `daemon stop`, which run the daemon lifecycle, and the
// remote-authorization sub-commands, which answer "not available yet" until the gateway is
// built into tolva.

#include <chrono>

#include "tolva/cli/commands/daemon.hpp"
#include "tolva/cli/commands/not_available.hpp"
#include "tolva/daemon/start.hpp"

namespace tolva::cli::daemon {

namespace {

LocalError from_daemon(const tolva::daemon::Error& e) {
    LocalError out{e.message, e.causes, e.os_error};
    return out;
}

tolva::daemon::Duration to_daemon(const Duration& d) {
    // The daemon counts in nanoseconds; a longer span than those hold means "never".
    constexpr std::uint64_t max_secs = 9'000'000'000ULL;
    if (d.seconds >= max_secs) return tolva::daemon::Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(d.seconds)) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

std::expected<void, LocalError> run_start(const StartArgs& args) {
    auto config = server_config(args);
    if (!config) return std::unexpected(ipc_client::local_error(config.error()));
    tolva::daemon::StartOptions start;
    start.port = args.port;
    if (args.session_idle) start.session_idle = to_daemon(*args.session_idle);
    if (args.daemon_idle) start.daemon_idle = to_daemon(*args.daemon_idle);
    start.foreground = args.foreground;
    if (*config) {
        const auto& c = **config;
        start.server = tolva::daemon::ServerConfig{c.listen,     c.public_url,          c.tls_cert,
                                                   c.tls_key,    to_daemon(c.pairing_ttl), to_daemon(c.device_ttl),
                                                   to_daemon(c.renew_after), c.max_connections, c.authorize_rate_limit,
                                                   c.allow_local_file_transfers};
    }
    if (auto r = tolva::daemon::run_start(start); !r) return std::unexpected(from_daemon(r.error()));
    return {};
}

std::expected<void, LocalError> stop_local_daemon() {
    if (auto r = tolva::daemon::stop_local_daemon(); !r) return std::unexpected(from_daemon(r.error()));
    return {};
}

std::expected<void, LocalError> run_pair() { return std::unexpected(not_available_local("daemon pair")); }

std::expected<void, LocalError> run_devices() { return std::unexpected(not_available_local("daemon devices")); }

std::expected<void, LocalError> run_revoke(const RevokeArgs&) {
    return std::unexpected(not_available_local("daemon revoke"));
}

}  // namespace tolva::cli::daemon
