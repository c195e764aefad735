/*
 * Sends bytes and reads lines over a non-blocking Unix stream socket. connect_socket opens the
 * descriptor and hands it to an IpcConnection, whose destructor closes it. Writing and reading try
 * the system call first and go to wait_for only when it would block, so a passed deadline ends a
 * wait but not work that can go on at once. Progress is kept in the caller's `done` or `line` and
 * in the read buffer, so a call that came back TimedOut or Woken can be repeated with the same
 * arguments.
 */
#include "tolva/ipc_client/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/text/utf8.hpp"


namespace tolva::ipc_client {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait, rounded up so a wait never ends just before its deadline;
// -1 without a deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A wait longer than INT_MAX milliseconds, about 24 days, is cut short here; wait_for sees
    // poll return 0, finds the deadline not passed and waits again.
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Waits for `events` on `fd` or for the wake descriptor to turn readable.
std::expected<Progress, LocalError> wait_for(int fd, short events, const Deadline& deadline, int wake_fd = -1) {
    for (;;) {
        if (passed(deadline)) return Progress::TimedOut;
        pollfd p[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
        // Without a wake descriptor poll gets only the second entry, so p[1] stands for `fd` in
        // both cases.
        pollfd* first = wake_fd >= 0 ? p : p + 1;
        int n = ::poll(first, wake_fd >= 0 ? 2 : 1, poll_timeout(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("", errno));
        }
        if (n == 0) continue;
        if (wake_fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return Progress::Woken;
        // Errors and hang-ups are reported by the next send or recv itself.
        if (p[1].revents) return Progress::Done;
    }
}

}  // namespace

// A negative limit gives the present instant, which counts as passed at the first wait. A limit
// too large for the clock gives no deadline; it is compared before the addition, which would
// otherwise overflow.
Deadline deadline_after(Duration limit) {
    auto now = Clock::now();
    if (limit < Duration::zero()) return now;
    if (limit > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

IpcConnection::IpcConnection(int fd, std::string path)
    : fd_(fd), path_(std::move(path)) {}

// The source is left with descriptor -1, so its destructor closes nothing, and with capacity 0,
// which matches the buffer it gave away.
IpcConnection::IpcConnection(IpcConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      filled_(other.filled_),
      begin_(other.begin_),
      end_(other.end_),
      max_line_(other.max_line_) {}

IpcConnection& IpcConnection::operator=(IpcConnection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        filled_ = other.filled_;
        begin_ = other.begin_;
        end_ = other.end_;
        max_line_ = other.max_line_;
    }
    return *this;
}

IpcConnection::~IpcConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// `done` counts the bytes already sent, on entry and on return. If 60 of 100 go out before the
// socket fills, it stands at 60, and the next send, in this call or a repeated one, starts there.
std::expected<Progress, LocalError> IpcConnection::write_until(std::string_view bytes, std::size_t& done,
                                                              const Deadline& deadline, int wake_fd) {
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return std::unexpected(local_error("failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error("", errno));
        auto ready = wait_for(fd_, POLLOUT, deadline, wake_fd);
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (*ready != Progress::Done) return *ready;
    }
    return Progress::Done;
}

// Appends to `line` up to and including the next line feed, without clearing it first, which lets
// a repeated call resume. When one recv brings ab, a line feed and cd, the line takes three bytes,
// begin_ moves to 3, and cd waits for the next call.
std::expected<Progress, LocalError> IpcConnection::read_line_until(std::string& line, const Deadline& deadline,
                                                                  int wake_fd) {
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.get() + begin_;
            const char* stop = buffer_.get() + end_;
            // memchr scans a few hundred KiB of a transfer reply a vector at a time.
            const auto* found = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(stop - start)));
            const char* lf = found ? found : stop;
            const char* until = lf != stop ? lf + 1 : stop;
            // Tested before appending, with the line feed counted, so a peer that sends no line
            // feed cannot grow the line past max_line_; exactly max_line_ bytes still pass.
            if (line.size() + static_cast<std::size_t>(until - start) > max_line_)
                return std::unexpected(local_error(fmt::format("IPC reply line exceeds {} bytes", max_line_)));
            line.append(start, until);
            if (lf != stop) {
                begin_ += static_cast<std::size_t>(until - start);
                break;
            }
            begin_ = end_ = 0;
        }
        // The buffer is empty here. Most replies are a few hundred bytes: the first read goes
        // into a small buffer, and only a read that fills it makes room for large replies.
        if (capacity_ == 0 || (filled_ && capacity_ < read_buffer_size)) {
            capacity_ = capacity_ == 0 ? first_read_size : read_buffer_size;
            buffer_.reset(new char[capacity_]);
        }
        ssize_t n = ::recv(fd_, buffer_.get(), capacity_, 0);
        filled_ = n > 0 && static_cast<std::size_t>(n) == capacity_;
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;  // end of stream: the line is what arrived
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error("", errno));
        auto ready = wait_for(fd_, POLLIN, deadline, wake_fd);
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (*ready != Progress::Done) return *ready;
    }
    // Checked only once the line is whole, since a multi-byte character may be split between two
    // reads.
    if (!common::text::valid_utf8(line)) return std::unexpected(local_error("stream did not contain valid UTF-8"));
    return Progress::Done;
}

