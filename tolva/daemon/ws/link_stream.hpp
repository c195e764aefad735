#pragma once
// The extension link's connection handling on an upgraded WebSocket, for the loopback listener
// and the remote gateway alike (plain or TLS). Heavy includes: only the two listeners use it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/daemon/ws/paced_socket.hpp"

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
        if constexpr (!std::is_same_v<Next, PacedSocket>) {
            // Over TLS, the paced socket under the decryption learns what each record brought.
            PacedSocket& paced = boost::beast::get_lowest_layer(next_);
            if (paced.pacing() && paced.tls()) return read_telling(paced, buffers, std::forward<Handler>(handler));
        }
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    // Frames already framed for the wire that leave in the same socket write as the end of the
    // message whose payload ends at `after`: the stream still holds its write lock for that
    // message, so nothing it writes itself (a pong, a close) can come between them. The caller
    // keeps the bytes alive until the message's write completes and then disarms it.
    void trail(const void* after, std::vector<boost::asio::const_buffer> frames) {
        trail_after_ = after;
        trail_ = std::move(frames);
    }
    // Disarms the trail; true when none of it went out because no write of the stream ended
    // where the message does, so the caller still has those messages to send.
    bool disarm_trail() {
        bool unsent = !trail_.empty();
        trail_after_ = nullptr;
        trail_.clear();
        return unsent;
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!quiet && !trail_.empty() && ends_at(buffers, trail_after_))
            return write_with_trail(buffers, std::forward<Handler>(handler));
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
    template <class Buffers, class Handler>
    auto read_telling(PacedSocket& paced, const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this, &paced](auto h, const Buffers& b) {
                auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                next_.async_read_some(
                    b, boost::asio::bind_cancellation_slot(
                           slot, boost::asio::bind_executor(ex, [&paced, h = std::move(h)](boost::system::error_code ec,
                                                                                           std::size_t n) mutable {
                               paced.took(n);
                               std::move(h)(ec, n);
                           })));
            },
            handler, buffers);
    }

    template <class Buffers>
    static bool ends_at(const Buffers& buffers, const void* after) {
        const void* end = nullptr;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() > 0) end = static_cast<const char*>(b.data()) + b.size();
        }
        return end != nullptr && end == after;
    }

    // The message's remaining bytes and the trail in one write. The stream is told only of its
    // own bytes; once they are all out, the rest of the trail is written before the stream's
    // write completes, so the stream never starts another write in between.
    template <class Buffers, class Handler>
    auto write_with_trail(const Buffers& buffers, Handler&& handler) {
        std::vector<boost::asio::const_buffer> seq(boost::asio::buffer_sequence_begin(buffers),
                                                   boost::asio::buffer_sequence_end(buffers));
        std::size_t head = boost::asio::buffer_size(buffers);
        seq.insert(seq.end(), trail_.begin(), trail_.end());
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this, head](auto h, std::vector<boost::asio::const_buffer> seq) {
                auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                next_.async_write_some(seq, boost::asio::bind_executor(ex, [this, head, h = std::move(h)](
                                                                               boost::system::error_code ec,
                                                                               std::size_t n) mutable {
                    // Short of the message's end: the stream writes the rest and the trail rides again.
                    if (n < head) return std::move(h)(ec, n);
                    std::size_t sent = n - head;
                    std::vector<boost::asio::const_buffer> rest;
                    for (auto& b : trail_) {
                        if (sent >= b.size()) {
                            sent -= b.size();
                            continue;
                        }
                        rest.push_back(b + sent);
                        sent = 0;
                    }
                    trail_.clear();
                    if (ec || rest.empty()) return std::move(h)(ec, head);
                    auto ex2 = boost::asio::get_associated_executor(h, next_.get_executor());
                    auto owned = std::make_shared<std::vector<boost::asio::const_buffer>>(std::move(rest));
                    boost::asio::async_write(next_, *owned, boost::asio::bind_executor(ex2, [owned, head, h = std::move(h)](
                                                                                                boost::system::error_code ec2,
                                                                                                std::size_t) mutable {
                        std::move(h)(ec2, head);
                    }));
                }));
            },
            handler, std::move(seq));
    }

    Next next_;
    const void* trail_after_ = nullptr;
    std::vector<boost::asio::const_buffer> trail_;
};

// The header of one unmasked, unfragmented text frame from the server; returns its length.
inline std::size_t text_frame_header(std::array<unsigned char, 10>& h, std::size_t size) {
    h[0] = 0x81;
    if (size < 126) {
        h[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xffff) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(size >> 8);
        h[3] = static_cast<unsigned char>(size);
        return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    return 10;
}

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

// Paced only until the peer shows a credential (the remote gateway); the loopback listener's are
// plain sockets throughout.
using PlainWs = boost::beast::websocket::stream<QuietUpgradeLayer<PacedSocket>>;
using TlsWs = boost::beast::websocket::stream<QuietUpgradeLayer<boost::beast::ssl_stream<PacedSocket>>>;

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
