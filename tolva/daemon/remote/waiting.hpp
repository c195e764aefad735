#pragma once
// A gateway connection before it is served: what its first bytes are of the TLS hello (without
// TLS, of the request) the gateway waits for, and the watch over one that waits for a place,
// which keeps exactly what its peer sends and sees it go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tolva/daemon/ws/paced_socket.hpp"

namespace tolva::daemon::remote {

// A request head, from its request line's first byte to the blank line that ends it, and an
// authorization body.
inline constexpr std::size_t BUFFER_LIMIT = 16384;
inline constexpr std::size_t BODY_LIMIT = 4096;
// The most lines a request head has after its request line, as a web server's default allows:
// a browser's WebSocket upgrade has about fifteen, a proxy adds a few.
inline constexpr std::size_t HEAD_FIELDS_MOST = 100;
// A TLS record's header, and the longest record: at most 2^14 bytes of plaintext plus its
// expansion; a longer one is refused by the handshake itself.
inline constexpr std::size_t HELLO_HEADER = 5;
inline constexpr std::size_t HELLO_LONGEST = 16384 + 2048;
// A hello message's header: its type and its length.
inline constexpr std::size_t MESSAGE_HEADER = 4;

// The whole size of the TLS record whose header is `head`, as far as the gateway reads it.
std::size_t record_size(const unsigned char* head);

// What a connection's first bytes are of the TLS hello the gateway waits for: its first record,
// a handshake record carrying the ClientHello, as every real client begins. Anything else fails
// the handshake at its first bytes, so it is known as soon as they are in and costs nothing more.
enum class Hello : std::uint8_t { Partial, Whole, NotTls };

// The most a waiting connection's bytes are kept: with TLS a whole hello and then some (a client
// waits for the gateway's answer to its hello before it sends more), without it a whole request,
// its head as long as the request buffer takes and its body as long as an authorization body may
// be. A waiter that sends more is closed.
std::size_t waiting_bytes(bool tls);

Hello hello_of(const unsigned char* bytes, std::size_t n);
Hello hello_of(const std::vector<unsigned char>& bytes);

// Reads into `bytes` until the connection's first TLS record is whole (the client's hello), as
// the handshake will take it, going on from the bytes already there. Whole, or, when it is no
// hello or the peer went before it was whole, not.
boost::asio::awaitable<bool> read_first_record(ws::PacedSocket& socket, std::vector<unsigned char>& bytes);

// Whether the peer has gone: ended its side or reset the connection, whatever it sent before
// that is still unread.
bool peer_gone(boost::asio::ip::tcp::socket& socket);

// Whether a request head of `length` bytes, to the blank line that ends it, has no more lines
// after its request line (a field, or a line a field is folded onto) than the gateway takes.
bool head_lines_within(const char* head, std::size_t length);

// Without TLS: whether what the peer has queued, none of it read, is a whole request (its head and
// the body it declares) that the gateway would answer: no more than a waiter keeps, its head of
// no more lines than the gateway takes.
bool request_whole(int fd);

// Whether a waiter's peer has gone. Without TLS, one that has ended its side after its whole
// request still waits for its answer, as a client that half-closes once it has sent its request
// does: it has sent all the gateway needs, and is served once it has a place, as a served
// connection's peer that went is handed on what it queued. With TLS it could never finish its
// handshake, and has gone; and a reset, or an end before its request is whole, is gone either way.
bool waiter_gone(int fd, bool tls);

// What of its first bytes a new connection has sent already, without reading them.
Hello shown_now(boost::asio::ip::tcp::socket& socket, bool tls);

// How long a look at one waiting connection's bytes that found nothing to decide (a peer cutting
// what it sends finer than a client does, so that the kernel runs short of memory for it, or
// sending urgent data) puts off the next: this, doubled after each further such look up to
// 2^IDLE_LOOKS_MOST times. Meanwhile the socket is out of the loop's reactor: whatever its peer
// sends, the watch wakes for it at most this often, and sees it go within the time it was put
// off for.
inline constexpr std::chrono::milliseconds WAITER_READ_GAP{10};
inline constexpr unsigned IDLE_LOOKS_MOST = 5;

// What a waiting connection has sent, kept across the watches of its wait.
struct WaitingPeer {
    // Exactly the bytes its peer sent, never more than a waiter keeps.
    std::vector<unsigned char> bytes;
    // Its peer went, or sent more than a waiter keeps: it is closed.
    bool done = false;
    // Without TLS its bytes stay in the kernel, none read, until it is served: whether its first
    // have come, and whether its peer has ended its side after its whole request, so that only a
    // reset ends its wait.
    bool begun = false;
    bool ended = false;
    // The next look at its bytes, no earlier, and how many looks in a row took nothing.
    std::chrono::steady_clock::time_point next_look{};
    unsigned idle_looks = 0;
    // The receive low-water mark its socket has (0: the kernel's own), and whether its receive
    // buffer is held small.
    std::size_t low_water = 0;
    bool buffer_held = false;
    // A descriptor of its that could not go back to its socket: closed with this, once the
    // waiting room has let it go.
    int stray = -1;
    WaitingPeer() = default;
    WaitingPeer(const WaitingPeer&) = delete;
    WaitingPeer& operator=(const WaitingPeer&) = delete;
    ~WaitingPeer();
};

// The receive buffer a waiting connection has, however its peer cuts what it sends (see
// `ws::PACED_RECEIVE_BUFFER`): held from its wait to its credential.
inline constexpr std::size_t WAITING_RECEIVE_BUFFER = ws::PACED_RECEIVE_BUFFER;
void keep_waiting_buffer(boost::asio::ip::tcp::socket& socket);

enum class Peer : std::uint8_t { Shown, Gone };

// Watches a waiting connection's peer, its bytes kept in `peer` (without TLS, left in the kernel):
// until it has shown its first bytes whole (with TLS its hello; without, any bytes), and from then
// on until it goes (see `waiter_gone`). With TLS, bytes that begin no hello count as gone, and so
// does a peer that sends more than a waiter keeps.
// Raced against the wait's other ends, it may lose at any point: `peer` is true whenever it is
// left.
boost::asio::awaitable<Peer> watch_peer(boost::asio::ip::tcp::socket* socket, bool tls, bool shown, WaitingPeer* peer,
                                        std::chrono::milliseconds gap = WAITER_READ_GAP);

}  // namespace tolva::daemon::remote
