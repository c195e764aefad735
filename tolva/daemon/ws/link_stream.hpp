#pragma once
// The extension link's connection handling on an upgraded WebSocket, for the loopback listener
// and the remote gateway alike (plain or TLS). Heavy includes: only the two listeners use it.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/link.hpp"

namespace tolva::daemon::ws {

// The socket under the WebSocket layer. The layer's own upgrade reply carries a `Server` header
// it always adds; we send our reply ourselves and, while `quiet` is set, the layer's writes are
// counted as done without reaching the peer.
class QuietUpgradeSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    explicit QuietUpgradeSocket(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() { return socket_; }
    const boost::asio::ip::tcp::socket& next_layer() const { return socket_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    bool quiet = false;

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!quiet) return socket_.async_write_some(buffers, std::forward<Handler>(handler));
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, std::size_t n) {
                auto ex = boost::asio::get_associated_executor(h, socket_.get_executor());
                boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
            },
            handler, boost::asio::buffer_size(buffers));
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (quiet) return boost::asio::buffer_size(buffers);
        return socket_.write_some(buffers, ec);
    }

private:
    boost::asio::ip::tcp::socket socket_;
};

inline void teardown(boost::beast::role_type role, QuietUpgradeSocket& s, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
inline void async_teardown(boost::beast::role_type role, QuietUpgradeSocket& s, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

using PlainWs = boost::beast::websocket::stream<QuietUpgradeSocket>;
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
