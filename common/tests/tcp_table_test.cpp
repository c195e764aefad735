// The reader of the kernel's TCP socket list that tests and benchmarks count connections with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/tcp_table.hpp"

namespace {

using common::testing::parse_tcp_table;
using common::testing::tcp_sockets;
using common::testing::TcpSocket;

// An address as the kernel writes it in a row on this host: each 32-bit word of it, as it lies in
// memory, with `%08X` (on a little-endian host 127.0.0.1 is "0100007F").
std::string kernel_address(const char* text) {
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills only the first four, which is where
    // the loop below stops for it.
    unsigned char raw[16];
    const bool v6 = std::strchr(text, ':') != nullptr;
    EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, text, raw), 1) << text;
    std::string out;
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); i += 4) {
        std::uint32_t word = 0;
        // The bytes are copied unswapped, so the number printed depends on the host's byte order:
        // on a little-endian host `::1` gives three words of 00000000 and then 01000000.
        std::memcpy(&word, raw + i, 4);
        out += fmt::format("{:08X}", word);
    }
    return out;
}

// Ports are printed as plain numbers in four hex digits, so 8080 becomes 1F90 on either byte
// order, unlike the addresses. State, queues and inode go in as given, which lets a case choose
// their exact text. Split at spaces, the inode is the tenth field, the last one a row must have.
std::string row(int slot, const char* local, unsigned local_port, const char* remote, unsigned remote_port,
                const char* state, const char* queues, const char* inode) {
    return fmt::format("  {:3}: {}:{:04X} {}:{:04X} {} {} 00:00000000 00000000  1000        0 {} 1 "
                       "0000000000000000 20 4 30 10 -1\n",
                       slot, kernel_address(local), local_port, kernel_address(remote), remote_port, state, queues, inode);
}

