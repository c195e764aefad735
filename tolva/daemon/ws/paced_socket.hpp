#pragma once
// The lowest layer of a link's connection: a TCP socket that, while its peer has shown no
// credential, reads only what decides something and looks at it no more often than a client
// needs. Before that a peer chooses what each of its segments costs the daemon, and one that cuts
// what it sends a byte to a segment, or marks each byte urgent, would otherwise wake the loop for
// every one of them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

struct ssl_st;

namespace tolva::daemon::ws {

// How long a look at a paced connection's bytes that found nothing to decide puts off the next:
// this, doubled after each further such look up to 2^PACED_IDLE_MOST times. Meanwhile the socket
// is out of the loop's reactor, so whatever its peer sends wakes nobody.
inline constexpr std::chrono::milliseconds PACED_GAP{10};
inline constexpr unsigned PACED_IDLE_MOST = 5;

// The least a piece of what a client sends in one stage brings unless it finishes the stage: a
// client sends its hello, its head and its body each at once, and the pieces they are cut into on
// the way are whole segments or records of at least this.
inline constexpr std::size_t PACED_LEAST_PIECE = 512;
// With TLS, the shorter records of one stage that are not counted as looks that found nothing: a
// client's flight holds a few (its hello's last piece, its key exchange, its change of cipher),
// and none holds as many.
inline constexpr unsigned PACED_FREE_RECORDS = 4;
// The longest TLS record: its header, 2^14 bytes of plaintext and their expansion.
inline constexpr std::size_t PACED_LONGEST_RECORD = 5 + 16384 + 2048;
// The looks that found nothing a peer that has gone may still have at once, one record each with
// TLS: a client behind a proxy that passes its half-close on has sent a short piece or two, and
// what a peer queued before it went is read no further than this.
inline constexpr unsigned PACED_GONE_LOOKS = 16;

class PacedSocket;

namespace test_hooks {
// Whether a paused socket's descriptor may go back to the loop's reactor; the program leaves it
// unset, so it always may unless the reactor refuses it (for want of memory or of watches).
inline bool (*paced_reassign_refused)() = nullptr;
// Called with the socket as a pause's wait has returned, before its descriptor goes back: what
// lands on the socket there (a cancel, a close) lands after the pause's timer ended.
inline void (*paced_pause_waited)(PacedSocket&) = nullptr;
}  // namespace test_hooks

// The receive buffer of a connection whose peer cuts what it sends finer than a client does.
// Left to itself, the kernel grows a buffer that holds unread bytes until it fits them (up to
// `net.ipv4.tcp_rmem`'s most, megabytes), and bytes cut one to a segment take hundreds of times
// their size in it, which a close then frees one by one on the loop. Set, the buffer stays at this
// (the kernel doubles the figure), and the kernel compacts the bytes as they come instead. A
// buffer set stays set: once the peer shows its credential, it is widened to the most the system
// lets a program ask for (`widen_buffer`).
inline constexpr std::size_t PACED_RECEIVE_BUFFER = 64 * 1024;
void hold_buffer(int fd);
void widen_buffer(int fd);

// Whether the peer has gone: ended its side, reset the connection or failed, whatever it sent
// before that is still unread. Costs no read.
bool peer_gone(int fd);

// Whether the kernel would wake a reader of the socket now (its low-water mark reached, its
// memory short, urgent data, an end or an error): a wake without it is old news.
bool readable_now(int fd);

class PacedSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using lowest_layer_type = PacedSocket;
    using Clock = std::chrono::steady_clock;

    explicit PacedSocket(socket_type socket) : socket_(std::move(socket)) {}
    explicit PacedSocket(const executor_type& ex) : socket_(ex) {}
    explicit PacedSocket(boost::asio::io_context& io) : socket_(io) {}
    PacedSocket(const PacedSocket&) = delete;
    PacedSocket& operator=(const PacedSocket&) = delete;
    ~PacedSocket();

