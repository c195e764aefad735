#pragma once
// Which local user owns the far end of a loopback TCP connection, asked of the kernel for that one
// connection (sock_diag), so the cost does not grow with the machine's connection count.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolva::daemon::ws {

inline constexpr std::chrono::milliseconds PEER_OWNER_LIMIT{2000};

// The uid of the socket whose local address is `peer` and whose remote address is `local` (the
// accepted connection seen from the other side); none when the kernel knows no such socket, its
// process has closed it, or no answer comes within `limit`.
boost::asio::awaitable<std::optional<uid_t>> peer_socket_owner(boost::asio::ip::tcp::endpoint peer,
                                                               boost::asio::ip::tcp::endpoint local,
                                                               std::chrono::milliseconds limit = PEER_OWNER_LIMIT);

// The same answer when the kernel has it ready at once, as it nearly always has; empty when it
// must be waited for.
std::optional<std::optional<uid_t>> peer_socket_owner_now(const boost::asio::ip::tcp::endpoint& peer,
                                                          const boost::asio::ip::tcp::endpoint& local);

}  // namespace tolva::daemon::ws
