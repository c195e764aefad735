#pragma once
// The request socket server: one JSON request frame per line, answers in order per connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/protocol/limits.hpp"

namespace tolva::daemon {

// Request activity for the idle exit: open connections and the last time the socket saw any.
struct IpcActivityState {
    std::mutex mutex;
    std::uint64_t open_connections = 0;
    SteadyTime last_activity = std::chrono::steady_clock::now();

    void opened();
    void touch();
    void closed();
};

namespace ipc {

// A line longer than this is answered with protocol_error and ends its connection.
inline constexpr std::size_t MAX_LINE_BYTES = protocol::MAX_LINE_BYTES;

// Where a new connection runs: an executor that serialises its handlers (a strand, or a
// single-threaded context), and the count of connections open there, which the connection is
// counted in while it is open. Empty: a new strand of the acceptor's executor.
struct Placement {
    boost::asio::any_io_executor executor;
    std::shared_ptr<std::atomic<std::size_t>> open;
};
using ConnectionExecutor = std::function<Placement()>;

// A request answered straight from its line, without reading it into a frame first.
struct InPlaceReply {
    std::string id;
    ResponseBody body;
};
// Answers a long request line it recognises in full (a transfer chunk: most of a megabyte that
// a frame would copy into a generic value and out again); nothing sends the line down the
// general path, which reads every other request and gives every error. Only lines of at least
// IN_PLACE_MIN_BYTES are offered, before their UTF-8 check: a handler takes only lines it has
// read as valid JSON text, which are valid UTF-8.
using InPlaceHandler = std::function<std::optional<InPlaceReply>(std::string_view line)>;
inline constexpr std::size_t IN_PLACE_MIN_BYTES = 65536;

// The loop that holds the browser links. A call relayed to a browser crosses to that loop's
// thread and its answer crosses back; a lone call runs there instead, answer and all, so its
// reply leaves without the second crossing. Calls made while others are being handled stay
// on their own connection's thread, where they run in parallel.
struct LinkLoop {
    boost::asio::any_io_executor executor;
    // Requests being handled, on every connection that shares this loop.
    std::shared_ptr<std::atomic<std::size_t>> handling = std::make_shared<std::atomic<std::size_t>>(0);
};

// Runs until `shutdown` fires; connections already open keep being served.
boost::asio::awaitable<void> serve_unix(boost::asio::local::stream_protocol::acceptor acceptor, RequestHandler handler,
                                        std::shared_ptr<IpcActivityState> activity, AbortToken shutdown,
                                        std::size_t max_line = MAX_LINE_BYTES, ConnectionExecutor place = {},
                                        InPlaceHandler in_place = {}, std::optional<LinkLoop> link = std::nullopt);

}  // namespace ipc
}  // namespace tolva::daemon