    executor_type get_executor() { return socket_.get_executor(); }
    PacedSocket& lowest_layer() { return *this; }
    const PacedSocket& lowest_layer() const { return *this; }
    // The socket itself, for options and addresses; while a look is put off it holds no
    // descriptor (see `native_handle`).
    socket_type& socket() { return socket_; }

    // Paced from now: reads complete only once what they need to decide something is in (with
    // TLS, the rest of the present record, and of the first record its first bytes, each of which
    // may show it is no hello; without, what `expect` says), and a look that wakes short of it (the
    // kernel short of memory for bytes cut finer than a client cuts them, urgent data) puts the
    // next off. `already` are the bytes read from the connection before and handed on, with TLS
    // its first record or its start.
    //
    // With TLS a read hands on at most one record (what the socket had queued beyond it waits in
    // the socket's own buffer for the next reads), so that what the layer above does with each is
    // done once a look; when the next read comes, a record that brought less than a client cuts
    // one to (past the stage's first few) counts as a look that found nothing, unless it ended its
    // stage: of an encrypted record, what the layer above took of it (`took`), so that padding,
    // or a record of padding alone, buys nothing; of any other, its length. Two
    // records no client sends before its credential end the connection: a later record of the
    // hello shorter than its first that does not end it (a client cuts its hello as it cut the
    // first record), and, once the handshake is over, a handshake record (a renegotiation; a
    // post-handshake message such as a key update, which the TLS layer sees and `refuse`s).
    void pace(bool tls, std::span<const unsigned char> already = {});
    // Bytes read from the connection before it was paced and not handed on: the first reads bring
    // them again, under the same rules as the connection's own.
    void unread(std::vector<unsigned char> bytes);
    // The handshake is over: from now on a handshake message of the peer's ends the connection.
    void handshake_over() {
        handshake_over_ = true;
        hello_left_ = 0;
    }
    bool after_handshake() const { return handshake_over_; }
    // What the peer sent is what no client sends before its credential: the next read fails, and
    // the connection ends.
    void refuse() { refused_ = true; }
    bool refused() const { return refused_; }
    // Without TLS: the next reads complete once `bytes` are in, or whatever comes when 0.
    void expect(std::size_t bytes) { expect_ = bytes; }
    // The caller's look at what came found nothing to decide: the next read is put off.
    void found_nothing();
    // A stage of the request begins, one that holds at most `holds` bytes of plaintext: the looks
    // of the last stage no longer put the next off, and the record that ended it is not judged.
    // With TLS the stage's records may take, on the wire, headers and padding and all, what it
    // holds and one longest record more (the record that carries its last bytes): a record that
    // goes past that ends the connection, so that what is decrypted and parsed for a stage is
    // what it holds, whatever the padding.
    void next_stage(std::size_t holds) {
        idle_looks_ = 0;
        next_look_ = {};
        judged_ = true;
        free_records_ = PACED_FREE_RECORDS;
        stage_wire_ = 0;
        stage_most_ = holds + PACED_LONGEST_RECORD;
    }
    // With TLS, what the layer above took of the last record's content once it was decrypted:
    // a record is judged by what it brought, not by its size on the wire, which padding chooses.
    void took(std::size_t n) {
        if (pacing_ && tls_) brought_ += n;
    }
    // A credential the store accepts: a plain socket from now on, its receive buffer widened
    // if it was held; a look put off meanwhile is taken at once.
    void stop_pacing();
    // The stage's time is up while an answer must still go out on the connection: the read under
    // way ends, and so does every later one, at once. A cancel alone would miss a read that is
    // between two of its socket's operations (a record handed on, the next not yet asked for).
    void stop_reads() {
        reads_stopped_ = true;
        boost::system::error_code ignored;
        cancel(ignored);
    }
    // Whether its receive buffer is held small: its peer has sent what decided nothing, or it
    // waited for its place.
    bool buffer_held() const { return buffer_held_; }
    void buffer_was_held() { buffer_held_ = true; }
    bool pacing() const { return pacing_; }
    // Whether it reads TLS records, each of which it judges itself.
    bool tls() const { return tls_; }
    // The gap a look that found nothing starts with; tests lengthen it.
    void gap(std::chrono::milliseconds g) { gap_ = g; }
    // Looks that found nothing so far, and when the next may be.
    unsigned idle_looks() const { return idle_looks_; }
    // The longest hello message the TLS layer has taken in whole on this connection, its header
    // counted: a second hello, after a request to retry, is bounded only by the stage's wire.
    std::size_t longest_hello() const { return longest_hello_; }
    void hello_message(std::size_t n) { longest_hello_ = std::max(longest_hello_, n); }
    // The most a hello message may be (0: no bound here). Once the server has asked the client to
    // retry its hello, the client's next handshake record begins its second, which a message
    // header announcing more ends at once, before the rest of it is read and reassembled.
    std::size_t hello_most() const { return hello_most_; }
    void hello_most(std::size_t most) { hello_most_ = most; }
    void second_hello_expected() {
        second_expected_ = hello_most_ > 0;
        second_n_ = 0;
        in_second_ = false;
    }
    // Why this connection's hello was refused, for the gateway's log: the list past what any
    // client sends (or "hello length"), or the one whose lengths do not add up (`malformed`). The
    // list names a constant text; empty while no hello was refused.
    void hello_refused(std::string_view list, bool malformed) {
        hello_refusal_ = list;
        hello_malformed_ = malformed;
    }
    std::string_view hello_refusal() const { return hello_refusal_; }
    bool hello_malformed() const { return hello_malformed_; }

