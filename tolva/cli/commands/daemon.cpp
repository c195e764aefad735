#include "tolva/cli/commands/daemon.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace tolva::cli::daemon {

using args::Arg;
using args::Command;

namespace {

constexpr Duration default_pairing_ttl{300, 0};
constexpr Duration default_device_ttl{7776000, 0};
constexpr Duration default_renew_after{2592000, 0};

args::Converted parse_ip(std::string_view text) {
    std::string copy(text);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return std::any(copy);
    if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) return std::any(copy);
    return std::unexpected(std::string("invalid IP address syntax"));
}

bool loopback_address(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<Duration> duration_of(const args::Matches& m, std::string_view id) { return m.get<Duration>(id); }

}  // namespace

// A small WHATWG-compatible reading of the ws/wss URLs the gateway accepts: scheme and host are
// lower-cased, a default port is dropped and an empty path becomes "/".
std::expected<EndpointUrl, std::string> validate_endpoint(std::string_view text) {
    // Leading and trailing C0 controls and spaces are stripped, as the URL standard does.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("relative URL without a base"));
    std::string scheme = lower(text.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::unexpected(std::string("relative URL without a base"));
    std::string_view rest = text.substr(colon + 1);
    bool special = scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
    if (!rest.starts_with("//")) {
        if (!special) return std::unexpected(std::string("public URL requires WSS (WS is allowed only on loopback)"));
    } else {
        rest.remove_prefix(2);
    }
    std::size_t auth_end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    bool credentials = authority.find('@') != std::string_view::npos;
    if (credentials) authority = authority.substr(authority.rfind('@') + 1);
    std::string host;
    std::optional<std::uint16_t> port;
    std::string_view port_text;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        std::string inner(authority.substr(1, close - 1));
        in6_addr v6{};
        if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::unexpected(std::string("invalid IPv6 address"));
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        host = fmt::format("[{}]", buf);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("invalid port number"));
            port_text = after.substr(1);
        }
    } else {
        auto pc = authority.rfind(':');
        std::string_view h = authority.substr(0, pc);
        if (pc != std::string_view::npos) port_text = authority.substr(pc + 1);
        host = lower(h);
        for (char c : host)
            if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\')
                return std::unexpected(std::string("invalid domain character"));
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    if (!port_text.empty()) {
        auto p = args::parse_u64(port_text);
        if (!p || port_text.front() == '+' || *p > 65535) return std::unexpected(std::string("invalid port number"));
        port = static_cast<std::uint16_t>(*p);
    }
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (!(scheme == "wss" || (scheme == "ws" && loopback)))
        return std::unexpected(std::string("public URL requires WSS (WS is allowed only on loopback)"));
    if (credentials || tail.find('?') != std::string_view::npos || tail.find('#') != std::string_view::npos)
        return std::unexpected(std::string("public URL must not contain credentials, query parameters or fragments"));
    EndpointUrl url;
    url.scheme = scheme;
    url.host = host;
    std::uint16_t default_port = scheme == "wss" ? 443 : 80;
    if (port && *port != default_port) url.port = port;
    std::string path(tail);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty()) path = "/";
    url.path_and_rest = path;
    url.serialised = fmt::format("{}://{}{}{}", scheme, host, url.port ? fmt::format(":{}", *url.port) : "", path);
    // The explicit port as typed decides the port check, also when it equals the default.
    if (port) url.port = port;
    return url;
}

std::expected<void, std::string> validate(const ServerConfig& c) {
    auto url = validate_endpoint(c.public_url);
    if (!url) return std::unexpected(url.error());
    if (c.allow_local_file_transfers &&
        !(c.listen_loopback && (url->host == "127.0.0.1" || url->host == "[::1]")))
        return std::unexpected(std::string("local file transfers require a loopback listener and numeric loopback public URL"));
    if (c.max_connections < 1 || c.max_connections > 1000)
        return std::unexpected(std::string("--max-connections must be between 1 and 1000"));
    if (c.authorize_rate_limit < 1 || c.authorize_rate_limit > 60000)
        return std::unexpected(std::string("--authorize-rate-limit must be between 1 and 60000"));
    if (c.pairing_ttl.nanos || c.device_ttl.nanos || c.renew_after.nanos)
        return std::unexpected(std::string("authorization lifetimes must use whole seconds"));
    if (c.tls_cert.has_value() != c.tls_key.has_value())
        return std::unexpected(std::string("provide both --tls-cert and --tls-key"));
    bool tls = c.tls_cert.has_value();
    if (!tls && !c.listen_loopback)
        return std::unexpected(std::string("a non-loopback listener requires TLS; bind to loopback behind a TLS reverse proxy"));
    if (tls && !c.public_url.starts_with("wss:")) return std::unexpected(std::string("TLS requires a wss:// public URL"));
    if (c.pairing_ttl.seconds < 1 || c.pairing_ttl.seconds > 3600)
        return std::unexpected(std::string("pairing lifetime must be between 1 second and 1 hour"));
    auto total = [](const Duration& d) { return std::pair{d.seconds, d.nanos}; };
    if (total(c.renew_after) == std::pair<std::uint64_t, std::uint32_t>{0, 0} || !(total(c.renew_after) < total(c.device_ttl)))
        return std::unexpected(std::string("renewal must occur before device expiry"));
    if (c.device_ttl.seconds > 31622400 || (c.device_ttl.seconds == 31622400 && c.device_ttl.nanos))
        return std::unexpected(std::string("device lifetime must not exceed 366 days"));
    return {};
}

