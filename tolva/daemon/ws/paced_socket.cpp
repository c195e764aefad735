#include "tolva/daemon/ws/paced_socket.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace tolva::daemon::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Result = std::pair<boost::system::error_code, std::size_t>;

namespace {

// A TLS record's header, and a hello's: what the first bytes of a connection must be.
constexpr std::size_t RECORD_HEADER = 5;
constexpr unsigned char APPLICATION_DATA = 0x17;
constexpr std::size_t HELLO_START = RECORD_HEADER + 4;
// What a look takes from the kernel at the most: a whole record's worth.
constexpr std::size_t STAGED_MOST = PACED_LONGEST_RECORD;

}  // namespace

bool peer_gone(int fd) {
    // The end of the stream is behind unread bytes for a read, but the kernel marks the receiving
    // side shut down as soon as it arrives.
    pollfd p{fd, POLLRDHUP, 0};
    int n = 0;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    int n = 0;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;
}

void hold_buffer(int fd) {
    int bytes = static_cast<int>(PACED_RECEIVE_BUFFER);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void widen_buffer(int fd) {
    // The kernel takes no more than its net.core.rmem_max.
    int bytes = INT_MAX / 2;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

PacedSocket::~PacedSocket() {
    if (paused_fd_ >= 0) ::close(paused_fd_);
    if (stray_ >= 0) ::close(stray_);
}

void PacedSocket::pace(bool tls, std::span<const unsigned char> already) {
    pacing_ = true;
    tls_ = tls;
    seen_ = 0;
    head_n_ = 0;
    record_left_ = 0;
    records_ = 0;
    first_length_ = 0;
    message_n_ = 0;
    hello_left_ = 0;
    // The first record is its own bound: no longer than a record may be.
    stage_wire_ = 0;
    stage_most_ = UINT64_MAX;
    if (tls) note(already.data(), already.size());
    // What was handed on was never the layer above's to judge here.
    judged_ = true;
}

void PacedSocket::unread(std::vector<unsigned char> bytes) {
    unread_ = std::move(bytes);
    unread_at_ = 0;
}

void PacedSocket::found_nothing() {
    // A look that ran on past the credential decided what it had to.
    if (!pacing_) return;
    judged_ = true;
    next_look_ = Clock::now() + gap_ * (1u << idle_looks_);
    idle_looks_ = std::min(idle_looks_ + 1, PACED_IDLE_MOST);
    // A client never comes here: its buffer grows as the kernel lets it.
    if (!buffer_held_ && is_open()) {
        hold_buffer(native_handle());
        buffer_held_ = true;
    }
}

void PacedSocket::stop_pacing() {
    if (!pacing_) return;
    pacing_ = false;
    next_look_ = {};
    // Whatever mark the socket has, its own or one a watch before it set.
    // Paused, the descriptor is out of the socket: it is set all the same.
    if (low_water_ != 1 && is_open()) {
        int one = 1;
        ::setsockopt(native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
    if (buffer_held_ && is_open()) widen_buffer(native_handle());
    if (unread_.empty()) unread_ = std::vector<unsigned char>();
    low_water_ = 0;
    granted_ = 1;
    // A look put off is taken now: nothing paces the connection any more.
    if (pause_timer_) pause_timer_->cancel();
}

void PacedSocket::close(boost::system::error_code& ec) {
    // What was staged goes with the connection: nothing of it is handed on after its close.
    unread_ = std::vector<unsigned char>();
    unread_at_ = 0;
    if (stray_ >= 0) ::close(std::exchange(stray_, -1));
    if (paused_fd_ >= 0) {
        ::close(paused_fd_);
        paused_fd_ = -1;
        if (pause_timer_) {
            pause_cancelled_ = true;
            pause_timer_->cancel();
        }
        ec = {};
        return;
    }
    socket_.close(ec);
}

void PacedSocket::cancel(boost::system::error_code& ec) {
    if (paused_fd_ >= 0) {
        if (pause_timer_) {
            pause_cancelled_ = true;
            pause_timer_->cancel();
        }
        ec = {};
        return;
    }
    socket_.cancel(ec);
}

void PacedSocket::shutdown(socket_type::shutdown_type what, boost::system::error_code& ec) {
    if (paused_fd_ >= 0) {
        ec = ::shutdown(paused_fd_, static_cast<int>(what)) == 0 ? boost::system::error_code{}
                                                                  : boost::system::error_code(errno, boost::system::system_category());
        return;
    }
    socket_.shutdown(what, ec);
}

std::size_t PacedSocket::want() const {
    if (!tls_) return std::max<std::size_t>(expect_, 1);
    // The first record's first two bytes each decide whether it is a handshake record of TLS at
    // all, and its next seven its length and whether it holds a hello.
    if (seen_ < 2) return 1;
    if (seen_ < HELLO_START) return HELLO_START - seen_;
    if (head_n_ < RECORD_HEADER) return RECORD_HEADER - head_n_;
    return std::max<std::size_t>(record_left_, 1);
}

void PacedSocket::note(const unsigned char* bytes, std::size_t n) {
    seen_ += n;
    // Every byte on the wire counts toward the stage, whatever it is: a record's header, its
    // content, its padding.
    stage_wire_ += n;
    if (stage_wire_ > stage_most_) refused_ = true;
    while (n > 0) {
        if (head_n_ < RECORD_HEADER) {
            auto take = std::min(RECORD_HEADER - head_n_, n);
            std::copy_n(bytes, take, head_ + head_n_);
            head_n_ += take;
            bytes += take;
            n -= take;
            if (head_n_ < RECORD_HEADER) continue;
            record_left_ = (std::size_t{head_[3]} << 8) | head_[4];
            const bool handshake = head_[0] == 0x16;
            if (records_ == 0) {
                first_length_ = record_left_;
            } else if (hello_left_ > 0 && handshake) {
                // A client cuts its hello as it cut the first record: only its last piece is shorter.
                if (record_left_ < std::min(first_length_, hello_left_)) refused_ = true;
                hello_left_ -= std::min(record_left_, hello_left_);
            } else if (handshake_over_ && handshake) {
                // A new handshake on a connection that has shown no credential.
                refused_ = true;
            } else if (second_expected_ && handshake) {
                in_second_ = true;
            }
            ++records_;
            if (record_left_ == 0) record_ended();
            continue;
        }
        auto take = std::min(record_left_, n);
        if (records_ == 1 && message_n_ < sizeof message_) {
            auto more = std::min(sizeof message_ - message_n_, take);
            std::copy_n(bytes, more, message_ + message_n_);
            message_n_ += more;
            if (message_n_ == sizeof message_) {
                auto message = sizeof message_ + ((std::size_t{message_[1]} << 16) | (std::size_t{message_[2]} << 8) | message_[3]);
                hello_left_ = message > first_length_ ? message - first_length_ : 0;
            }
        }
        if (in_second_ && second_n_ < sizeof second_) {
            auto more = std::min(sizeof second_ - second_n_, take);
            std::copy_n(bytes, more, second_ + second_n_);
            second_n_ += more;
            if (second_n_ == sizeof second_) {
                auto message = sizeof second_ + ((std::size_t{second_[1]} << 16) | (std::size_t{second_[2]} << 8) | second_[3]);
                if (second_[0] == 0x01 && message > hello_most_) {
                    refused_ = true;
                    hello_refused("hello length", false);
                }
                second_expected_ = false;
                in_second_ = false;
            }
        }
        record_left_ -= take;
        bytes += take;
        n -= take;
        if (record_left_ == 0) record_ended();
    }
}

void PacedSocket::record_ended() {
    head_n_ = 0;
    // The hello's first record decided that it is one; every later one is judged when the next
    // read comes.
    if (records_ > 1) {
        judged_ = false;
        last_type_ = head_[0];
        last_length_ = (std::size_t{head_[3]} << 8) | head_[4];
        brought_ = 0;
    }
}

std::size_t PacedSocket::to_record_end(const unsigned char* next, std::size_t n) const {
    if (head_n_ == RECORD_HEADER) return record_left_;
    auto header = RECORD_HEADER - head_n_;
    if (n < header) return n;
    unsigned char whole[RECORD_HEADER];
    std::copy_n(head_, head_n_, whole);
    std::copy_n(next, header, whole + head_n_);
    return header + ((std::size_t{whole[3]} << 8) | whole[4]);
}

void PacedSocket::judge() {
    if (judged_) return;
    judged_ = true;
    // Application data, and with TLS 1.3 every record after the hello's, is encrypted: its
    // content is what was decrypted and taken, its padding gone. A handshake record encrypted
    // before the handshake is over brings nothing to the layer above, as a client's flight does,
    // which its free records cover. The other types are plaintext, or TLS 1.2 records sealed
    // with at most 256 bytes of padding, which stay under a client's piece: their length counts.
    const auto brought = last_type_ == APPLICATION_DATA ? brought_ : last_length_;
    if (brought >= PACED_LEAST_PIECE) return;
    if (free_records_ > 0) {
        --free_records_;
        return;
    }
    found_nothing();
}

std::size_t PacedSocket::low_water(std::size_t bytes) {
    if (bytes == low_water_) return granted_;
    const int fd = socket_.native_handle();
    int value = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
    // The kernel holds the mark to half the receive buffer: a read that needs more completes at
    // what it granted.
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &granted, &size) != 0 || granted < 1) granted = 1;
    low_water_ = bytes;
    granted_ = std::min(bytes, static_cast<std::size_t>(granted));
    return granted_;
}

std::optional<Result> PacedSocket::take(asio::mutable_buffer into, std::size_t need) {
    const int fd = socket_.native_handle();
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
    if (static_cast<std::size_t>(std::max(queued, 0)) < need && !peer_gone(fd)) return std::nullopt;
    ssize_t n = 0;
    if (tls_) {
        // What is queued, a whole record's worth at the most, comes up at once and is handed on a
        // record at a time: a peer that cuts its records small costs a read of the socket for
        // many of them, not for each.
        auto count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(queued, 0)), 1, STAGED_MOST);
        unread_.resize(count);
        unread_at_ = 0;
        do n = ::recv(fd, unread_.data(), count, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        unread_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n > 0) return from_unread(into);
    } else {
        do n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n > 0) return Result{{}, static_cast<std::size_t>(n)};
    }
    if (n == 0) return Result{asio::error::eof, 0};
    // Urgent bytes counted as queued, which a read passes over, or bytes gone meanwhile.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result{boost::system::error_code(errno, boost::system::system_category()), 0};
}