const std::string V4_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The third column is named differently here than in the IPv4 header (`remote_address`, not
// `rem_address`), so a header check has to accept both spellings.
const std::string V6_HEADER =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";

// One string per socket lets a single comparison cover every field listed here. Queues are printed
// in decimal, so 0000001F:0000002A must read as 31/42, while the state stays the two hex digits of
// the row. IPv6 addresses get no brackets: `::1` at port 8080 is `::1:8080`.
std::string describe(const TcpSocket& s) {
    return fmt::format("{}:{} {}:{} {} {}/{} {}", s.local_address, s.local_port, s.remote_address, s.remote_port, s.state,
                       s.send_queue, s.receive_queue, s.inode);
}

// The order of the sockets is kept, so the expected lists also pin where a repeated row ends up.
std::vector<std::string> described(const std::vector<TcpSocket>& sockets) {
    std::vector<std::string> out;
    for (const auto& s : sockets) out.push_back(describe(s));
    return out;
}

TEST(TcpTable, ReadsRowsOnceEachWithTheirAddressesAsText) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> sockets;
    };
    // Rows with the same two ends are one connection even when the inode differs: the socket first
    // listed with inode 201 comes back in state 06 with inode 0, and only that later reading is
    // expected. Listeners have no peer to tell them apart, so there inodes 401 and 402 stay two
    // sockets and the second 401 folds into the first.
    const std::vector<Case> cases{
        {"a header alone is a table with no sockets", V4_HEADER, {}},
        {"IPv4 rows, a queue each way",
         V4_HEADER + row(0, "127.0.0.1", 8080, "0.0.0.0", 0, "0A", "00000000:00000000", "101") +
             row(1, "10.1.2.3", 8080, "192.168.7.9", 50000, "01", "0000001F:0000002A", "102"),
         {"127.0.0.1:8080 0.0.0.0:0 0A 0/0 101", "10.1.2.3:8080 192.168.7.9:50000 01 31/42 102"}},
        // The table is written a page at a time while sockets move, so one socket can be listed
        // twice, in the state it had at each page; its later listing stands, in its first place.
        {"a row listed twice counts once",
         V4_HEADER + row(0, "127.0.0.1", 8080, "127.0.0.1", 40000, "01", "00000000:00000000", "201") +
             row(1, "127.0.0.1", 8080, "127.0.0.1", 40001, "01", "00000000:00000000", "202") +
             row(2, "127.0.0.1", 8080, "127.0.0.1", 40000, "06", "00000000:00000000", "0"),
         {"127.0.0.1:8080 127.0.0.1:40000 06 0/0 0", "127.0.0.1:8080 127.0.0.1:40001 01 0/0 202"}},
        {"connections of one local end to two peers are two",
         V4_HEADER + row(0, "127.0.0.1", 8080, "127.0.0.2", 40000, "01", "00000000:00000000", "301") +
             row(1, "127.0.0.1", 8080, "127.0.0.3", 40000, "01", "00000000:00000000", "302"),
         {"127.0.0.1:8080 127.0.0.2:40000 01 0/0 301", "127.0.0.1:8080 127.0.0.3:40000 01 0/0 302"}},
        {"listeners sharing an address and port are told apart by inode",
         V4_HEADER + row(0, "0.0.0.0", 8080, "0.0.0.0", 0, "0A", "00000000:00000000", "401") +
             row(1, "0.0.0.0", 8080, "0.0.0.0", 0, "0A", "00000000:00000000", "402") +
             row(2, "0.0.0.0", 8080, "0.0.0.0", 0, "0A", "00000000:00000000", "401"),
         {"0.0.0.0:8080 0.0.0.0:0 0A 0/0 401", "0.0.0.0:8080 0.0.0.0:0 0A 0/0 402"}},
        {"IPv6 rows, an IPv4 peer mapped into IPv6 among them",
         V6_HEADER + row(0, "::1", 8080, "::", 0, "0A", "00000000:00000000", "501") +
             row(1, "2001:db8::1", 443, "2001:db8:0:1::2", 50001, "01", "00000000:00000000", "502") +
             row(2, "::ffff:127.0.0.1", 8080, "::ffff:10.1.2.3", 50002, "01", "00000000:00000000", "503") +
             row(3, "2001:db8::1", 443, "2001:db8:0:1::2", 50001, "01", "00000000:00000005", "502"),
         {"::1:8080 :::0 0A 0/0 501", "2001:db8::1:443 2001:db8:0:1::2:50001 01 0/5 502",
          "::ffff:127.0.0.1:8080 ::ffff:10.1.2.3:50002 01 0/0 503"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = parse_tcp_table(c.text);
        // The result is dereferenced next, so a failure has to end the test here; the cases after
        // it then do not run.
        ASSERT_TRUE(sockets) << sockets.error();
        EXPECT_EQ(described(*sockets), c.sockets);
    }
}

// A table that cannot be read is never an empty one: a count of what is left would read as
// "none" for a process that has ended.
TEST(TcpTable, WhatIsNoTableIsAnError) {
    // It serves twice: alone it is a table that lacks a header, and after a header it is a sound
    // first row, so that the bad row behind it must be reported as row 2.
    const std::string good_row = row(0, "127.0.0.1", 8080, "0.0.0.0", 0, "0A", "00000000:00000000", "1");
    // The rest of a row after its two ends, state and queues.
    const std::string tail = " 00:00000000 00000000  1000 0 7 1\n";
    struct Case {
        const char* name;
        std::string text;
        // A part of the message is enough, so a case may leave out the row number and the quoted
        // row.
        const char* error;
    };
    // Each malformed row spoils one thing and keeps the rest readable, so the error can only come
    // from that field. Row numbers start at 1 after the header, and the row is quoted without its
    // line feed. The address `0100` has four digits, where IPv4 takes 8 and IPv6 takes 32.
    const std::vector<Case> cases{
        {"nothing at all", "", "the table is empty, without even its header line"},
        {"rows without their header", good_row, "is not its header"},
        {"a row cut short", V4_HEADER + "   0: 0100007F:1F90 00000000:0000 0A\n",
         "row 1 `   0: 0100007F:1F90 00000000:0000 0A`: fewer than ten fields"},
        {"an address of neither family", V4_HEADER + good_row + "   1: 0100:1F90 00000000:0000 0A 00000000:00000000" + tail,
         "row 2 `   1: 0100:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 7 1`: address `0100` "
         "is neither IPv4 nor IPv6"},
        {"an address that is not hex", V4_HEADER + "   0: 0100007G:1F90 00000000:0000 0A 00000000:00000000" + tail,
         "address `0100007G` is not hexadecimal"},
        {"a port that is not hex", V4_HEADER + "   0: 0100007F:1F9Z 00000000:0000 0A 00000000:00000000" + tail,
         "`0100007F:1F9Z` is not an address and port"},
        {"queues that are not two numbers", V4_HEADER + "   0: 0100007F:1F90 00000000:0000 0A 00000000" + tail,
         "queues `00000000` are not two hexadecimal numbers"},
        {"a state that is not a byte", V4_HEADER + "   0: 0100007F:1F90 00000000:0000 A 00000000:00000000" + tail,
         "state `A` is not a hexadecimal byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sockets = parse_tcp_table(c.text);
        // The message is built only when the assertion fails, which is when there is a value to
        // take the size of.
        ASSERT_FALSE(sockets) << "read as " << sockets->size() << " sockets";
        EXPECT_NE(sockets.error().find(c.error), std::string::npos) << sockets.error();
    }
}

TEST(TcpTable, TheTablesOfAProcessThatCannotExistAreAnError) {
    // No pid reaches 2^22, the most /proc/sys/kernel/pid_max may be.
    auto sockets = tcp_sockets(4194304);
    ASSERT_FALSE(sockets) << "read as " << sockets->size() << " sockets";
    // The path in the error shows that the pid chose which tables were opened.
    EXPECT_NE(sockets.error().find("/proc/4194304/net/tcp"), std::string::npos) << sockets.error();
}

// The kernel's own tables, on this host's byte order: a listener and a connection to it on each
// loopback address are found with their addresses as text.
TEST(TcpTable, TheKernelsTablesNameLoopbackEndsAsText) {
    struct Case {
        int family;
        const char* address;
    };
    for (const auto& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
        SCOPED_TRACE(c.address);
        // Zeroing leaves the port at 0, which makes bind pick a free one, so the test cannot
        // collide with a port in use.
        sockaddr_storage a{};
        socklen_t size = 0;
        if (c.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a);
            in->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1);
            size = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
            size = sizeof(sockaddr_in6);
        }
        int listener = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), size), 0)
            << "cannot listen on " << c.address << ": " << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 4), 0) << std::strerror(errno);
        // This overwrites `a` with the port that bind chose; the connect below and the row checks
        // depend on it.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
        int client = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0) << std::strerror(errno);
        // The kernel completes the handshake for a listening socket by itself, so this blocking
        // connect returns without any accept.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), size), 0) << std::strerror(errno);
        sockaddr_storage own{};
        socklen_t own_size = sizeof own;
        // The client's own port is needed to tell its row from that of the accepted end, which has
        // the same two ports swapped.
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_size), 0);
        auto port_of = [&](const sockaddr_storage& s) {
            return ntohs(c.family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                             : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
        };
        const auto port = port_of(a), client_port = port_of(own);

        // The tables must be read while both sockets are open. They are closed before the result
        // is checked, so a failed read leaves neither open.
        auto sockets = tcp_sockets();
        ::close(client);
        ::close(listener);
        ASSERT_TRUE(sockets) << sockets.error();
        std::size_t listening = 0, connected = 0;
        for (const auto& s : *sockets) {
            // Each comparison adds 0 or 1. The accepted end also has the listener's local port,
            // and state 0A keeps it out of this count.
            listening += s.local_port == port && s.state == "0A" && s.local_address == c.address;
            connected += s.local_port == client_port && s.remote_port == port && s.local_address == c.address &&
                         s.remote_address == c.address;
        }
        // Exactly one, not at least one: a socket reported twice would fail here as well.
        EXPECT_EQ(listening, 1u);
        EXPECT_EQ(connected, 1u);
    }
}

}  // namespace
