#pragma once
// The extension link's connection handling on an upgraded WebSocket, for the loopback listener
// and the remote gateway alike (plain or TLS). Heavy includes: only the two listeners use it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/link.hpp"

namespace tolva::daemon::ws {

// The layer under the WebSocket stream. The stream's own upgrade reply always carries a `Server`
// header; we send our reply ourselves and, while `quiet` is set, the stream's writes are counted
// as done without reaching the peer.
template <class Next>
class QuietUpgradeLayer {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    template <class... Args>
    explicit QuietUpgradeLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}
    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    bool quiet = false;

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!quiet) return next_.async_write_some(buffers, std::forward<Handler>(handler));
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, std::size_t n) {
                auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
            },
            handler, boost::asio::buffer_size(buffers));
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (quiet) return boost::asio::buffer_size(buffers);
        return next_.write_some(buffers, ec);
    }

private:
    Next next_;
};

template <class Next>
void teardown(boost::beast::role_type role, QuietUpgradeLayer<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, QuietUpgradeLayer<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = boost::beast::websocket::stream<QuietUpgradeLayer<boost::asio::ip::tcp::socket>>;
using TlsWs = boost::beast::websocket::stream<
    QuietUpgradeLayer<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>>;

// The "sec-websocket-accept" value for a handshake's key.
std::string websocket_accept_key(std::string_view key);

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
