// The kernel's list of TCP sockets, as /proc/net/tcp and tcp6 give it, for tests and benchmarks
// that look at connections from outside: who holds a port, what lingers in TIME-WAIT, what a
// process has accepted and not yet read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common::testing {

// One socket of the list. Addresses are in their usual text ("127.0.0.1", "::1", an IPv4 one
// mapped into IPv6 as "::ffff:127.0.0.1"); the state is its hex code ("0A" listening, "06"
// TIME-WAIT).
struct TcpSocket {
    std::string local_address, remote_address;
    std::uint16_t local_port = 0, remote_port = 0;
    std::string state;
    std::size_t send_queue = 0, receive_queue = 0;
    std::string uid, inode;
};

namespace tcp_table_detail {

template <typename Number>
bool hex(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The kernel writes an address as its 32-bit words, each with `%08X` of the word as it lies in
// memory: read back as a number and stored natively, a word has the bytes it had, on any host.
inline std::expected<std::string, std::string> address_text(std::string_view text) {
    if (text.size() != 8 && text.size() != 32) return std::unexpected(fmt::format("address `{}` is neither IPv4 nor IPv6", text));
    unsigned char raw[16];
    for (std::size_t i = 0; i < text.size() / 8; ++i) {
        std::uint32_t word = 0;
        if (!hex(text.substr(i * 8, 8), word)) return std::unexpected(fmt::format("address `{}` is not hexadecimal", text));
        std::memcpy(raw + i * 4, &word, 4);
    }
    char out[INET6_ADDRSTRLEN];
    if (!::inet_ntop(text.size() == 8 ? AF_INET : AF_INET6, raw, out, sizeof out))
        return std::unexpected(fmt::format("address `{}` has no text form", text));
    return std::string(out);
}

// "ADDRESS:PORT" as a row writes an end of a connection.
inline std::expected<std::pair<std::string, std::uint16_t>, std::string> end_of(std::string_view text) {
    auto colon = text.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos || !hex(text.substr(colon + 1), port))
        return std::unexpected(fmt::format("`{}` is not an address and port", text));
    auto address = address_text(text.substr(0, colon));
    if (!address) return std::unexpected(address.error());
    return std::pair{std::move(*address), port};
}

}  // namespace tcp_table_detail

// The sockets of one table's text, its header line first. A table is produced a page at a time
// while sockets come and go, so a row can be listed twice in one read; one that was is kept once
// (the later one), since no two connections share both their ends. Listeners are the exception:
// several may share an address and port (SO_REUSEPORT), so theirs are told apart by inode too.
inline std::expected<std::vector<TcpSocket>, std::string> parse_tcp_table(std::string_view text) {
    using namespace tcp_table_detail;
    auto line_end = text.find('\n');
    auto header = text.substr(0, line_end);
    if (header.find("sl") == std::string_view::npos || header.find("local_address") == std::string_view::npos)
        return std::unexpected(text.empty() ? std::string("the table is empty, without even its header line")
                                            : fmt::format("the table's first line `{}` is not its header", header));
    std::vector<TcpSocket> out;
    std::map<std::tuple<std::string, std::uint16_t, std::string, std::uint16_t, std::string>, std::size_t> seen;
    std::size_t row = 0;
    while (line_end != std::string_view::npos && line_end + 1 < text.size()) {
        auto start = line_end + 1;
        line_end = text.find('\n', start);
        auto line = text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        ++row;
        std::vector<std::string_view> f;
        for (std::size_t at = 0; at < line.size();) {
            auto from = line.find_first_not_of(' ', at);
            if (from == std::string_view::npos) break;
            auto to = line.find(' ', from);
            f.push_back(line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
            at = to == std::string_view::npos ? line.size() : to;
        }
        auto bad = [&](const std::string& why) {
            return std::unexpected(fmt::format("row {} `{}`: {}", row, line, why));
        };
        // slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
        if (f.size() < 10) return bad("fewer than ten fields");
        auto local = end_of(f[1]);
        if (!local) return bad(local.error());
        auto remote = end_of(f[2]);
        if (!remote) return bad(remote.error());
        auto queue_colon = f[4].find(':');
        TcpSocket s;
        if (queue_colon == std::string_view::npos || !hex(f[4].substr(0, queue_colon), s.send_queue) ||
            !hex(f[4].substr(queue_colon + 1), s.receive_queue))
            return bad(fmt::format("queues `{}` are not two hexadecimal numbers", f[4]));
        std::uint8_t state = 0;
        if (f[3].size() != 2 || !hex(f[3], state)) return bad(fmt::format("state `{}` is not a hexadecimal byte", f[3]));
        std::tie(s.local_address, s.local_port) = std::move(*local);
        std::tie(s.remote_address, s.remote_port) = std::move(*remote);
        s.state = f[3];
        s.uid = f[7];
        s.inode = f[9];
        auto key = std::tuple{s.local_address, s.local_port, s.remote_address, s.remote_port,
                              s.state == "0A" ? s.inode : std::string()};
        if (auto [it, fresh] = seen.try_emplace(std::move(key), out.size()); !fresh)
            out[it->second] = std::move(s);
        else
            out.push_back(std::move(s));
    }
    return out;
}

// The whole of a file, or why it could not be read.
inline std::expected<std::string, std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("open {}: {}", path, std::error_code(errno, std::generic_category()).message()));
    std::string text;
    char chunk[65536];
    for (;;) {
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto why = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            return std::unexpected(fmt::format("read {}: {}", path, why));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The sockets of the system's network namespace, or with `pid` those of that process's. A table
// that cannot be read, as that of a process that has ended, is an error and never an empty list:
// callers count what is left, and "nothing" must not stand for "gone".
inline std::expected<std::vector<TcpSocket>, std::string> tcp_sockets(pid_t pid = 0) {
    const std::string dir = pid > 0 ? fmt::format("/proc/{}/net", pid) : std::string("/proc/net");
    std::vector<TcpSocket> out;
    for (const char* table : {"tcp", "tcp6"}) {
        const auto path = dir + "/" + table;
        auto text = read_proc_file(path);
        if (!text) return std::unexpected(text.error());
        auto sockets = parse_tcp_table(*text);
        if (!sockets) return std::unexpected(fmt::format("{}: {}", path, sockets.error()));
        out.insert(out.end(), std::make_move_iterator(sockets->begin()), std::make_move_iterator(sockets->end()));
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
