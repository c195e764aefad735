#pragma once
// The single-instance lock: an exclusive flock on daemon.lock in the home, held by the serving
// daemon for its whole life. The desktop application honours the same lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tolva/daemon/error.hpp"

namespace tolva::daemon {

class DaemonLock {
public:
    DaemonLock() = default;
    DaemonLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    DaemonLock(DaemonLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    DaemonLock& operator=(DaemonLock&& o) noexcept;
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;
    ~DaemonLock() { release(); }

    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // Unlocks (a failure is ignored) and closes.
    void release();
    // "DaemonLock { file: File { fd: 3 }, path: \"/h/daemon.lock\" }"
    std::string debug_string() const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

namespace lockfile {

// Never waits. AlreadyLocked: "daemon lock {path} is already held by another process".
std::expected<DaemonLock, Error> acquire();
// Whether a process with this id exists (EPERM counts as existing).
bool pid_alive(std::uint32_t pid);

}  // namespace lockfile
}  // namespace tolva::daemon
