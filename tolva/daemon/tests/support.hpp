#pragma once
// A private temporary tolva home per test, pointed at by TOLVA_HOME.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/testing/process_end.hpp"
#include "tolva/daemon/info.hpp"

namespace tolva::daemon::testing {

// An event loop whose pending work can be dropped before any loop goes, as the daemon ends its
// own: handlers of one loop hold strands and sockets of another, which must still exist when
// they are destroyed.
struct Loop : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
};

class TempHome {
public:
    TempHome() {
        // Short, so the socket path stays well inside the local-socket limit.
        char tmpl[] = "/tmp/tvh-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_ = root_ / "home";
        ::setenv("TOLVA_HOME", home_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& path() const { return home_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
};

// A plain TCP connection to the port on the loopback address; -1 when it is refused.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks `ready` again and again until it holds or the limit passes; whether it held. The limit
// is meant to be generous: on a loaded machine a state comes late, but it comes.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Waits until `dir` (which must exist) holds `name`, made there or renamed into it; whether it
// does within the limit. The kernel wakes the wait as the entry appears, so it ends then, on a
// fast machine or a loaded one; the limit only bounds a wait for a file that never comes.
inline bool wait_for_file(const std::filesystem::path& dir, const std::string& name,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::exists(dir / name, ec)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
        alignas(inotify_event) char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
    }
}

// How long a daemon may take from its stop signal to its end before a test counts it as hung
// and kills it: far beyond the longest seen in ten runs under AddressSanitizer (0.21 s), where
// joining the daemon's threads and the leak check at exit are part of that end.
inline constexpr std::chrono::seconds DAEMON_END_BOUND{30};

// Ends a process as its user would (::common::testing::end_process), given DAEMON_END_BOUND:
// `signal` none when 0, for one already on its way out, which the daemon's stop signal would
// then end by its default action, unchecked. Whether it ended without the kill.
inline bool end_process(pid_t pid, int signal) {
    return ::common::testing::end_process(pid, signal, DAEMON_END_BOUND);
}

// Ends a daemon of this home as end_process does. One its record no longer names is already on
// its way out (the record goes last), and is only waited for; SIGKILL goes in any case.
inline bool end_daemon(std::uint32_t pid, int signal = SIGTERM) {
    auto r = info::read();
    const bool recorded = r && *r && (*r)->pid == pid;
    return end_process(static_cast<pid_t>(pid), recorded || signal == SIGKILL ? signal : 0);
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace tolva::daemon::testing