    // A descriptor that could not go back to the reactor after a pause stays open, read by nothing,
    // until the socket is closed or goes: whoever holds its number (the places' registry) reads
    // it until then, and must not find another connection's socket under it.
    bool is_open() const { return socket_.is_open() || paused_fd_ >= 0; }
    int native_handle() { return paused_fd_ >= 0 ? paused_fd_ : socket_.native_handle(); }
    // A close or cancel while a look is put off ends the read that waits for it, at once.
    void close(boost::system::error_code& ec);
    void cancel(boost::system::error_code& ec);
    void shutdown(socket_type::shutdown_type what, boost::system::error_code& ec);

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const Buffers& b) {
                if (!pacing_ && unread_.empty() && !reads_stopped_) {
                    socket_.async_read_some(b, std::move(h));
                    return;
                }
                boost::asio::mutable_buffer first;
                for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it)
                    if (boost::asio::mutable_buffer m(*it); m.size() > 0) {
                        first = m;
                        break;
                    }
                auto ex = boost::asio::get_associated_executor(h, socket_.get_executor());
                // A caller that races its read still cancels it.
                auto slot = boost::asio::get_associated_cancellation_slot(h);
                boost::asio::co_spawn(
                    ex, paced_read(first),
                    boost::asio::bind_cancellation_slot(
                        slot, boost::asio::bind_executor(
                                  ex, [h = std::move(h)](std::exception_ptr thrown,
                                                         std::pair<boost::system::error_code, std::size_t> r) mutable {
                                      if (thrown) r = {boost::asio::error::operation_aborted, 0};
                                      std::move(h)(r.first, r.second);
                                  })));
            },
            handler, buffers);
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        return socket_.write_some(buffers, ec);
    }

