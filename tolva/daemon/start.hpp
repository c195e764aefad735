#pragma once
// Starting, serving and stopping the daemon.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolva/daemon/error.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/options.hpp"

namespace tolva::daemon {

enum class StopReason : unsigned char { Signal, Idle, Handover };

// Time limits of the start, run and stop paths; tests shorten them.
struct Timings {
    Duration start_budget = std::chrono::seconds(3);
    Duration start_probe = std::chrono::milliseconds(500);
    Duration ready_poll = std::chrono::milliseconds(25);
    Duration replacement_lock_wait = std::chrono::seconds(60);
    Duration lock_retry = std::chrono::milliseconds(50);
    Duration stop_probe = std::chrono::seconds(2);
    Duration stop_lock_wait = std::chrono::seconds(5);
    Duration stop_short_probe = std::chrono::milliseconds(500);
};

// The message of a refused automatic start.
inline constexpr std::string_view DAEMON_START_FAILURE_MESSAGE =
    "automatic daemon startup is disabled (TOLVA_AUTO_START=0); restore the daemon in its owning environment with "
    "its original configuration";
Error daemon_start_failure();

// ---- the daemon process ----

// Serves until a stop reason arrives; the runtime must be running.
std::expected<StopReason, Error> run_serve_blocking(ForegroundOptions options, std::size_t threads = 0);
// The body of every daemon process: home, logging, lock, serve, cleanup.
std::expected<void, Error> run_foreground(ForegroundOptions options, const Timings& timings = {});

// ---- starting ----

ForegroundOptions foreground_options(const StartOptions& start);
std::expected<void, Error> run_start(const StartOptions& start, const Timings& timings = {});

struct DaemonChild {
    pid_t pid = -1;
    std::optional<int> exit_status;  // the raw wait status, once collected
};

// Arguments after the executable: daemon start [--port P] [--session-idle D] [--daemon-idle D].
std::vector<std::string> child_arguments(const StartOptions& start);
// "300s" for whole seconds, otherwise whole milliseconds ("1500ms").
std::string duration_argument(Duration d);
std::optional<std::uint32_t> parse_replaces_pid(const char* value);

std::expected<DaemonChild, Error> spawn_daemon_child(const std::filesystem::path& executable, const StartOptions& start,
                                                     std::optional<std::uint32_t> replaces_pid);
std::expected<DaemonInfo, Error> wait_for_daemon_ready(const std::filesystem::path& executable, const StartOptions& start,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const Timings& timings = {});

// A detached thread that waits to be handed one child to reap. A launcher takes it before it
// starts the child, so a start that cannot have one fails before anything runs instead of
// waiting for the daemon's whole life on its own thread.
class ChildReaper {
public:
    static std::expected<ChildReaper, Error> start();
    ChildReaper(ChildReaper&&) noexcept = default;
    ChildReaper& operator=(ChildReaper&&) noexcept = default;
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    // A reaper that was never handed a child lets its thread end.
    ~ChildReaper();
    void adopt(DaemonChild child);

private:
    struct Shared;
    explicit ChildReaper(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

namespace test_hooks {
// Makes the reaping thread fail to start, as when the process is out of threads. Unset in the
// program.
inline bool refuse_reaper_thread = false;
}  // namespace test_hooks

// ---- stopping ----

std::expected<bool, Error> stop_local_daemon(const Timings& timings = {});
std::expected<bool, Error> stop_daemon_checked(const DaemonInfo& record, const Timings& timings = {});
// Signals `pid`, the daemon of `record`, found as the verified peer of `socket_fd`: through a
// process descriptor, once the daemon is known to be alive after the descriptor was taken (its
// end of that connection still open, or a fresh probe within `reprobe_limit` finding the same
// daemon under that id), so the id cannot have been reused in between. A kernel without process
// descriptors gets the plain signal to the id so confirmed.
std::expected<void, Error> signal_verified(int socket_fd, std::uint32_t pid, int signo, const DaemonInfo& record,
                                           Duration reprobe_limit);

namespace test_hooks {
// Stands in for the pidfd_open system call, to play a kernel without it. Unset in the program.
inline long (*pidfd_open_call)(pid_t) = nullptr;
}  // namespace test_hooks

}  // namespace tolva::daemon
