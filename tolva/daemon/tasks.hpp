#pragma once
// Background jobs of a running daemon: the reapers, the idle exit and the cleanup of files
// left behind by earlier self-updates.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/daemon/ipc/server.hpp"
#include "tolva/daemon/state.hpp"

namespace tolva::daemon::tasks {

// Completes with true once the socket, the browsers and the sessions have been idle for
// `daemon_idle`; never completes in server mode.
boost::asio::awaitable<bool> idle_exit(Duration daemon_idle, std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<IpcActivityState> activity);
// Check period of the idle exit: a quarter of the threshold, at least 250 ms.
Duration idle_check_period(Duration daemon_idle);

// Every `liveness_interval` (first sweep one period after the start) removes browsers silent
// for `liveness_window` and ends their sessions.
boost::asio::awaitable<void> browser_liveness_reaper(std::shared_ptr<DaemonState> state);
// One sweep of the reaper, exposed for tests.
void reap_stale_browsers(DaemonState& state);

// The session idle reaper's schedule; the sweep itself ends sessions idle past `session_idle`.
boost::asio::awaitable<void> session_idle_reaper(std::shared_ptr<DaemonState> state);
Duration session_idle_period(Duration session_idle);

struct Leftover {
    std::filesystem::path path;
    std::optional<std::int64_t> owner;
};
// Files next to the executable named "." + its name + ".old-" or ".new-"; the digits up to the
// next "-" name the process that owns the file.
std::vector<Leftover> find_leftovers(const std::filesystem::path& executable);
void remove_update_leftovers_after(std::optional<std::uint32_t> replaces_pid, std::filesystem::path executable,
                                   Duration wait_limit = std::chrono::seconds(120));
// Starts the cleanup on a detached thread, when the executable is known.
void spawn_update_leftover_cleanup(std::optional<std::uint32_t> replaces_pid);

// Brings the agent skill installed in the user's agent tools up to this version, once, on a
// thread of its own that the caller joins before the process exits, and logs what it did.
std::thread spawn_skill_sync_task();

// The path of the running executable, asked of the system once per process.
std::optional<std::filesystem::path> current_executable();

}  // namespace tolva::daemon::tasks
