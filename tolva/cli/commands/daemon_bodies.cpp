// The bodies of `daemon start` and `daemon stop`, which run the daemon lifecycle, and the
// remote-authorization sub-commands, which call the authorization store in this process, whether
// or not a daemon runs.

#include <chrono>
#include <cstdio>

#include "tolva/cli/commands/daemon.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/remote/authorization_store.hpp"
#include "tolva/daemon/start.hpp"

namespace tolva::cli::daemon {

namespace {

// Failures from the daemon library arrive as its own error type, so each body in this file passes
// them through here before returning. Message, causes and OS error number are carried over field
// by field; a field added to either type has to be added here too.
LocalError from_daemon(const tolva::daemon::Error& e) {
    LocalError out{e.message, e.causes, e.os_error};
    return out;
}

}  // namespace

// The server configuration is derived first, so a bad one is reported before the daemon's start
// routine is called.
std::expected<void, LocalError> run_start(const StartArgs& args) {
    auto config = server_config(args);
    if (!config) return std::unexpected(ipc_client::local_error(config.error()));
    tolva::daemon::StartOptions start;
    start.port = args.port;
    // An idle limit the user did not give is left untouched, so the default in StartOptions stands
    // instead of being overwritten with an empty value.
    if (args.session_idle) start.session_idle = to_daemon(*args.session_idle);
    if (args.daemon_idle) start.daemon_idle = to_daemon(*args.daemon_idle);
    start.foreground = args.foreground;
    start.server = std::move(*config);
    // The full qualification matters: inside this namespace a bare run_start would name this very
    // function, and a bare daemon:: would find tolva::cli::daemon.
    if (auto r = tolva::daemon::run_start(start); !r) return std::unexpected(from_daemon(r.error()));
    return {};
}

std::expected<void, LocalError> stop_local_daemon() {
    if (auto r = tolva::daemon::stop_local_daemon(); !r) return std::unexpected(from_daemon(r.error()));
    return {};
}

namespace {

// Makes sure the home directory exists before naming the store file inside it. Each sub-command
// calls this for itself, so no store object outlives one command.
std::expected<tolva::daemon::remote::AuthorizationStore, LocalError> open_store() {
    auto home = tolva::daemon::paths::ensure_tolva_home();
    if (!home) return std::unexpected(from_daemon(home.error()));
    return tolva::daemon::remote::AuthorizationStore(*home / std::string(tolva::daemon::remote::AUTHORIZATION_FILE));
}

}  // namespace

std::expected<void, LocalError> run_pair() {
    auto store = open_store();
    if (!store) return std::unexpected(std::move(store.error()));
    auto link = store->pair();
    if (!link) return std::unexpected(from_daemon(link.error()));
    std::fputs((*link + "\n").c_str(), stdout);
    std::fflush(stdout);
    return {};
}

// Prints the grants as a JSON array assembled by hand, which fixes the member order. No rows gives
// "[]" on one line; two rows give "[", two indented objects with a comma after the first, then
// "]".
std::expected<void, LocalError> run_devices() {
    auto store = open_store();
    if (!store) return std::unexpected(std::move(store.error()));
    auto rows = store->devices();
    if (!rows) return std::unexpected(from_daemon(rows.error()));
    std::string out = rows->empty() ? "[]" : "[\n";
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& r = (*rows)[i];
        // Quotes and escapes one value as a JSON string. The replace handler substitutes invalid
        // UTF-8, where the default handler would throw out of dump.
        auto text = [](const std::string& v) { return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
        out += fmt::format("  {{\n    \"device_id\": {},\n    \"browser_id\": {},\n    \"label\": {},\n    \"expires_at\": {}\n  }}{}\n",
                           text(r.device_id), text(r.browser_id), text(r.label), text(r.expires_at),
                           i + 1 < rows->size() ? "," : "");
    }
    if (!rows->empty()) out += "]";
    std::fputs((out + "\n").c_str(), stdout);
    std::fflush(stdout);
    return {};
}

// With all set, the device id is not looked at. For a single device there are two ways to fail:
// the store reports an error, or it succeeds with false, which becomes "device grant not found".
std::expected<void, LocalError> run_revoke(const RevokeArgs& args) {
    auto store = open_store();
    if (!store) return std::unexpected(std::move(store.error()));
    if (args.all) {
        if (auto r = store->revoke_all(); !r) return std::unexpected(from_daemon(r.error()));
    } else {
        auto r = store->revoke(args.device_id.value_or(""));
        if (!r) return std::unexpected(from_daemon(r.error()));
        if (!*r) return std::unexpected(ipc_client::local_error("device grant not found"));
    }
    std::fputs("Authorization revoked\n", stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace tolva::cli::daemon
