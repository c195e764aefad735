#pragma once
// The extension link's connection handling on an upgraded WebSocket, for the loopback listener
// and the remote gateway alike (plain or TLS). Heavy includes: only the two listeners use it.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/link.hpp"

namespace tolva::daemon::ws {

using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

// The first-frame protocol handshake, then the relay of frames until the connection ends. A
// connection admitted by the gateway carries its authorization, which ends it with the grant.
template <class Ws>
boost::asio::awaitable<std::expected<void, std::string>> drive_connection(std::shared_ptr<Ws> ws,
                                                                          std::shared_ptr<DaemonState> state,
                                                                          LinkLimits limits,
                                                                          remote::MaybeAuthorization auth);

extern template boost::asio::awaitable<std::expected<void, std::string>> drive_connection<PlainWs>(
    std::shared_ptr<PlainWs>, std::shared_ptr<DaemonState>, LinkLimits, remote::MaybeAuthorization);
extern template boost::asio::awaitable<std::expected<void, std::string>> drive_connection<TlsWs>(
    std::shared_ptr<TlsWs>, std::shared_ptr<DaemonState>, LinkLimits, remote::MaybeAuthorization);

}  // namespace tolva::daemon::ws
