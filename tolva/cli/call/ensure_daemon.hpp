#pragma once
// Finding the running daemon before a daemon call, refusing one too old for the action
// conditions asked for, and starting one in the background when none answers.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "tolva/cli/error.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/ipc_client/connection.hpp"

namespace tolva::cli::ensure_daemon {

struct Timings {
    std::chrono::nanoseconds budget = std::chrono::seconds(3);
    std::chrono::nanoseconds probe = std::chrono::milliseconds(500);
};

inline constexpr std::string_view env_auto_start = "TOLVA_AUTO_START";

// Set by `step` and `cooperate` with `--policy target` before they ensure the daemon.
void set_target_policy();

// The running daemon's discovery record, or why there is none.
std::expected<daemon::DaemonInfo, LocalError> ensure_daemon(const Timings& timings = {});

// The connection the probe verified the daemon on, when it was made to `socket_path` and no call
// has taken it yet, so a command's first call goes out on it; otherwise a fresh connection.
std::expected<ipc_client::IpcConnection, LocalError> connect_for_call(std::string_view socket_path);

// The common form for commands: the error under "ensure daemon is running"; the refused
// automatic start keeps its own text so the renderer shows its restore hint.
std::expected<std::string, CliError> daemon_socket();

}  // namespace tolva::cli::ensure_daemon
