// The gateway of a server-mode daemon running in this process, under many connections: what each
// one leaves behind once it has gone.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tolva/daemon/remote/server.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon {
namespace {

using namespace std::chrono_literals;

AbortToken gateway_stop_token;

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Connects and closes at once with a reset, so neither side keeps the connection in TIME-WAIT
// and the ports last for any number of cycles.
bool connect_and_reset(std::uint16_t port) {
    int fd = testing::connect_loopback(port);
    if (fd < 0) return false;
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    return true;
}

// One request answered: the accept loop has taken every connection made before it.
bool answered(std::uint16_t port) {
    int fd = testing::connect_loopback(port);
    if (fd < 0) return false;
    std::string request = "GET /nothing HTTP/1.1\r\nhost: x\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    std::string got;
    char chunk[1024];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 404 ");
}

class GatewayLoad : public testing::InProcessDaemon {
protected:
    void SetUp() override {
        remote::test_hooks::gateway_bound = [](const remote::GatewayHandle& h) { gateway_stop_token = h.shutdown; };
        ForegroundOptions o;
        o.server = ServerConfig{};
        o.server->public_url = "ws://127.0.0.1:52800/extension";
        run(o);
        port_ = record_.ws_port;
    }
    void TearDown() override {
        InProcessDaemon::TearDown();
        remote::test_hooks::gateway_bound = nullptr;
        gateway_stop_token.reset();
    }
    void cycles(int count) {
        for (int i = 1; i <= count; ++i) {
            ASSERT_TRUE(connect_and_reset(port_)) << "cycle " << i;
            // Keeps the daemon within a few hundred connections of this thread: its listen queue
            // stays short, and so does its work in flight when the resident size is read.
            if (i % 250 == 0) {
                ASSERT_TRUE(answered(port_)) << "cycle " << i;
            }
        }
        ASSERT_TRUE(answered(port_));
        // The accept loop back at its wait.
        std::this_thread::sleep_for(200ms);
    }

    std::uint16_t port_ = 0;
};

TEST_F(GatewayLoad, ConnectAndCloseCyclesLeaveNoWaiterOnTheStopTokenAndNoMemory) {
    ASSERT_TRUE(gateway_stop_token);
    cycles(5000);
    auto waiters = gateway_stop_token->waiter_count();
    auto resident = resident_bytes();
    cycles(100000);
    EXPECT_LE(gateway_stop_token->waiter_count(), waiters);
    auto grown = resident_bytes() - resident;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the resident size, grown by " << grown << " bytes over 100000 connections, was not held to "
                 << "its bound: a sanitizer's allocator keeps what was freed for a while, to catch its later use";
#endif
    EXPECT_LT(grown, 5 << 20) << "resident size grew by " << grown << " bytes over 100000 connections";
}

}  // namespace
}  // namespace tolva::daemon
