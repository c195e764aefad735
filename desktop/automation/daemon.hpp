#pragma once
// The owned tolva daemon: launch with version check, port probe, home, lock handshake and
// readiness; insisting on it; killing it; and removing a stale one an earlier run left behind.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation {

std::vector<std::string> daemon_start_args(std::uint16_t port, bool server);
std::expected<common::fs::FileLock, SkillError> lock_daemon_home(const Paths& paths);

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> connect_at(Runtime& rt, Paths paths, std::uint16_t port,
                                                                             bool server, Cancel cancel);
std::expected<void, SkillError> require_daemon(Runtime& rt);
boost::asio::awaitable<std::expected<void, SkillError>> kill_daemon(Runtime& rt);

// ---- stale daemons ----

// The process at the other end of a connected Unix-domain socket, held by a pidfd so a reused
// pid can never be signalled by mistake.
struct DaemonPeer {
    int pid = 0;
    int pidfd = -1;
    DaemonPeer() = default;
    DaemonPeer(DaemonPeer&& o) noexcept;
    DaemonPeer& operator=(DaemonPeer&&) = delete;
    ~DaemonPeer();

    static std::expected<DaemonPeer, SkillError> inspect(int socket_fd);
    bool matches_executable(const std::string& path) const;
    std::expected<void, SkillError> terminate() const;
};

// Parent pid and full command line from /proc, stable against reuse through the pidfd check.
struct ProcessListing {
    int ppid = 0;
    std::vector<std::string> argv;
    bool parent_is_service_manager = false;  // the parent is this user's systemd instance
};
std::expected<ProcessListing, SkillError> read_process_listing(int pid);

bool is_user_service_manager(int pid);

// The server-mode daemon this application would have started for `port`, orphaned: its
// parent is pid 1, or the user's service manager that adopts orphans on a Linux desktop.
bool packaged_orphan(const ProcessListing& listing, const std::string& executable, std::uint16_t port);

boost::asio::awaitable<std::expected<void, SkillError>> recover_stale_daemon(Paths paths, Cancel cancel);

}  // namespace desktop::automation
