#include "tolva/daemon/lockfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tolva/daemon/paths.hpp"

namespace tolva::daemon {

DaemonLock& DaemonLock::operator=(DaemonLock&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

void DaemonLock::release() {
    if (fd_ < 0) return;
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::string DaemonLock::debug_string() const {
    return fmt::format("DaemonLock {{ file: File {{ fd: {} }}, path: \"{}\" }}", fd_, path_.string());
}

namespace lockfile {

std::expected<DaemonLock, Error> acquire() {
    auto home = paths::ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    auto path = *home / "daemon.lock";
    int fd;
    do {
        // Close-on-exec: a replacement daemon started from this process must never inherit it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_err(fmt::format("open lock file {}", path.string()), errno));
    (void)::fchmod(fd, 0600);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::unexpected(
                Error(fmt::format("daemon lock {} is already held by another process", path.string()), ErrorKind::AlreadyLocked));
        return std::unexpected(os_err(fmt::format("lock {}", path.string()), err));
    }
    return DaemonLock(fd, std::move(path));
}

bool pid_alive(std::uint32_t pid) {
    auto signed_pid = static_cast<pid_t>(pid);
    if (pid == 0 || signed_pid < 0) return false;
    if (::kill(signed_pid, 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace lockfile
}  // namespace tolva::daemon