// The limit covers the whole text, not each send. After a failure part of it may already have gone
// out, and the count is dropped, so the caller cannot resume.
std::expected<void, LocalError> IpcConnection::write_all(std::string_view bytes, Duration limit) {
    std::size_t done = 0;
    auto r = write_until(bytes, done, deadline_after(limit), -1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r != Progress::Done) return std::unexpected(local_error("IPC write timed out"));
    return {};
}

// The line keeps its line feed if one arrived. On a timeout the part already read is lost with the
// local string.
std::expected<std::string, LocalError> IpcConnection::read_line(Duration limit) {
    std::string line;
    auto r = read_line_until(line, deadline_after(limit), -1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r != Progress::Done) return std::unexpected(local_error("IPC read timed out"));
    return line;
}

std::expected<IpcConnection, LocalError> connect_socket(std::string_view path) {
    std::string context = "connect IPC socket " + std::string(path);
    // The kernel reads a path name only up to its first NUL, so an embedded one would name a
    // different, shorter path.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(local_error(std::move(context), {"path must not contain a NUL byte"}));
    if (path.size() > max_socket_path)
        return std::unexpected(local_error(std::move(context), {"path must be shorter than SUN_LEN"}));

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_error(std::move(context), errno));
    // The connection owns the descriptor from here, so each error return below closes it.
    IpcConnection conn(fd, std::string(path));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The zeroed addr supplies the NUL that the +1 counts: on Linux a 10-byte path gives 2 + 10 +
    // 1 = 13.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // A full listen queue answers EAGAIN at once on a local socket; only EINPROGRESS waits.
        if (errno != EINPROGRESS) return std::unexpected(os_error(std::move(context), errno));
        auto ready = wait_for(fd, POLLOUT, std::nullopt);
        if (!ready) {
            auto e = std::move(ready.error());
            e.causes.insert(e.causes.begin(), e.message);
            e.message = std::move(context);
            return std::unexpected(std::move(e));
        }
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds its result,
        // 0 for success.
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) err = errno;
        if (err != 0) return std::unexpected(os_error(std::move(context), err));
    }
    return conn;
}

std::expected<IpcConnection, LocalError> connect(std::string_view path) {
    std::string copy(path);
    return connect_socket(copy);
}

// Request ids are not secrets: the kernel's generator serves them without loading and
// configuring the TLS library, which a short command would otherwise pay on every run.
std::string random_hex_id(std::size_t digits) {
    // Each byte gives two digits, so an odd count rounds up: 5 digits take 3 bytes, give 6
    // characters, and the final resize drops one.
    std::string bytes((digits + 1) / 2, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Going on would turn the unfilled zero bytes into ids that can repeat.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    out.resize(digits);
    return out;
}

std::string random_id() { return random_hex_id(12); }

// Strips one character per turn and returns a view into the caller's text; exchange_line uses its
// size to shorten the reply. Text of only white space gives an empty view.
std::string_view trim_trailing_whitespace(std::string_view s) {
    // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
    // U+205F, U+3000.
    auto tail = [&](std::size_t k) -> std::string_view {
        return s.size() >= k ? s.substr(s.size() - k) : std::string_view{};
    };
    for (;;) {
        if (s.empty()) return s;
        auto c = static_cast<unsigned char>(s.back());
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            s.remove_suffix(1);
            continue;
        }
        auto t2 = tail(2);
        // Both start with the lead byte C2, so in valid UTF-8 a match is a whole character, not
        // the end of a longer one.
        if (t2 == "\xC2\x85" || t2 == "\xC2\xA0") {
            s.remove_suffix(2);
            continue;
        }
        auto t3 = tail(3);
        if (t3.size() == 3) {
            auto b0 = static_cast<unsigned char>(t3[0]), b1 = static_cast<unsigned char>(t3[1]),
                 b2 = static_cast<unsigned char>(t3[2]);
            bool ws = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||
                      (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                      (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);
            if (ws) {
                s.remove_suffix(3);
                continue;
            }
        }
        return s;
    }
}

}  // namespace tolva::ipc_client
