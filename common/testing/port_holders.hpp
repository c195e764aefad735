// For the tests that need one fixed local TCP port (the daemon's default one): whether the port
// can be taken now, a wait for it, and, when it cannot be had, what holds it, so that such a test
// fails or skips saying why instead of passing over its checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/testing/tcp_table.hpp"

namespace common::testing {

// Whether a listener could take the port on the loopback address now, bound as the daemon and
// the desktop's probe bind it (SO_REUSEADDR), and let go at once. A client's connection that
// used the port as its own end and still lingers in TIME-WAIT blocks that bind, while a server's
// does not.
inline bool port_bindable(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// Asks again and again until the port can be taken or `until` passes; whether it can. A
// connection in TIME-WAIT goes by itself within a minute of its close.
inline bool wait_port_bindable(std::uint16_t port, std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (port_bindable(port)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// What holds a local TCP port, as the kernel lists its sockets: each process with a socket on
// it (its pid and command line) and each connection no process holds any more (one in
// TIME-WAIT after its client closed it), with its far end and its owner's uid.
inline std::string port_holders(std::uint16_t port) {
    namespace fs = std::filesystem;
    static const char* states[] = {"?", "established", "SYN sent", "SYN received", "FIN-WAIT-1", "FIN-WAIT-2",
                                   "TIME-WAIT", "closed", "CLOSE-WAIT", "LAST-ACK", "listening", "closing"};
    auto table = tcp_sockets();
    if (!table) return "(the kernel's list of TCP sockets could not be read: " + table.error() + ")";
    std::vector<std::pair<std::string, std::string>> sockets;  // inode, what it is
    for (const auto& socket : *table) {
        if (socket.local_port != port) continue;
        auto code = std::stoul(socket.state, nullptr, 16);
        std::string what = code < std::size(states) ? states[code] : socket.state;
        if (const auto& far = socket.remote_address; code != 10)
            what += far.find(':') == std::string::npos ? fmt::format(" to {}:{}", far, socket.remote_port)
                                                       : fmt::format(" to [{}]:{}", far, socket.remote_port);
        sockets.emplace_back(socket.inode, fmt::format("{} (uid {})", what, socket.uid));
    }
    // The process with a descriptor of this socket; processes come and go meanwhile.
    auto owner_of = [](const std::string& inode) -> std::string {
        const std::string target = "socket:[" + inode + "]";
        std::error_code ec;
        for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
            auto pid = p->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code fd_ec;
            for (fs::directory_iterator fd(p->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(fd->path(), link_ec).string() != target) continue;
                std::ifstream in(p->path() / "cmdline");
                std::string cmdline((std::istreambuf_iterator<char>(in)), {});
                for (auto& c : cmdline)
                    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
                return fmt::format("pid {} ({})", pid, cmdline.substr(0, cmdline.find_last_not_of(' ') + 1));
            }
        }
        return {};
    };
    std::string text;
    for (const auto& [inode, what] : sockets) {
        auto owner = inode == "0" ? std::string() : owner_of(inode);
        text += (text.empty() ? "" : "; ") + (owner.empty() ? "a socket of no process here, " + what : owner + ", " + what);
    }
    return text.empty() ? "nothing the kernel lists" : text;
}

}  // namespace common::testing
