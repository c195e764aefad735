// For tests and benchmarks: ending a process they started as its user ends it (the stop signal
// it handles, or its input closed beforehand), so that whatever it checks as it exits (a
// sanitizer's leak check) runs, and killing it only when it has not ended within a bound.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace common::testing {

// An output of the process read while it ends (an answer nobody waits for would otherwise fill
// its pipe and hold it up): what is read goes to `into`, or nowhere when that is null.
struct Drain {
    int fd;
    std::string* into = nullptr;
};

// Waits until the process `pidfd` refers to has ended, for `bound` at the most, reading each of
// `drains` meanwhile until its end. True once the process has ended, reaped or not (a detached
// daemon's parent is whatever adopted it, which need not reap at once).
inline bool ends_within(int pidfd, std::chrono::milliseconds bound, std::initializer_list<Drain> drains = {}) {
    if (pidfd < 0) return false;
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<pollfd> p{{pidfd, POLLIN, 0}};
    for (const auto& d : drains) p.push_back({d.fd, POLLIN, 0});
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int n = ::poll(p.data(), p.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (p[0].revents) return true;
        if (n == 0) return false;
        auto d = drains.begin();
        for (std::size_t i = 1; i < p.size(); ++i, ++d) {
            if (!p[i].revents) continue;
            char chunk[65536];
            const auto got = ::read(p[i].fd, chunk, sizeof chunk);
            if (got > 0 && d->into) d->into->append(chunk, static_cast<std::size_t>(got));
            else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) p[i].fd = -1;
        }
    }
}

// Ends process `pid`: sends it `signal` (0 when it has been asked already), waits up to `bound`
// for its end, reading `drains` meanwhile, and only past that kills it. A child of this process
// is reaped, its wait status into `status`. True when it ended without the kill. The process is
// held through a descriptor, so that no process given its id later is signalled.
inline bool end_process(pid_t pid, int signal, std::chrono::milliseconds bound, int* status = nullptr,
                        std::initializer_list<Drain> drains = {}) {
    if (pid <= 0) return true;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return true;  // gone, and reaped already
        // Not to be held: it is ended at once, as the bound would.
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, status, 0);
        return false;
    }
    const auto send = [fd](int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); };
    if (signal != 0) (void)send(signal);
    const bool ended = ends_within(fd, bound, drains);
    if (!ended) {
        (void)send(SIGKILL);
        (void)ends_within(fd, bound);
    }
    // Returns at once: the process has ended, or it is not ours to reap.
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return ended;
}

}  // namespace common::testing
