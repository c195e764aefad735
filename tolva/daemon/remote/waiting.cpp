#include "tolva/daemon/remote/waiting.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tolva::daemon::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

WaitingPeer::~WaitingPeer() {
    if (stray >= 0) ::close(stray);
}

std::size_t record_size(const unsigned char* head) {
    return HELLO_HEADER + std::min<std::size_t>(HELLO_LONGEST, (std::size_t{head[3]} << 8) | head[4]);
}

std::size_t waiting_bytes(bool tls) { return tls ? HELLO_HEADER + HELLO_LONGEST + 4096 : BUFFER_LIMIT + BODY_LIMIT; }

Hello hello_of(const unsigned char* bytes, std::size_t n) {
    // A handshake record (22), of protocol version 3.x.
    if (n >= 1 && bytes[0] != 0x16) return Hello::NotTls;
    if (n >= 2 && bytes[1] != 0x03) return Hello::NotTls;
    if (n < HELLO_HEADER) return Hello::Partial;
    // Long enough for a handshake message's header, no longer than a record of plaintext may be.
    auto length = (std::size_t{bytes[3]} << 8) | bytes[4];
    if (length < MESSAGE_HEADER || length > 16384) return Hello::NotTls;
    // Its message a ClientHello (1).
    if (n > HELLO_HEADER && bytes[HELLO_HEADER] != 0x01) return Hello::NotTls;
    if (n >= HELLO_HEADER + MESSAGE_HEADER) {
        // A hello longer than a record goes on in the records after it, cut as the first was. The
        // whole of it must fit in what a waiter keeps: one that did not would be served only when
        // its client need not wait, so whether a device gets in would turn on the gateway's load.
        auto message = MESSAGE_HEADER + ((std::size_t{bytes[6]} << 16) | (std::size_t{bytes[7]} << 8) | bytes[8]);
        auto records = (message + length - 1) / length;
        if (message + records * HELLO_HEADER > waiting_bytes(true)) return Hello::NotTls;
    }
    return n >= record_size(bytes) ? Hello::Whole : Hello::Partial;
}

Hello hello_of(const std::vector<unsigned char>& bytes) { return hello_of(bytes.data(), bytes.size()); }

namespace {

// Room for `size` bytes, the buffer growing as a vector does but never past `most`: a waiter at
// the most a waiter keeps holds that much and no more.
void grow_to(std::vector<unsigned char>& bytes, std::size_t size, std::size_t most) {
    if (size > bytes.capacity()) bytes.reserve(std::min(std::max(most, size), std::max(size, bytes.capacity() * 2)));
    bytes.resize(size);
}

// Cuts `bytes` back to what was read into it when it goes out of scope, however its coroutine
// left: a read cancelled, or a cancellation that throws at the read's co_await, adds nothing.
struct Trim {
    std::vector<unsigned char>& bytes;
    std::size_t kept;
    ~Trim() { bytes.resize(kept); }
};

}  // namespace

asio::awaitable<bool> read_first_record(ws::PacedSocket& socket, std::vector<unsigned char>& bytes) {
    // Nothing is computed until it is all in: bytes dribbled or never sent cost no handshake, and
    // are not counted as one. The socket's reads complete only when what decides something is
    // in: a record cut into many segments is read once, whole.
    for (;;) {
        switch (hello_of(bytes)) {
            case Hello::Whole:
                co_return true;
            case Hello::NotTls:
                co_return false;
            case Hello::Partial:
                break;
        }
        auto at = bytes.size();
        auto want = at >= HELLO_HEADER ? record_size(bytes.data()) : HELLO_HEADER;
        Trim trim{bytes, at};
        grow_to(bytes, std::max(want, at + 2048), waiting_bytes(true));
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes.data() + at, bytes.size() - at),
                                                       asio::as_tuple(asio::use_awaitable));
        trim.kept = at + n;
        if (ec) co_return false;
    }
}

bool peer_gone(tcp::socket& socket) { return ws::peer_gone(socket.native_handle()); }

bool head_lines_within(const char* head, std::size_t length) {
    // The request line's end, each field's and the blank line's.
    return static_cast<std::size_t>(std::count(head, head + length, '\n')) <= HEAD_FIELDS_MOST + 2;
}

namespace {

// A request's framing and nothing else: what it holds is passed over as it comes, so that judging
// a queued request costs one pass over its bytes, whatever its fields.
class Framing final : public http::basic_parser<true> {
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

}  // namespace

bool request_whole(int fd) {
    const auto most = waiting_bytes(false);
    // Under the waiting room's lock, at most once or twice a waiter: no allocation.
    static thread_local char bytes[BUFFER_LIMIT + BODY_LIMIT + 1];
    ssize_t n = 0;
    do n = ::recv(fd, bytes, most + 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) > most) return false;
    // Its head as the gateway reads it: within the request buffer, and of no more lines than it
    // answers; one it would close with nothing written is no request to wait for.
    std::string_view queued(bytes, static_cast<std::size_t>(n));
    auto end = queued.substr(0, BUFFER_LIMIT).find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    if (!head_lines_within(bytes, end + 4)) return false;
    Framing parser;
    parser.header_limit(static_cast<std::uint32_t>(BUFFER_LIMIT));
    parser.body_limit(most);
    parser.eager(true);
    asio::const_buffer left(bytes, static_cast<std::size_t>(n));
    while (left.size() > 0 && !parser.is_done()) {
        error_code ec;
        auto used = parser.put(left, ec);
        left += used;
        if (ec && ec != http::error::need_more) return false;
        if (used == 0) break;
    }
    return parser.is_done();
}

