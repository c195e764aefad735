#pragma once
// File-system helpers every program shares: durable atomic replacement of state
// files, private folders, and advisory locks for files several processes touch.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::fs {

struct FsError {
    std::string message;  // "<what>: <path>: <system text>"
    std::error_code code;
};

// Flushes a descriptor to stable storage. Stands in for F_FULLFSYNC on platforms that lack it.
std::expected<void, FsError> full_fsync(int fd, std::string_view what_for = "sync");

// Flushes a folder's entries (after a create or rename inside it).
std::expected<void, FsError> fsync_dir(const std::filesystem::path& dir);

// Replaces `target` atomically: a temporary file beside it, write, fsync, rename, fsync the
// folder. A reader sees either the old or the new content, never a mix.
std::expected<void, FsError> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                          unsigned mode = 0600);

// Reads a whole file.
std::expected<std::string, FsError> read_file(const std::filesystem::path& path);

// Creates `dir` (and its parents) and makes sure the final folder is a real folder (not a
// symbolic link) owned by this user with mode 0700; tightens the mode when it is looser.
std::expected<void, FsError> ensure_private_dir(const std::filesystem::path& dir);

// Opens `relative` beneath the folder `dir_fd` (held open by the caller) and returns the new
// descriptor, close-on-exec. `relative` is plain names joined by "/" (no "." or "..", no leading
// "/"); every symbolic link on the way, the last component's included, is refused (ELOOP), and
// nothing outside the folder can be reached, whatever another process renames or links meanwhile.
// One openat2 lookup where the kernel has it, else a walk of the components with O_NOFOLLOW;
// both answer the same errors (a link anywhere on the way is ELOOP, a file on the way ENOTDIR).
std::expected<int, FsError> open_beneath(int dir_fd, std::string_view relative, int flags);

// For tests: makes open_beneath take its component walk, as where the kernel refuses openat2.
void force_component_walk(bool on);

// An exclusive advisory lock (flock) on a lock file, held until destruction.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Waits for the lock.
    static std::expected<FileLock, FsError> acquire(const std::filesystem::path& lock_file);
    // Returns an empty optional-like lock (held() == false) when another process holds it.
    static std::expected<FileLock, FsError> try_acquire(const std::filesystem::path& lock_file);

    bool held() const { return fd_ >= 0; }
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace common::fs