std::expected<std::optional<ServerConfig>, std::string> server_config(const StartArgs& o) {
    if (o.mode == DaemonMode::Local) {
        if (o.listen || o.public_url || o.tls_cert || o.tls_key || o.pairing_ttl || o.device_ttl || o.renew_after ||
            o.max_connections || o.authorize_rate_limit || o.allow_local_file_transfers)
            return std::unexpected(std::string("remote endpoint flags require --mode server"));
        return std::optional<ServerConfig>{};
    }
    if (o.daemon_idle) return std::unexpected(std::string("server mode stays running; omit --daemon-idle"));
    if (!o.public_url) return std::unexpected(std::string("server mode requires --public-url"));
    ServerConfig c;
    c.listen = o.listen.value_or("127.0.0.1");
    c.listen_loopback = loopback_address(c.listen);
    auto url = validate_endpoint(*o.public_url);
    if (!url) return std::unexpected(url.error());
    c.public_url = url->serialised;
    c.tls_cert = o.tls_cert;
    c.tls_key = o.tls_key;
    c.pairing_ttl = o.pairing_ttl.value_or(default_pairing_ttl);
    c.device_ttl = o.device_ttl.value_or(default_device_ttl);
    c.renew_after = o.renew_after.value_or(default_renew_after);
    c.max_connections = o.max_connections.value_or(64);
    c.authorize_rate_limit = o.authorize_rate_limit.value_or(60);
    c.allow_local_file_transfers = o.allow_local_file_transfers;
    if (auto v = validate(c); !v) return std::unexpected(v.error());
    if (c.allow_local_file_transfers) {
        auto typed = validate_endpoint(*o.public_url);
        if (!typed) return std::unexpected(typed.error());
        if (typed->port_or_default() != o.port.value_or(default_ws_port))
            return std::unexpected(std::string("local file transfers require the public URL to use the listening port"));
    }
    return std::optional<ServerConfig>{std::move(c)};
}

void declare_start_args(Command& c) {
    c.arg(Arg::option("mode", "mode", "MODE",
                      "Server mode exposes an authenticated extension endpoint and stays in the foreground")
              .values({"local", "server"})
              .default_text("local"));
    c.arg(Arg::option("listen", "listen", "LISTEN", "Server listener IP. Defaults to loopback; non-loopback requires TLS")
              .convert(parse_ip));
    c.arg(Arg::option("public_url", "public-url", "PUBLIC_URL",
                      "Public WebSocket URL, including its path, used in pairing links"));
    c.arg(Arg::option("tls_cert", "tls-cert", "TLS_CERT").path().requires_arg("tls_key"));
    c.arg(Arg::option("tls_key", "tls-key", "TLS_KEY").path().requires_arg("tls_cert"));
    c.arg(Arg::option("pairing_ttl", "pairing-ttl", "PAIRING_TTL", "One-use pairing lifetime, default 5m (maximum 1h)")
              .convert(duration_converter()));
    c.arg(Arg::option("device_ttl", "device-ttl", "DEVICE_TTL", "Renewable device grant lifetime, default 90d")
              .convert(duration_converter()));
    c.arg(Arg::option("renew_after", "renew-after", "RENEW_AFTER", "Renew device grants after this interval, default 30d")
              .convert(duration_converter()));
    c.arg(Arg::option("max_connections", "max-connections", "MAX_CONNECTIONS",
                      "Maximum online remote browsers, default 64. Pairing and renewal use separate capacity")
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
    c.arg(Arg::option("authorize_rate_limit", "authorize-rate-limit", "AUTHORIZE_RATE_LIMIT",
                      "Authorization requests per minute per peer IP, default 60 (shared behind a proxy)")
              .convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
    c.arg(Arg::flag("allow_local_file_transfers", "allow-local-file-transfers",
                    "Allow file transfers for an authenticated browser on this same machine only"));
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
    revoke.arg(Arg::positional_arg("device_id", "DEVICE_ID").required_unless("all").conflicts_with("all"));
    revoke.arg(Arg::flag("all", "all"));
    d.subcommand(std::move(revoke));
    return d;
}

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
    if (auto s = stop_local_daemon(); !s) return std::unexpected(with_context(std::move(s.error()), "restart failed during stop phase"));
    return run_start(args);
}

}  // namespace tolva::cli::daemon