Result PacedSocket::from_unread(asio::mutable_buffer into) {
    auto left = unread_.size() - unread_at_;
    const auto* next = unread_.data() + unread_at_;
    auto n = std::min(into.size(), left);
    if (pacing_ && tls_) n = std::min(n, std::max<std::size_t>(to_record_end(next, left), 1));
    std::copy_n(next, n, static_cast<unsigned char*>(into.data()));
    unread_at_ += n;
    if (unread_at_ == unread_.size()) {
        // Its room stays for the next bytes staged, until the credential.
        if (pacing_)
            unread_.clear();
        else
            unread_ = std::vector<unsigned char>();
        unread_at_ = 0;
    }
    if (pacing_ && tls_) note(static_cast<const unsigned char*>(into.data()), n);
    if (refused_) return Result{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
    return Result{{}, n};
}

asio::awaitable<Result> PacedSocket::paced_read(asio::mutable_buffer into) {
    if (into.size() == 0) co_return Result{};
    for (;;) {
        if (reads_stopped_) co_return Result{asio::error::operation_aborted, 0};
        if (refused_) co_return Result{boost::system::errc::make_error_code(boost::system::errc::protocol_error), 0};
        if (!pacing_) {
            if (!unread_.empty()) co_return from_unread(into);
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into), asio::as_tuple(asio::use_awaitable));
            co_return Result{ec, n};
        }
        // What the layer above took last, done with now: a record that brought nothing to decide
        // puts this look off.
        judge();
        if (Clock::now() < next_look_) {
            // A peer that has gone sends no more, and what it queued before is no more than its
            // receive buffer holds: it is read at once, judged as it comes, for a few looks that
            // find nothing; past those, what is left of it would decide nothing, and its end
            // comes. One that goes during a pause is read when the pause ends.
            if (!peer_gone(native_handle())) {
                if (!(co_await put_off())) co_return Result{asio::error::operation_aborted, 0};
                // Its time up, its credential come meanwhile, or its reads stopped: looked at again.
                continue;
            }
            if (gone_looks_ >= PACED_GONE_LOOKS) co_return Result{asio::error::eof, 0};
            ++gone_looks_;
        }
        if (!unread_.empty()) co_return from_unread(into);
        if (!socket_.is_open()) co_return Result{asio::error::bad_descriptor, 0};
        // The mark tells the kernel to wake nobody before the bytes that decide something are
        // in: a record's cut into many segments wakes the loop once, when it is whole.
        auto need = low_water(std::min(want(), into.size()));
        if (auto got = take(into, need)) co_return *got;
        // Waits, not a read: no buffer is lent to the kernel across them. The second hears urgent
        // data, which wakes the loop whatever the mark says.
        auto woke = co_await (socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                              socket_.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable)));
        auto [ec] = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
        if (ec) co_return Result{ec, 0};
        // Its credential came meanwhile: read as it comes from now on.
        if (!pacing_) continue;
        if (auto got = take(into, need)) co_return *got;
        // News from before the mark was set, which the reactor hands on to the next wait: the
        // kernel has nothing to say now, and the wait goes on.
        if (!readable_now(socket_.native_handle())) continue;
        // Woken short of what decides anything: the kernel short of memory for what the peer cut
        // finer than a client does, or urgent data. The next look is put off.
        found_nothing();
    }
}

