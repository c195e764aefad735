#pragma once
// One connection to the daemon's local socket, used for exactly one request and reply.
//
// The client blocks: each call is one request line out and one reply line in, so a poll-based
// deadline per step is all the scheduling it needs.

#include <chrono>
#include <optional>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/ipc_client/error.hpp"
#include "tolva/protocol/limits.hpp"

namespace tolva::ipc_client {

using Duration = std::chrono::nanoseconds;
// An absolute deadline; none waits without end.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// None when now + limit cannot be represented: the step then waits without a deadline.
Deadline deadline_after(Duration limit);

// How far a resumable step got: finished, stopped because the wake descriptor turned readable
// (its progress is kept, so calling it again resumes it), or stopped by its deadline.
enum class Progress : unsigned char { Done, Woken, TimedOut };

// The write limit bounds sending the request; the read limit, started afresh once the request
// is out, bounds waiting for the reply.
struct Limits {
    Duration write;
    Duration read;

    // One limit for both steps.
    template <class Rep, class Period>
    Limits(std::chrono::duration<Rep, Period> both) : write(saturate(both)), read(saturate(both)) {}  // NOLINT
    template <class R1, class P1, class R2, class P2>
    Limits(std::chrono::duration<R1, P1> w, std::chrono::duration<R2, P2> r) : write(saturate(w)), read(saturate(r)) {}

private:
    // A limit too large for nanoseconds means no deadline rather than a wrapped-around one.
    template <class Rep, class Period>
    static Duration saturate(std::chrono::duration<Rep, Period> d) {
        using Wide = std::chrono::duration<long double>;
        if (Wide(d) >= Wide(Duration::max())) return Duration::max();
        return std::chrono::duration_cast<Duration>(d);
    }
};

// The longest path a local socket address holds (104 bytes with its terminating NUL).
inline constexpr std::size_t max_socket_path = 103;
// Large enough that a reply of a whole 256 KiB chunk (video, screenshots, transfers) arrives in
// a few reads rather than dozens of wake-ups.
inline constexpr std::size_t read_buffer_size = 262144;
inline constexpr std::size_t first_read_size = 16384;

class IpcConnection {
public:
    IpcConnection(IpcConnection&& other) noexcept;
    IpcConnection& operator=(IpcConnection&& other) noexcept;
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;
    ~IpcConnection();

    // The socket, so the caller can ask for the peer's credentials.
    int native_handle() const { return fd_; }
    const std::string& path() const { return path_; }

    // Writes the whole buffer within the limit ("IPC write timed out").
    std::expected<void, LocalError> write_all(std::string_view bytes, Duration limit);
    // Reads up to and including the first line feed, or to the end of the stream, within the
    // limit ("IPC read timed out"); the bytes must be UTF-8. Bytes after the line feed are
    // never handed out. A line longer than the cap fails as soon as it passes it, so a peer
    // that never ends its line cannot make this process buffer without bound.
    std::expected<std::string, LocalError> read_line(Duration limit);

    // Resumable forms of the two steps for a caller that also waits on a wake descriptor
    // (-1: none). `written` and `line` carry the progress between calls; the wake descriptor
    // is looked at first, so a wake that is ready together with the socket wins.
    std::expected<Progress, LocalError> write_until(std::string_view bytes, std::size_t& written,
                                                    const Deadline& deadline, int wake_fd);
    std::expected<Progress, LocalError> read_line_until(std::string& line, const Deadline& deadline, int wake_fd);

    // The longest reply line accepted, line feed included; the daemon's own request-line limit.
    void set_max_line(std::size_t bytes) { max_line_ = bytes; }
    std::size_t max_line() const { return max_line_; }

private:
    friend std::expected<IpcConnection, LocalError> connect_socket(std::string_view path);
    IpcConnection(int fd, std::string path);

    int fd_ = -1;
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    bool filled_ = false;  // the last read filled the buffer
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t max_line_ = protocol::MAX_LINE_BYTES;
};

// Opens the daemon's socket; failures read "connect IPC socket {path}" with the OS error as
// cause. Connecting has no time limit of its own.
std::expected<IpcConnection, LocalError> connect_socket(std::string_view path);
std::expected<IpcConnection, LocalError> connect(std::string_view path);

// A request id of twelve lower-case hexadecimal digits from a strong random source.
std::string random_id();
// `digits` lower-case hexadecimal digits from the kernel's random source; a failing source
// ends the process.
std::string random_hex_id(std::size_t digits);

// Drops trailing white space (ASCII and the other Unicode white-space characters).
std::string_view trim_trailing_whitespace(std::string_view text);

}  // namespace tolva::ipc_client
