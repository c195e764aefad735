#pragma once
// The loopback WebSocket link to the browser extension: the listener with its upgrade checks,
// one task per connection (handshake, traffic, end) and the handling of inbound frames.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/peer_owner.hpp"

namespace tolva::daemon::ws {

inline constexpr std::size_t CONNECTION_LIMIT = 64;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u << 20;
inline constexpr std::string_view SERVER_HEADER_VALUE = "ferrule-daemon";
inline constexpr std::string_view ORIGIN_REFUSAL = "Origin not in chrome-extension allow-list";

struct LinkLimits {
    std::chrono::nanoseconds upgrade = std::chrono::seconds(5);
    std::chrono::nanoseconds handshake = std::chrono::seconds(5);
    std::size_t connections = CONNECTION_LIMIT;
    // Owner checks of accepted connections running at once, and the wait for the kernel's answer.
    std::size_t owner_checks = 32;
    std::chrono::milliseconds owner_check = PEER_OWNER_LIMIT;
    // For the close frame to a device whose grant ended while its link was open.
    std::chrono::nanoseconds closing = std::chrono::seconds(1);
};

// "chrome-extension://" followed by exactly 32 letters from a to p.
bool origin_allowed(std::string_view origin);

boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<DaemonState> state,
                                             LinkLimits limits = {});

namespace test_hooks {
// Called on the connection's thread as a handshake's audit set-up begins. Unset in the program.
inline void (*during_audit_setup)() = nullptr;
}  // namespace test_hooks

// A request the daemon sends itself: the prefix, "-" and eight lower-case hex digits.
std::string next_rpc_id(std::string_view prefix);

}  // namespace tolva::daemon::ws