asio::awaitable<bool> PacedSocket::put_off() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(next_look_);
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    if (ec) co_return false;
    // Out of the reactor, the kernel tells nobody of what the peer sends meanwhile.
    int fd = socket_.release(ec);
    if (ec) co_return false;
    paused_fd_ = fd;
    pause_timer_ = &timer;
    pause_cancelled_ = false;
    // Left without being resumed (its context is being destroyed), the descriptor stays with the
    // socket, read by nothing, and goes with it: the reactor it would go back to is being torn
    // down, and whoever holds its number may still read it.
    struct Stay {
        PacedSocket& self;
        bool armed = true;
        ~Stay() {
            if (!armed) return;
            self.pause_timer_ = nullptr;
            if (self.paused_fd_ >= 0) self.stray_ = std::exchange(self.paused_fd_, -1);
        }
    } stay{*this};
    boost::system::error_code tec;
    std::exception_ptr thrown;
    try {
        std::tie(tec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (...) {
        // A cancellation the caller's race sent: the socket goes back all the same, and its
        // caller may still answer on it.
        thrown = std::current_exception();
    }
    if (test_hooks::paced_pause_waited) test_hooks::paced_pause_waited(*this);
    stay.armed = false;
    pause_timer_ = nullptr;
    // Closed meanwhile: its descriptor went with the close.
    bool back = paused_fd_ >= 0;
    if (back) {
        fd = std::exchange(paused_fd_, -1);
        try {
            if (test_hooks::paced_reassign_refused && test_hooks::paced_reassign_refused())
                ec = asio::error::no_memory;
            else
                socket_.assign(local.protocol(), fd, ec);
        } catch (...) {
            ec = asio::error::no_memory;
        }
        // Refused by the reactor: the descriptor stays open with the socket, and reads end.
        if (ec) {
            stray_ = fd;
            back = false;
        }
    }
    if (thrown) std::rethrow_exception(thrown);
    // Ended early by a credential, the look is taken now; by a cancel or a close, not at all. A
    // cancel may land once the timer has ended and before this resumes: it ends the look as
    // surely as one that cut the wait short.
    co_return back && !pause_cancelled_ && (!tec || !pacing_);
}

namespace {
int paced_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
}  // namespace

void refuse_handshake_messages(SSL* ssl, PacedSocket& socket, std::size_t hello_most) {
    socket.hello_most(hello_most);
    SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
        auto* paced = static_cast<PacedSocket*>(arg);
        if (content_type != SSL3_RT_HANDSHAKE) return;
        if (write_p) {
            // A ServerHello with the fixed random of a request to retry.
            static const unsigned char RETRY[] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
            const auto* m = static_cast<const unsigned char*>(buf);
            if (len >= 6 + sizeof RETRY && m[0] == 0x02 && std::equal(RETRY, RETRY + sizeof RETRY, m + 6))
                paced->second_hello_expected();
            return;
        }
        // Handed on whole, before the library acts on it.
        if (len > 0 && static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CLIENT_HELLO) paced->hello_message(len);
        if (paced->pacing() && paced->after_handshake()) paced->refuse();
    });
    SSL_set_msg_callback_arg(ssl, &socket);
    SSL_set_ex_data(ssl, paced_index(), &socket);
}

PacedSocket* paced_socket_of(const SSL* ssl) { return static_cast<PacedSocket*>(SSL_get_ex_data(ssl, paced_index())); }

void teardown(boost::beast::role_type role, PacedSocket& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.socket(), ec);
}

}  // namespace tolva::daemon::ws
