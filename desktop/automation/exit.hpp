#pragma once
// Releasing everything before the application ends: agent runners, sessions, the extension's
// lease, the checkpoint and the daemon.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "desktop/automation/state.hpp"

namespace desktop::automation {

inline constexpr int kRestartExitCode = 2147483647;

// True when the exit is held: the runtime exits the application itself after its cleanup.
// `prevent` holds this exit request. A restart request runs the cleanup to its end before it
// answers false, blocking the caller (the main thread); asked on one of the runtime's own
// threads it is held instead, and asked for again after the cleanup.
bool request_exit(FerruleState& state, const std::function<void()>& prevent, std::optional<int> code);

// The cleanup itself; never fails.
boost::asio::awaitable<void> shutdown(FerruleState& state);
boost::asio::awaitable<std::expected<void, SkillError>> suspend(Runtime& rt, Paths paths);

// Runs the cleanup on the runtime under the exit budget and calls `done` afterwards, from a
// runtime thread. When the budget runs out first, every owned daemon is killed and `done`
// runs at once; the cleanup goes on as far as it can.
void shutdown_with_budget(FerruleState& state, std::function<void()> done);

}  // namespace desktop::automation
