#include "tolva/cli/commands/status.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/text/decimal.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/ipc_client/status.hpp"

namespace tolva::cli {

namespace pt = protocol::tools;
namespace cj = common::json;

std::optional<std::chrono::milliseconds> browser_wait_from_env(std::string_view name) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    auto ms = common::text::plus_decimal_u64(raw);
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(std::min<std::uint64_t>(*ms, max_browser_wait.count()));
}

namespace {

std::expected<pt::StatusResult, CliError> status_call(const std::string& socket, std::chrono::milliseconds wait) {
    if (wait > max_browser_wait) wait = max_browser_wait;
    pt::StatusParams params;
    auto limit = std::chrono::milliseconds(2000);
    if (wait.count() > 0) {
        params.wait_for_browser_ms = static_cast<std::uint64_t>(wait.count());
        limit += wait;
    }
    auto conn = ensure_daemon::connect_for_call(socket);
    if (!conn) return std::unexpected(CliError(std::move(conn.error())));
    auto st = ipc_client::status(*conn, params, ipc_client::Limits(limit));
    if (!st) {
        if (const auto* rpc = st.error().rpc()) return std::unexpected(CliError(*rpc));
        return std::unexpected(CliError(*st.error().local()));
    }
    return std::move(*st);
}

void write_to(std::FILE* f, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

}  // namespace

std::expected<void, CliError> require_daemon_protocol(const std::string& socket, std::string_view operation,
                                                      std::string_view required, bool (*supported)(std::string_view)) {
    auto st = status_call(socket, std::chrono::milliseconds(0));
    if (!st) return std::unexpected(std::move(st.error()));
    const std::string& actual = st->protocol_version;
    if (supported(actual)) return {};
    nlohmann::json data = {{"reason", "unsupported_feature"},
                           {"operation", operation},
                           {"component", "daemon"},
                           {"required_protocol", required},
                           {"actual_protocol", actual}};
    return std::unexpected(CliError(CliError::Rpc{
        ErrorCode::Unsupported,
        fmt::format("{} requires daemon protocol {} (connected: {}); update tolva and restart its daemon. Ordinary "
                    "sessions and browsing remain available",
                    operation, required, actual),
        std::move(data), std::nullopt}));
}

namespace status {

std::expected<pt::StatusResult, CliError> fetch_status(const std::string& socket, std::chrono::milliseconds wait) {
    return status_call(socket, wait);
}

std::string format_uptime(std::uint64_t secs) {
    if (secs < 60) return fmt::format("{}s", secs);
    if (secs < 3600) return fmt::format("{}m {:02}s", secs / 60, secs % 60);
    return fmt::format("{}h {:02}m {:02}s", secs / 3600, secs % 3600 / 60, secs % 60);
}

std::string report_lines(const pt::StatusResult& s, bool terminal) {
    std::string out;
    auto line = [&](std::string_view label, const std::string& value) {
        out += fmt::format("{:<18}  {}\n", label, output::page_text(value, terminal));
    };
    line("daemon version", s.daemon_version);
    line("protocol version", s.protocol_version);
    line("pid", std::to_string(s.pid));
    line("uptime", format_uptime(s.uptime_secs));
    line("WS port", std::to_string(s.ws_port));
    line("sock", s.sock_path);
    line("browsers connected", std::to_string(s.browsers.size()));
    line("active sessions", std::to_string(s.sessions.size()));
    return out;
}

std::string skew_notice(const pt::StatusResult& s, bool terminal) {
    if (s.version_skew_browsers.empty()) return {};
    auto shown = [&](const std::string& t) { return output::page_text(t, terminal); };
    auto or_unknown = [&](const std::string& t) { return t.empty() ? std::string("unknown") : shown(t); };
    std::string out = fmt::format(
        "\x1b[1m\x1b[33mnote:\x1b[0m {} browser(s) report a different protocol version; still usable \xE2\x80\x94 "
        "continue, and run `tolva update` soon\x1b[0m\n",
        s.version_skew_browsers.size());
    for (const auto& e : s.version_skew_browsers)
        out += fmt::format(
            "  {} ({}) \xE2\x80\x94 protocol ext {} vs CLI {} (app ext v{}, CLI v{}) \xE2\x80\x94 still usable; please upgrade\n",
            shown(e.instance_id), e.label.empty() ? std::string("-") : shown(e.label), or_unknown(e.client_protocol_version),
            or_unknown(e.server_protocol_version), shown(e.client_version), shown(e.server_version));
    return out;
}

std::expected<void, CliError> run(bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto wait = browser_wait_from_env(env_browser_wait).value_or(std::chrono::milliseconds(5000));
    auto st = fetch_status(*socket, wait);
    if (!st) return std::unexpected(std::move(st.error()));
    if (json) {
        write_to(stdout, cj::to_text(*st, cj::Style::Pretty) + "\n");
        return {};
    }
    if (auto notice = skew_notice(*st, ::isatty(STDERR_FILENO) == 1); !notice.empty()) write_to(stderr, notice);
    write_to(stdout, report_lines(*st, ::isatty(STDOUT_FILENO) == 1));
    return {};
}

}  // namespace status

}  // namespace tolva::cli
