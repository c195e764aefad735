#include "common/fs/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/random/random.hpp"

namespace common::fs {
namespace {

FsError sys_error(std::string_view what, const std::filesystem::path& path, int err) {
    return FsError{std::string(what) + ": " + path.string() + ": " + std::strerror(err),
                   std::error_code(err, std::generic_category())};
}

int open_cloexec(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::expected<void, FsError> full_fsync(int fd, std::string_view what_for) {
    if (::fsync(fd) != 0) {
        int err = errno;
        return std::unexpected(FsError{std::string(what_for) + ": " + std::strerror(err),
                                       std::error_code(err, std::generic_category())});
    }
    return {};
}

std::expected<void, FsError> fsync_dir(const std::filesystem::path& dir) {
    int fd = open_cloexec(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::unexpected(sys_error("open folder", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(sys_error("sync folder", dir, err));
    return {};
}

std::expected<void, FsError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode) {
    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto tmp = dir / ("." + target.filename().string() + ".tmp-" + random::random_hex(12));
    int fd = open_cloexec(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return std::unexpected(sys_error("create temporary file", tmp, errno));
    auto fail = [&](std::string_view what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(what, tmp, err));
    };
    // The umask may have narrowed the mode; the caller's mode is what the file must carry.
    if (::fchmod(fd, mode) != 0) return fail("set mode", errno);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error("close", tmp, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error("replace", target, err));
    }
    return fsync_dir(dir);
}

std::expected<std::string, FsError> read_file(const std::filesystem::path& path) {
    int fd = open_cloexec(path.c_str(), O_RDONLY);
    if (fd < 0) return std::unexpected(sys_error("open", path, errno));
    // Closed however the read ends, a file too large for memory (the growing text throws) included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::expected<void, FsError> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(sys_error("create folder", dir, errno));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("inspect folder", dir, errno));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(FsError{"folder is a symbolic link: " + dir.string(),
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels)});
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(FsError{"not a folder: " + dir.string(),
                                       std::make_error_code(std::errc::not_a_directory)});
    if (st.st_uid != ::geteuid())
        return std::unexpected(FsError{"folder is owned by another user: " + dir.string(),
                                       std::make_error_code(std::errc::permission_denied)});
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(sys_error("set folder mode", dir, errno));
    return {};
}

namespace {

std::atomic<bool> g_force_component_walk{false};

// Whether the entry `name` of the folder `at` is a symbolic link, as it stands now.
bool is_link_at(int at, const char* name) {
    struct stat st {};
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

void force_component_walk(bool on) { g_force_component_walk = on; }

std::expected<int, FsError> open_beneath(int dir_fd, std::string_view relative, int flags) {
    auto refused = [&](int err) {
        return std::unexpected(FsError{"open " + std::string(relative) + ": " + std::strerror(err),
                                       std::error_code(err, std::generic_category())});
    };
    // The kernel reads a path only up to its first NUL and refuses one of PATH_MAX bytes or more
    // as a whole; the walk below sees one name at a time, so both limits are kept here for both.
    if (relative.find('\0') != std::string_view::npos) return refused(EINVAL);
    if (relative.size() >= PATH_MAX) return refused(ENAMETOOLONG);
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at <= relative.size();) {
        std::size_t next = relative.find('/', at);
        if (next == std::string_view::npos) next = relative.size();
        std::string_view name = relative.substr(at, next - at);
        at = next + 1;
        if (name.empty() || name == "." || name == "..") return refused(EINVAL);
        names.push_back(name);
    }
    if (names.empty()) return refused(EINVAL);
    if (!g_force_component_walk) {
        struct open_how how {};
        // Without O_NOFOLLOW a last name that is a link is refused like any other link (with it,
        // O_PATH would open the link itself and O_DIRECTORY would answer ENOTDIR).
        how.flags = static_cast<std::uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const std::string path(relative);
        for (;;) {
            long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN) continue;
            // Kernels before openat2, or a sandbox that filters it: the walk below.
            if (errno == ENOSYS || errno == EPERM || errno == E2BIG) break;
            return refused(errno);
        }
    }
    // Each folder opened from the one before it without following a link: the same guarantee,
    // one call per component, and the same answers: a link anywhere on the way is ELOOP.
    int at = dir_fd;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const std::string name(names[i]);
        int fd;
        do {
            // A folder on the way is opened as whatever it is and then looked at, so that a link
            // there is told from a file (O_DIRECTORY would answer ENOTDIR for both).
            // Mode 0, as openat2 is given: the call has no mode to create with.
            fd = ::openat(at, name.c_str(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC, 0);
        } while (fd < 0 && errno == EINTR);
        int err = errno;
        // O_DIRECTORY answers ENOTDIR for a last name that is a link; the link decides.
        if (fd < 0 && err == ENOTDIR && last && is_link_at(at, name.c_str())) err = ELOOP;
        if (at != dir_fd) ::close(at);
        if (fd < 0) return refused(err);
        // O_PATH with O_NOFOLLOW opens a link itself rather than refusing it: what was opened
        // decides.
        if (!last || (flags & O_PATH)) {
            struct stat st {};
            int kind_err = 0;
            if (::fstat(fd, &st) != 0) {
                kind_err = errno;
            } else if (S_ISLNK(st.st_mode)) {
                kind_err = ELOOP;
            } else if (!last && !S_ISDIR(st.st_mode)) {
                kind_err = ENOTDIR;
            }
            if (kind_err != 0) {
                ::close(fd);
                return refused(kind_err);
            }
        }
        at = fd;
    }
    return at;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

static std::expected<int, FsError> lock_file_fd(const std::filesystem::path& lock_file, bool wait) {
    // A lock file is never a link: following one would let whoever placed it make the locking
    // process create a file wherever the link points.
    int fd = open_cloexec(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(sys_error("open lock file", lock_file, errno));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return -1;
        return std::unexpected(sys_error("lock", lock_file, err));
    }
    return fd;
}

std::expected<FileLock, FsError> FileLock::acquire(const std::filesystem::path& lock_file) {
    auto fd = lock_file_fd(lock_file, true);
    if (!fd) return std::unexpected(fd.error());
    return FileLock(*fd);
}

std::expected<FileLock, FsError> FileLock::try_acquire(const std::filesystem::path& lock_file) {
    auto fd = lock_file_fd(lock_file, false);
    if (!fd) return std::unexpected(fd.error());
    return FileLock(*fd);
}

}  // namespace common::fs
