// Preloaded into a process that must die inside a commit: once armed, the process kills itself
// at the first write to the listing's support file's write-ahead log that follows a write to
// the library file's, that is between the two files' commits of one transaction.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> library_written{false};

bool names(int fd, const char* suffix) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const size_t length = strlen(suffix);
    return static_cast<size_t>(n) >= length && strcmp(target + n - length, suffix) == 0;
}

void before_write(int fd) {
    if (!armed.load()) return;
    if (names(fd, "/quillary.db-wal")) library_written.store(true);
    else if (library_written.load() && names(fd, "/quillary-support.db-wal")) kill(getpid(), SIGKILL);
}

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" {

void support_crash_arm() {
    library_written.store(false);
    armed.store(true);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    before_write(fd);
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
    before_write(fd);
    return real(fd, buf, count, offset);
}

}
