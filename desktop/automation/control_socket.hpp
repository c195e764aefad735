#pragma once
// The authenticated WebSocket to the maker's service that carries an agent task's control
// channel: TLS with the system's trust roots, caller-set request headers, bounded messages, and
// one reader feeding whoever serves the session. Beast stays behind this header.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace desktop::automation::agent {

struct SocketEvent {
    enum class Kind { Text, Close, Error, End };
    Kind kind = Kind::End;
    std::string data;  // the text, or the error's text
    std::optional<std::uint16_t> close_code;  // a close that carried a frame
    std::string close_reason;
};

struct OpenRequest {
    std::string url;  // "wss://host[:port]/path"
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t max_message = 8388608;
    std::chrono::milliseconds limit{15000};  // for the whole opening
};

struct OpenFailure {
    enum class Kind { Timeout, Status, Other };
    Kind kind = Kind::Other;
    int status = 0;
    std::string detail;  // for the log; never carries a header value
};

class ControlSocket {
public:
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;

    // Resolves, connects, verifies the server and upgrades; all of it within `limit`.
    static boost::asio::awaitable<std::expected<std::shared_ptr<ControlSocket>, OpenFailure>> open(
        boost::asio::any_io_executor ex, OpenRequest request);

    // The subprotocol the server selected ("" when none).
    const std::string& subprotocol() const;

    // Called for every ping and pong while a read is pending, from inside that read.
    void on_control(std::function<void(bool ping)> handler);
    // Only one reader at a time: it is never cancelled, and the stream ends with it.
    boost::asio::awaitable<SocketEvent> read();
    // An error text when the write failed or `limit` passed first (the connection is then
    // dropped, since a half-written frame cannot be taken back).
    boost::asio::awaitable<std::optional<std::string>> write_text(std::string text, std::chrono::milliseconds limit,
                                                                   bool* timed_out = nullptr);
    // The same for a text that others keep too (a result held for resending), without a copy.
    boost::asio::awaitable<std::optional<std::string>> write_shared(std::shared_ptr<const std::string> text,
                                                                     std::chrono::milliseconds limit, bool* timed_out = nullptr);
    // A close message within `limit`; then the connection is dropped either way.
    boost::asio::awaitable<void> close(std::chrono::milliseconds limit);
    // Drops the connection at once; a pending read ends with an error.
    void drop();

    struct Impl;

private:
    explicit ControlSocket(std::shared_ptr<Impl> impl);
    // Shared so that a time limit expiring just as its operation ends finds the connection
    // still there, or finds it gone, but never reaches freed memory.
    std::shared_ptr<Impl> impl_;
};

}  // namespace desktop::automation::agent
