// The kernel's list of TCP sockets, as /proc/net/tcp and tcp6 give it, for tests and benchmarks
// that look at connections from outside: who holds a port, what lingers in TIME-WAIT, what a
// process has accepted and not yet read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace common::testing {

// One socket of the list. Addresses are as the kernel writes them (hex, an IPv4 address with its
// bytes reversed); the state is its hex code ("0A" listening, "06" TIME-WAIT).
struct TcpSocket {
    std::string local_address, remote_address;
    std::uint16_t local_port = 0, remote_port = 0;
    std::string state;
    std::size_t send_queue = 0, receive_queue = 0;
    std::string uid, inode;
};

// The sockets of the system's network namespace, or with `pid` those of that process's.
inline std::vector<TcpSocket> tcp_sockets(pid_t pid = 0) {
    const std::string dir = pid > 0 ? fmt::format("/proc/{}/net", pid) : std::string("/proc/net");
    std::vector<TcpSocket> out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(dir + "/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.rfind(':'), far_colon = remote.rfind(':'), queue_colon = queues.find(':');
            if (colon == std::string::npos || far_colon == std::string::npos || queue_colon == std::string::npos) continue;
            TcpSocket s;
            s.local_address = local.substr(0, colon);
            s.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            s.remote_address = remote.substr(0, far_colon);
            s.remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(far_colon + 1), nullptr, 16));
            s.state = state;
            s.send_queue = std::stoul(queues.substr(0, queue_colon), nullptr, 16);
            s.receive_queue = std::stoul(queues.substr(queue_colon + 1), nullptr, 16);
            s.uid = uid;
            s.inode = inode;
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The inodes of the sockets process `pid` has descriptors of.
inline std::set<std::string> socket_inodes_of(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code unreadable;
        auto text = std::filesystem::read_symlink(it->path(), unreadable).string();
        if (!unreadable && text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
    }
    return inodes;
}

}  // namespace common::testing