private:
    using Result = std::pair<boost::system::error_code, std::size_t>;
    boost::asio::awaitable<Result> paced_read(boost::asio::mutable_buffer into);
    // Out of the loop's reactor until the next look may be; false when closed or cancelled
    // meanwhile.
    boost::asio::awaitable<bool> put_off();
    // What the next read needs before it decides anything.
    std::size_t want() const;
    // With TLS, of the bytes `next` (`n` of them) that come next, how many the next read may bring
    // without going past the present record's end.
    std::size_t to_record_end(const unsigned char* next, std::size_t n) const;
    // The record completed last, before the next is read: one shorter than a client cuts counts as
    // a look that found nothing, past the stage's free ones.
    void judge();
    // Bytes of `unread_` into `into`, as a read of the connection's own would bring them.
    Result from_unread(boost::asio::mutable_buffer into);
    // The bytes `into` takes when `need` of them are in or the peer has gone; nothing otherwise.
    std::optional<Result> take(boost::asio::mutable_buffer into, std::size_t need);
    void note(const unsigned char* bytes, std::size_t n);
    // The present record is whole: the next begins, and it is judged when the next read comes.
    void record_ended();
    // The kernel wakes a read of this socket once `bytes` are in (or its peer goes), as far as
    // it lets a socket ask; what it granted.
    std::size_t low_water(std::size_t bytes);

    socket_type socket_;
    bool pacing_ = false;
    bool tls_ = false;
    std::size_t expect_ = 0;
    // The TLS records read so far: bytes in all, the present record's header as far as it came,
    // and what is left of its body.
    std::uint64_t seen_ = 0;
    unsigned char head_[5]{};
    std::size_t head_n_ = 0;
    std::size_t record_left_ = 0;
    // Records whose header is in; the first's length, and its hello's message header as far as
    // it came, then how much of the hello the records after it still bring.
    std::uint64_t records_ = 0;
    std::size_t first_length_ = 0;
    unsigned char message_[4]{};
    std::size_t message_n_ = 0;
    std::size_t hello_left_ = 0;
    // The last record completed and not judged yet: its type, its length, and what the layer
    // above has taken of its content.
    bool judged_ = true;
    unsigned char last_type_ = 0;
    std::size_t last_length_ = 0;
    std::size_t brought_ = 0;
    unsigned free_records_ = PACED_FREE_RECORDS;
    bool handshake_over_ = false;
    bool refused_ = false;
    bool reads_stopped_ = false;
    std::size_t hello_most_ = 0;
    std::size_t longest_hello_ = 0;
    std::string_view hello_refusal_;
    bool hello_malformed_ = false;
    // After a request to retry: whether the second hello is still to come, whether the present
    // record is its first, and its message header as far as it came.
    bool second_expected_ = false;
    bool in_second_ = false;
    unsigned char second_[4]{};
    std::size_t second_n_ = 0;
    // With TLS, the bytes of records handed on in the present stage, and the most it may take.
    std::uint64_t stage_wire_ = 0;
    std::uint64_t stage_most_ = UINT64_MAX;
    // Looks taken at once, rather than put off, because the peer had gone.
    unsigned gone_looks_ = 0;
    std::vector<unsigned char> unread_;
    std::size_t unread_at_ = 0;
    // The low-water mark asked of the socket (0: the kernel's own), and what the kernel granted.
    std::size_t low_water_ = 0;
    std::size_t granted_ = 1;
    std::chrono::milliseconds gap_ = PACED_GAP;
    Clock::time_point next_look_{};
    unsigned idle_looks_ = 0;
    bool buffer_held_ = false;
    // While a look is put off: the descriptor, out of the reactor, and the timer to end it early.
    int paused_fd_ = -1;
    boost::asio::steady_timer* pause_timer_ = nullptr;
    // The pause was ended by a cancel or a close, not by its time or a credential.
    bool pause_cancelled_ = false;
    int stray_ = -1;
};

// Has the TLS connection `ssl` over `socket` end, while it is paced and once its handshake is
// over, at a handshake message of its peer's (a key update, or the answer to a request the server
// never makes): no client sends one before its credential, and each would cost a key derivation
// or a reply.
// It also notes the length of each hello the TLS layer takes in, and names the socket to the
// connection's callbacks (`paced_socket_of`).
// With `hello_most`, a second hello after a request to retry that announces more than that ends
// the connection at its first record.
void refuse_handshake_messages(ssl_st* ssl, PacedSocket& socket, std::size_t hello_most = 0);
// The socket `refuse_handshake_messages` was given for `ssl`, if any.
PacedSocket* paced_socket_of(const ssl_st* ssl);

void teardown(boost::beast::role_type role, PacedSocket& s, boost::system::error_code& ec);

// What the WebSocket stream calls to close its lowest layer on a timeout.
inline void beast_close_socket(PacedSocket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, PacedSocket& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace tolva::daemon::ws
