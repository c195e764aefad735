/*
 * Defines the grammar of the daemon command, reads the matches into a DaemonCmd and runs the
 * chosen alternative. The start and restart commands share one set of options, declared and read
 * under the same string ids, which therefore have to change together. Options left out stay empty
 * in StartArgs, so server_config can tell a typed value from a default before it fills the
 * defaults in. Its checks change nothing outside, which lets run_restart call it ahead of stopping
 * the daemon.
 */
#include "tolva/cli/commands/daemon.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "tolva/daemon/remote/config.hpp"

namespace tolva::cli::daemon {

using args::Arg;
using args::Command;

namespace {

// Each pair is seconds and nanoseconds: 300 s is 5 minutes, 7776000 s is 90 days and 2592000 s is
// 30 days. The help texts in declare_start_args repeat these values and must change with them.
constexpr Duration default_pairing_ttl{300, 0};
constexpr Duration default_device_ttl{7776000, 0};
constexpr Duration default_renew_after{2592000, 0};

// The copy supplies the terminating null that inet_pton needs and a string_view does not promise.
// IPv4 is tried before IPv6, host names are refused, and the result is the text as typed, not a
// normalised address.
args::Converted parse_ip(std::string_view text) {
    std::string copy(text);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return std::any(copy);
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) return std::any(copy);
    return std::unexpected(std::string("invalid IP address syntax"));
}

std::optional<Duration> duration_of(const args::Matches& m, std::string_view id) { return m.get<Duration>(id); }

}  // namespace

tolva::daemon::Duration to_daemon(const Duration& d) {
    // Stays below the roughly 9.22 billion seconds that a signed 64-bit nanosecond count can hold,
    // with room for the added nanoseconds. An input of 10 billion seconds becomes 9 billion;
    // smaller ones also fit the signed cast below.
    constexpr std::uint64_t max_secs = 9'000'000'000ULL;
    if (d.seconds >= max_secs) return std::chrono::seconds(max_secs) + std::chrono::nanoseconds(d.nanos);
    return std::chrono::seconds(static_cast<std::int64_t>(d.seconds)) + std::chrono::nanoseconds(d.nanos);
}

std::expected<std::optional<tolva::daemon::ServerConfig>, std::string> server_config(const StartArgs& o) {
    using tolva::daemon::ServerConfig;
    namespace remote = tolva::daemon::remote;
    if (o.mode == DaemonMode::Local) {
        // Tests presence, not value, so even typing a default such as --max-connections 64 is
        // refused in local mode. Port, foreground and the idle timeouts are not listed because
        // they are accepted there. A new server-only option has to be added to this condition.
        if (o.listen || o.public_url || o.tls_cert || o.tls_key || o.pairing_ttl || o.device_ttl || o.renew_after ||
            o.max_connections || o.authorize_rate_limit || o.allow_local_file_transfers)
            return std::unexpected(std::string("remote endpoint flags require --mode server"));
        return std::optional<ServerConfig>{};
    }
    if (o.daemon_idle) return std::unexpected(std::string("server mode stays running; omit --daemon-idle"));
    if (!o.public_url) return std::unexpected(std::string("server mode requires --public-url"));
    ServerConfig c;
    c.listen = o.listen.value_or("127.0.0.1");
    auto url = remote::validate_endpoint(*o.public_url);
    if (!url) return std::unexpected(url.error());
    // Stores the serialised form of the checked URL, which may differ from the typed text.
    c.public_url = url->serialize();
    c.tls_cert = o.tls_cert;
    c.tls_key = o.tls_key;
    c.pairing_ttl = to_daemon(o.pairing_ttl.value_or(default_pairing_ttl));
    c.device_ttl = to_daemon(o.device_ttl.value_or(default_device_ttl));
    c.renew_after = to_daemon(o.renew_after.value_or(default_renew_after));
    c.max_connections = o.max_connections.value_or(64);
    c.authorize_rate_limit = o.authorize_rate_limit.value_or(60);
    c.allow_local_file_transfers = o.allow_local_file_transfers;
    // Runs after the defaults are filled in, so it sees the final mix, for example a typed 10-day
    // device lifetime beside the default 30-day renewal interval.
    if (auto v = remote::validate(c); !v) return std::unexpected(v.error());
    if (c.allow_local_file_transfers) {
        auto typed = remote::validate_endpoint(*o.public_url);
        if (!typed) return std::unexpected(typed.error());
        // Compares the port of the public URL with the one the daemon will listen on, 52800 unless
        // --port is given. A URL naming port 8443 therefore passes only together with --port 8443.
        if (typed->port_or_default() != o.port.value_or(default_ws_port))
            return std::unexpected(std::string("local file transfers require the public URL to use the listening port"));
    }
    return std::optional<ServerConfig>{std::move(c)};
}