bool waiter_gone(int fd, bool tls) {
    pollfd p{fd, POLLRDHUP, 0};
    int n = 0;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || tls) return true;
    return (p.revents & POLLRDHUP) != 0 && !request_whole(fd);
}

Hello shown_now(tcp::socket& socket, bool tls) {
    unsigned char head[HELLO_HEADER + MESSAGE_HEADER];
    auto n = ::recv(socket.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return Hello::Partial;
    if (!tls) return Hello::Whole;
    auto hello = hello_of(head, static_cast<std::size_t>(n));
    if (hello != Hello::Partial || static_cast<std::size_t>(n) < HELLO_HEADER) return hello;
    int queued = 0;
    if (::ioctl(socket.native_handle(), FIONREAD, &queued) != 0) return Hello::Partial;
    return static_cast<std::size_t>(queued) >= record_size(head) ? Hello::Whole : Hello::Partial;
}

namespace {

// What a look at a waiter's bytes finds: what it has sent would decide something (a hello's first
// bytes, each of which may show it is none; its first record whole; without TLS its first bytes;
// an end; more than a waiter keeps), or nothing, or the peer went.
enum class Look : std::uint8_t { Decides, Nothing };

// Takes what the peer has sent, without waiting, when it decides something: all of it, or none
// when that would be more than a waiter keeps, or when the peer went. Bytes that decide nothing
// stay in the kernel until the connection is served: a peer that cuts them finer than a client
// does leaves the kernel many tiny buffers, which it compacts as they come, and which cost as
// many frees to read. Nothing here waits, so nothing is half done when the watch loses its race.
// Without TLS nothing is taken: a request is judged whole, when its peer ends its side, from the
// kernel's bytes alone, as the waiting room judges it.
Look take_sent(tcp::socket& socket, bool tls, bool shown, WaitingPeer& peer, std::size_t most) {
    const int fd = socket.native_handle();
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) {
        peer.done = true;
        return Look::Decides;
    }
    const auto at = peer.bytes.size();
    const auto count = static_cast<std::size_t>(std::max(queued, 0));
    if (count > most - at) {
        peer.done = true;
        return Look::Decides;
    }
    if (count == 0) {
        // Readable with nothing to read: the end of the stream, an error, or news of neither.
        unsigned char probe = 0;
        auto n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Look::Nothing;
        // Bytes that came since FIONREAD are looked at next time.
        if (n > 0) return Look::Nothing;
        peer.done = true;
        return Look::Decides;
    }
    if (!tls) {
        // Its first bytes show it, and stay in the kernel with the rest; an end after a whole
        // request leaves it waiting.
        if (!shown) peer.begun = true;
        if (!peer_gone(socket)) return shown ? Look::Nothing : Look::Decides;
        if (waiter_gone(fd, false))
            peer.done = true;
        else
            peer.ended = true;
        return Look::Decides;
    }
    const bool decides = !shown && (at < HELLO_HEADER + MESSAGE_HEADER || at + count >= record_size(peer.bytes.data()));
    if (!decides) {
        if (peer_gone(socket)) peer.done = true;
        return peer.done ? Look::Decides : Look::Nothing;
    }
    grow_to(peer.bytes, at + count, most);
    ssize_t n = 0;
    do n = ::recv(fd, peer.bytes.data() + at, count, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    peer.bytes.resize(n > 0 ? at + static_cast<std::size_t>(n) : at);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Look::Nothing;
    // The end of the stream, a reset, or both behind the bytes just read.
    if (n <= 0 || peer_gone(socket)) peer.done = true;
    return Look::Decides;
}

// The socket out of the loop's reactor for as long as this lives: the kernel then tells nobody of
// what its peer sends, each segment of which would otherwise wake the loop. A descriptor that
// cannot go back, or whose coroutine is destroyed with its context rather than resumed, stays
// open with `peer` until the connection's end: the waiting room watches it until the waiter
// leaves, and must not find its number handed to another socket meanwhile.
struct OutOfLoop {
    tcp::socket& socket;
    WaitingPeer& peer;
    std::optional<tcp> protocol;
    int fd = -1;
    int throwing = std::uncaught_exceptions();
    bool resumed = false;
    OutOfLoop(tcp::socket& s, WaitingPeer& p) : socket(s), peer(p) {
        boost::system::error_code ec;
        auto local = socket.local_endpoint(ec);
        if (ec) return;
        protocol = local.protocol();
        fd = socket.release(ec);
        if (ec) fd = -1;
    }
    OutOfLoop(const OutOfLoop&) = delete;
    OutOfLoop& operator=(const OutOfLoop&) = delete;
    ~OutOfLoop() {
        if (resumed || std::uncaught_exceptions() > throwing) {
            (void)back();
        } else if (fd >= 0) {
            peer.stray = std::exchange(fd, -1);
            peer.done = true;
        }
    }
    // The socket the loop's again; false when it could not be.
    bool back() {
        if (fd < 0) return socket.is_open();
        boost::system::error_code ec;
        socket.assign(*protocol, fd, ec);
        if (ec) peer.stray = fd;
        fd = -1;
        return !ec;
    }
};

// What the waiter's next bytes must come to before they decide anything; the kernel wakes nobody
// sooner (but for its end, urgent data, or its own want of memory). Of a TLS hello's first record,
// each of its first two bytes, then the rest of its headers, then the rest of the record; without
// TLS its first byte; once shown, one byte more than a waiter keeps.
std::size_t deciding(bool tls, bool shown, const WaitingPeer& peer, std::size_t most) {
    const auto at = peer.bytes.size();
    if (shown) return most - std::min(at, most) + 1;
    if (!tls || at < 2) return 1;
    if (at < HELLO_HEADER + MESSAGE_HEADER) return HELLO_HEADER + MESSAGE_HEADER - at;
    auto size = record_size(peer.bytes.data());
    return size > at ? size - at : 1;
}

void low_water(tcp::socket& socket, WaitingPeer& peer, std::size_t bytes) {
    if (peer.low_water == bytes) return;
    int value = static_cast<int>(bytes);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
    peer.low_water = bytes;
}

}  // namespace

void keep_waiting_buffer(tcp::socket& socket) { ws::hold_buffer(socket.native_handle()); }

asio::awaitable<Peer> watch_peer(tcp::socket* socket, bool tls, bool shown, WaitingPeer* peer,
                                 std::chrono::milliseconds gap) {
    const auto most = waiting_bytes(tls);
    std::optional<asio::steady_timer> pause;
    for (;;) {
        if (peer->done) co_return Peer::Gone;
        if (!shown) {
            auto hello = tls ? hello_of(peer->bytes) : peer->begun ? Hello::Whole : Hello::Partial;
            if (hello == Hello::NotTls) co_return Peer::Gone;
            if (hello == Hello::Whole) co_return Peer::Shown;
        }
        // Whatever the peer sends or does meanwhile waits in the kernel.
        if (Clock::now() < peer->next_look) {
            if (!pause) pause.emplace(socket->get_executor());
            pause->expires_at(peer->next_look);
            OutOfLoop away(*socket, *peer);
            co_await pause->async_wait(asio::use_awaitable);
            away.resumed = true;
            if (!away.back()) {
                peer->done = true;
                co_return Peer::Gone;
            }
        }
        if (peer->ended) {
            // Its whole request is in and it sends nothing more: only a reset (or its error) ends
            // the wait, and its end, always readable, wakes nobody.
            auto [ec] = co_await socket->async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                peer->done = ec != asio::error::operation_aborted;
                co_return Peer::Gone;
            }
            if (waiter_gone(socket->native_handle(), tls)) {
                peer->done = true;
                co_return Peer::Gone;
            }
            // Urgent data it sent before its end: news of nothing, and the next look is put off.
            peer->next_look = Clock::now() + gap * (1u << peer->idle_looks);
            peer->idle_looks = std::min(peer->idle_looks + 1, IDLE_LOOKS_MOST);
            continue;
        }
        low_water(*socket, *peer, deciding(tls, shown, *peer, most));
        // Waits, not a read: no buffer is lent to the kernel across them. The second hears urgent
        // bytes, each of which wakes the loop while the first waits on.
        auto woke = co_await (socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                              socket->async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable)));
        auto [ec] = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
        // A wait cancelled is not the peer's doing.
        if (ec) {
            peer->done = ec != asio::error::operation_aborted;
            co_return Peer::Gone;
        }
        // A look that found nothing to decide was news of bytes cut finer than a client cuts them,
        // of the kernel short of memory for them, or of urgent data: the next is put off, twice as
        // long after each such look. Looks that decide something are few (a hello's first bytes,
        // its record, an end) and wait for nothing: a waiter that has shown its hello is watched
        // for its end at once.
        auto look = take_sent(*socket, tls, shown, *peer, most);
        // News from before the mark was set, handed on by the reactor: nothing to put off for.
        if (look == Look::Nothing && !ws::readable_now(socket->native_handle())) continue;
        if (look == Look::Decides) {
            peer->idle_looks = 0;
        } else {
            peer->next_look = Clock::now() + gap * (1u << peer->idle_looks);
            peer->idle_looks = std::min(peer->idle_looks + 1, IDLE_LOOKS_MOST);
        }
    }
}

}  // namespace tolva::daemon::remote
