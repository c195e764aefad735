/*
 * Locates the daemon by probing it, and starts one from the running executable when the probe
 * finds none. ensure_daemon stores the probe's connection in a mutex-guarded slot, and
 * connect_for_call empties that slot on its first use. Code that needs only the socket path calls
 * daemon_socket, then makes its calls on that path. set_target_policy has to run before
 * ensure_daemon, which reads the flag only while checking a running daemon's version.
 */
#include "tolva/cli/call/ensure_daemon.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tolva/cli/action_context.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli::ensure_daemon {

namespace {

// Never cleared, so the stricter version check holds for the rest of the process.
std::atomic<bool> g_target_policy{false};

// The probe's verified connection, kept for the command's first call.
std::mutex g_probe_mutex;
std::optional<ipc_client::IpcConnection> g_probe_connection;

LocalError from_daemon(const daemon::Error& e) { return LocalError{e.message, e.causes, e.os_error}; }

}  // namespace

void set_target_policy() { g_target_policy.store(true); }

std::expected<daemon::DaemonInfo, LocalError> ensure_daemon(const Timings& timings) {
    // Fixed before the probe, so probe and start share one budget: after a probe of 0.5 s, 2.5 of
    // the default 3 s remain.
    auto deadline = std::chrono::steady_clock::now() + timings.budget;
    auto probe = daemon::probe::probe_daemon(timings.probe);
    if (!probe) return std::unexpected(from_daemon(probe.error()));
    if (auto* running = std::get_if<daemon::RunningDaemon>(&*probe)) {
        const std::string& version = running->status.protocol_version;
        bool target_control = protocol::supports_target_control(version);
        if (g_target_policy.load() && !target_control)
            return std::unexpected(ipc_client::local_error(fmt::format(
                "--policy target requires daemon protocol 1.8 or a later compatible 1.x version; update the CLI and "
                "restart its daemon (running protocol {})",
                version)));
        if (business_rpc::action_evidence_present() && !target_control)
            return std::unexpected(ipc_client::local_error(fmt::format(
                "--expect and --observation require daemon protocol 1.8 or a later compatible 1.x version; update "
                "the CLI and restart its daemon (running protocol {}). Conditions are never silently discarded",
                version)));
        {
            std::lock_guard lock(g_probe_mutex);
            // Stored only after both version checks, so a refused daemon leaves no connection
            // behind.
            g_probe_connection = std::move(running->connection);
        }
        return std::move(running->info);
    }
    const char* auto_start = std::getenv(std::string(env_auto_start).c_str());
    // Only the exact value "0" turns the start off; unset or other values allow it.
    if (auto_start != nullptr && std::string_view(auto_start) == "0") return std::unexpected(auto_start_disabled_error());
    std::error_code ec;
    // The link names the binary now running, so the daemon is started from the same executable.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(with_context(with_context(ipc_client::os_error("", ec.value()), "locate daemon executable"),
                                            "automatic daemon startup failed"));
    auto started = daemon::wait_for_daemon_ready(exe, daemon::StartOptions{}, deadline);
    if (!started) return std::unexpected(with_context(from_daemon(started.error()), "automatic daemon startup failed"));
    return std::move(*started);
}

std::expected<ipc_client::IpcConnection, LocalError> connect_for_call(std::string_view socket_path) {
    std::optional<ipc_client::IpcConnection> kept;
    {
        std::lock_guard lock(g_probe_mutex);
        if (g_probe_connection && g_probe_connection->path() == socket_path) kept = std::move(g_probe_connection);
        // A moved-from optional still holds a value, so it is reset explicitly. A connection to
        // another path is dropped here as well.
        g_probe_connection.reset();
    }
    if (kept) return std::move(*kept);
    return ipc_client::connect(socket_path);
}

std::expected<std::string, CliError> daemon_socket() {
    auto info = ensure_daemon();
    if (!info) return std::unexpected(CliError(with_context(std::move(info.error()), "ensure daemon is running")));
    return std::move(info->sock_path);
}

}  // namespace tolva::cli::ensure_daemon