// The first string of each option is the id that read_start_args looks up. An option added here
// needs a matching read there, and then reaches both start and restart.
void declare_start_args(Command& c) {
    c.arg(Arg::option("mode", "mode", "MODE",
                      "Server mode exposes an authenticated extension endpoint and stays in the foreground")
              .values({"local", "server"})
              .default_text("local"));
    c.arg(Arg::option("listen", "listen", "LISTEN", "Server listener IP. Defaults to loopback; non-loopback requires TLS")
              .convert(parse_ip));
    c.arg(Arg::option("public_url", "public-url", "PUBLIC_URL",
                      "Public WebSocket URL, including its path, used in pairing links"));
    // Certificate and key require each other, so giving just one is refused while parsing.
    c.arg(Arg::option("tls_cert", "tls-cert", "TLS_CERT").path().requires_arg("tls_key"));
    c.arg(Arg::option("tls_key", "tls-key", "TLS_KEY").path().requires_arg("tls_cert"));
    // The default is only mentioned in the help here and is applied by server_config, so an
    // omitted option stays distinguishable from a typed one. The same holds for the other server
    // limits below.
    c.arg(Arg::option("pairing_ttl", "pairing-ttl", "PAIRING_TTL", "One-use pairing lifetime, default 5m (maximum 1h)")
              .convert(duration_converter()));
    c.arg(Arg::option("device_ttl", "device-ttl", "DEVICE_TTL", "Renewable device grant lifetime, default 90d")
              .convert(duration_converter()));
    c.arg(Arg::option("renew_after", "renew-after", "RENEW_AFTER", "Renew device grants after this interval, default 30d")
              .convert(duration_converter()));
    c.arg(Arg::option("max_connections", "max-connections", "MAX_CONNECTIONS",
                      "Maximum online remote browsers, default 64. Pairing and renewal use separate capacity")
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
    // The upper bound is what lets read_start_args narrow the value to 32 bits without loss.
    c.arg(Arg::option("authorize_rate_limit", "authorize-rate-limit", "AUTHORIZE_RATE_LIMIT",
                      "Authorization requests per minute per peer IP, default 60 (shared behind a proxy)")
              .convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
    c.arg(Arg::flag("allow_local_file_transfers", "allow-local-file-transfers",
                    "Allow file transfers for an authenticated browser on this same machine only"));
    // The range matches the 16-bit port field, so the later cast cannot change the number.
    c.arg(Arg::option("port", "port", "PORT", "Override the WebSocket port (default 52800)").convert(args::u64_in(0, 65535)));
    c.arg(Arg::flag("foreground", "foreground", "Run in the foreground, owned by the current terminal or supervisor"));
    c.arg(Arg::option("session_idle", "session-idle", "DURATION",
                      "Session idle timeout, e.g. `5m`, `30s`. Default 5 minutes; `0s` disables idle expiry")
              .convert(duration_converter()));
    c.arg(Arg::option("daemon_idle", "daemon-idle", "DURATION", "Daemon idle timeout, e.g. `10m`, `2s`. Default 10 minutes")
              .convert(duration_converter()));
}

Command daemon_command() {
    Command d("daemon", "Manage the local `tolva` daemon process");
    // read_daemon_cmd dereferences the sub-command match without a check and depends on this
    // requirement.
    d.subcommand_required = true;
    d.help_when_empty = true;
    Command start("start", "Start the daemon (server mode stays in the foreground)");
    declare_start_args(start);
    d.subcommand(std::move(start));
    d.subcommand(Command("stop", "Stop a running daemon by reading `~/.tolva/daemon.json`"));
    Command restart("restart", "Stop then start the daemon");
    declare_start_args(restart);
    d.subcommand(std::move(restart));
    d.subcommand(Command("pair", "Generate a one-use remote browser pairing link"));
    d.subcommand(Command("devices", "List paired remote browsers (no credentials are displayed)"));
    Command revoke("revoke", "Revoke a device grant, or all grants and outstanding pairing links");
    // Together the two rules ask for exactly one of a device id and --all: neither is refused, and
    // so are both.
    revoke.arg(Arg::positional_arg("device_id", "DEVICE_ID").required_unless("all").conflicts_with("all"));
    revoke.arg(Arg::flag("all", "all"));
    d.subcommand(std::move(revoke));
    return d;
}

// Copies the matches without judging combinations, which is left to server_config. Only the text
// "server" selects server mode.
StartArgs read_start_args(const args::Matches& m) {
    StartArgs a;
    a.mode = m.get<std::string>("mode").value_or("local") == "server" ? DaemonMode::Server : DaemonMode::Local;
    a.listen = m.get<std::string>("listen");
    a.public_url = m.get<std::string>("public_url");
    a.tls_cert = m.get<std::string>("tls_cert");
    a.tls_key = m.get<std::string>("tls_key");
    a.pairing_ttl = duration_of(m, "pairing_ttl");
    a.device_ttl = duration_of(m, "device_ttl");
    a.renew_after = duration_of(m, "renew_after");
    a.max_connections = m.get<std::uint64_t>("max_connections");
    if (auto v = m.get<std::uint64_t>("authorize_rate_limit")) a.authorize_rate_limit = static_cast<std::uint32_t>(*v);
    a.allow_local_file_transfers = m.flag("allow_local_file_transfers");
    if (auto v = m.get<std::uint64_t>("port")) a.port = static_cast<std::uint16_t>(*v);
    a.foreground = m.flag("foreground");
    a.session_idle = duration_of(m, "session_idle");
    a.daemon_idle = duration_of(m, "daemon_idle");
    return a;
}

// Needs matches that hold a sub-command. Whatever is not named in the tests is read as revoke, so
// a new sub-command needs its own test above the last return.
DaemonCmd read_daemon_cmd(const args::Matches& d) {
    const args::Matches& s = *d.sub;
    if (s.name == "start") return Start{read_start_args(s)};
    if (s.name == "stop") return Stop{};
    if (s.name == "restart") return Restart{read_start_args(s)};
    if (s.name == "pair") return Pair{};
    if (s.name == "devices") return Devices{};
    return Revoke{RevokeArgs{s.get<std::string>("device_id"), s.flag("all")}};
}

std::expected<void, LocalError> dispatch(DaemonCmd command) {
    return std::visit(
        [](auto& c) -> std::expected<void, LocalError> {
            using T = std::decay_t<decltype(c)>;
            // T is the alternative's plain type, so each branch is chosen at compile time and
            // c.args is compiled only for alternatives that have it. The final branch stands for
            // Revoke; a new alternative needs a branch ahead of it.
            if constexpr (std::is_same_v<T, Start>) return run_start(c.args);
            else if constexpr (std::is_same_v<T, Stop>) return stop_local_daemon();
            else if constexpr (std::is_same_v<T, Restart>) return run_restart(c.args);
            else if constexpr (std::is_same_v<T, Pair>) return run_pair();
            else if constexpr (std::is_same_v<T, Devices>) return run_devices();
            else return run_revoke(c.args);
        },
        command);
}

std::expected<void, LocalError> run_restart(const StartArgs& args) {
    // The configuration is checked before the running daemon is touched, then discarded.
    if (auto c = server_config(args); !c) return std::unexpected(ipc_client::local_error(c.error()));
    // A failed stop ends the restart here, with the phase added to the error, and nothing is
    // started. If the start fails after a good stop, its error is returned and the earlier daemon
    // stays stopped.
    if (auto s = stop_local_daemon(); !s) return std::unexpected(with_context(std::move(s.error()), "restart failed during stop phase"));
    return run_start(args);
}

}  // namespace tolva::cli::daemon
