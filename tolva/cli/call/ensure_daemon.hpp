#pragma once
// Finding the running daemon before a daemon call, refusing one too old for the action
// conditions asked for, and starting one in the background when none answers.

#include <chrono>
#include <expected>

#include "tolva/cli/error.hpp"
#include "tolva/daemon/info.hpp"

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

// The common form for commands: the error under "ensure daemon is running"; the refused
// automatic start keeps its own text so the renderer shows its restore hint.
std::expected<std::string, CliError> daemon_socket();

}  // namespace tolva::cli::ensure_daemon
