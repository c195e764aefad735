#pragma once
// Finding and identifying a running daemon: read the discovery record, ask the socket it names
// for the daemon's status, and read the record again to be sure both belong to one daemon.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tolva/daemon/error.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::daemon {

using Duration = std::chrono::nanoseconds;

struct RunningDaemon {
    ipc_client::IpcConnection connection;
    DaemonInfo info;
    protocol::tools::StatusResult status;
};

struct NotRunning {};
struct Stale {
    DaemonInfo info;
};

using ProbeOutcome = std::variant<NotRunning, Stale, RunningDaemon>;

namespace probe {

inline constexpr auto RACE_PAUSE = std::chrono::milliseconds(25);

// Rust-like short duration text: "500ms", "2s", "2.998s", "1.5ms".
std::string format_duration(Duration d);

std::string pid_mismatch_message(std::uint32_t record_pid, std::uint32_t ipc_pid);
inline constexpr std::string_view CHANGED_MESSAGE =
    "daemon discovery changed during verification; retry after daemon startup completes";

// Blocking; the limit covers both attempts and the pause between them.
std::expected<ProbeOutcome, Error> probe_daemon(Duration limit, std::optional<std::uint64_t> browser_wait_ms = std::nullopt);

// The process id at the other end of a connected local socket (SO_PEERCRED), when the system
// reports one above 0.
std::expected<std::optional<std::uint32_t>, Error> peer_pid(int fd);
// The peer's process id when it is `expected_pid` (never 0); otherwise a refusal.
std::expected<std::uint32_t, Error> verify_ipc_peer(const ipc_client::IpcConnection& conn, std::uint32_t expected_pid);
std::expected<std::uint32_t, Error> verify_peer_fd(int fd, std::uint32_t expected_pid);

}  // namespace probe
}  // namespace tolva::daemon
