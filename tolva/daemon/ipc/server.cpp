#include "tolva/daemon/ipc/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/async/on_strand.hpp"
#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/protocol/frame.hpp"

namespace tolva::daemon {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

void IpcActivityState::opened() {
    std::lock_guard lock(mutex);
    if (open_connections != UINT64_MAX) ++open_connections;
    last_activity = std::chrono::steady_clock::now();
}

void IpcActivityState::touch() {
    std::lock_guard lock(mutex);
    last_activity = std::chrono::steady_clock::now();
}

void IpcActivityState::closed() {
    std::lock_guard lock(mutex);
    if (open_connections != 0) --open_connections;
    last_activity = std::chrono::steady_clock::now();
}

namespace ipc {

namespace {

constexpr std::string_view UNIX_TARGET = "tolva::daemon::ipc::unix";

boost::system::error_code os_error_code() { return {errno, boost::system::system_category()}; }

// Every read and write on a connection returns at once (MSG_DONTWAIT, whatever the descriptor's
// own mode): only a full or empty buffer makes the coroutine wait, and no call is spent
// switching the descriptor to non-blocking mode.
std::size_t send_some(stream::socket& socket, std::string_view head, std::string_view tail, boost::system::error_code& ec) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        auto n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = os_error_code();
        return 0;
    }
}

std::size_t recv_some(stream::socket& socket, char* into, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
        auto n = ::recv(socket.native_handle(), into, size, MSG_DONTWAIT);
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        ec = os_error_code();
        return 0;
    }
}

// Bytes go out at once while the peer has room. Completing without a queued operation keeps
// the whole request on the thread that read it.
// `tail` goes out after `bytes` in the same calls, so a reply and its line feed need no
// joining copy (a relayed result may be megabytes).
asio::awaitable<std::error_code> write_all(stream::socket& socket, std::string_view bytes, std::string_view tail = {}) {
    while (!bytes.empty() || !tail.empty()) {
        boost::system::error_code ec;
        auto n = send_some(socket, bytes, tail, ec);
        if (!ec) {
            if (n == 0) co_return std::make_error_code(std::errc::io_error);  // write zero
            auto head = std::min(n, bytes.size());
            bytes.remove_prefix(head);
            tail.remove_prefix(n - head);
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        auto [wec] = co_await socket.async_wait(stream::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
    }
    co_return std::error_code{};
}

asio::awaitable<std::error_code> write_reply(stream::socket& socket, const protocol::ResponseFrame& response) {
    auto text = protocol::ResponseFrame::serialize(response);
    auto ec = co_await write_all(socket, text, "\n");
    co_return ec;
}

struct LineRead {
    std::string line;
    bool end = false;        // the stream ended (after this line, if any)
    bool too_long = false;
    std::error_code error;
};

// Appends what the socket has ready, up to one large read, straight to the end of `buffer`:
// a transfer chunk is a line of several hundred kilobytes, which small reads through a
// separate chunk would take dozens of calls and copies to gather.
constexpr std::size_t READ_SIZE = 65536;
// A 512 KiB transfer chunk's request line (its base64 text and the rest of the frame).
constexpr std::size_t LONG_LINE_ROOM = 768 * 1024;

std::size_t read_into(stream::socket& socket, std::string& buffer, std::size_t max_line, boost::system::error_code& ec) {
    std::size_t have = buffer.size(), n = 0;
    if (have == 0) {
        // Most requests are a few hundred bytes: read them through a per-thread block rather
        // than growing every connection's buffer to a full read (a fresh large allocation per
        // request, which sends the allocator into consolidating its free lists).
        // Made on first use: a block in static thread storage would be zeroed at the start of
        // every process of this executable, the command line's included.
        thread_local std::unique_ptr<char[]> first;
        if (!first) first.reset(new char[READ_SIZE]);
        n = recv_some(socket, first.get(), READ_SIZE, ec);
        // A read that fills the block starts a long line, most likely a transfer chunk: room for
        // a whole one now, so the line does not move each time it doubles.
        if (n == READ_SIZE) buffer.reserve(std::min(max_line, LONG_LINE_ROOM));
        buffer.assign(first.get(), n);
        return n;
    }
    // A line already longer than one read is likely a chunk: read as much again as it has (up
    // to the line limit), so the rest of it arrives in a few reads into room made once.
    // Room already made is filled first, so the line only moves when it outgrows it.
    std::size_t room = buffer.capacity() - have;
    std::size_t size = room >= READ_SIZE ? room : std::max(READ_SIZE, std::min(have, max_line > have ? max_line - have : 0));
    buffer.resize_and_overwrite(have + size, [&](char* p, std::size_t) {
        n = recv_some(socket, p + have, size, ec);
        return have + n;
    });
    return n;
}

// Reads up to and including the next line feed, or what is left at the end of the stream;
// bytes after the line stay in `buffer` for the next call.
asio::awaitable<LineRead> read_line(stream::socket& socket, std::string& buffer, std::size_t& scanned,
                                    std::size_t max_line) {
    LineRead out;
    for (;;) {
        auto lf = buffer.find('\n', scanned);
        if (lf != std::string::npos && lf < max_line) {
            if (lf + 1 == buffer.size()) {
                // The usual case, one request and nothing after it: no copy.
                out.line = std::move(buffer);
                buffer.clear();
            } else {
                out.line = buffer.substr(0, lf + 1);
                buffer.erase(0, lf + 1);
            }
            scanned = 0;
            co_return out;
        }
        scanned = buffer.size();
        if (buffer.size() >= max_line) {
            out.too_long = true;
            co_return out;
        }
        boost::system::error_code ec;
        read_into(socket, buffer, max_line, ec);
        if (!ec) continue;
        if (ec == asio::error::eof) {
            out.end = true;
            out.line = std::move(buffer);
            buffer.clear();
            scanned = 0;
            co_return out;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            out.error = ec;
            co_return out;
        }
        auto [wec] = co_await socket.async_wait(stream::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) {
            out.error = wec;
            co_return out;
        }
    }
}

asio::awaitable<std::error_code> protocol_error_reply(stream::socket& socket, std::string message) {
    protocol::ResponseFrame r{"0", std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError,
                                                                      "invalid frame: " + std::move(message), std::nullopt})};
    auto ec = co_await write_reply(socket, r);
    co_return ec;
}

// A call the daemon passes on to a browser: its request and its answer go through the link. A
// download is left out: its end copies the downloaded file, which would hold up every link.
bool relayed(protocol::Method method) {
    return method != protocol::Method::ToolDownload && protocol::wire_name(method).starts_with("tool.");
}

// Counted in by its maker; counted out when it goes.
struct Counted {
    std::shared_ptr<std::atomic<std::size_t>> count;
    explicit Counted(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
        if (count) count->fetch_sub(1);
    }
};

// Runs on the link loop. The connection's own coroutine waits meanwhile and touches nothing, so
// the socket has one user; its writes are plain calls, and a wait for room in a full socket
// completes here.
asio::awaitable<std::error_code> answer_on_link(stream::socket& socket, RequestHandler handler, std::string id,
                                                protocol::Method method, nlohmann::json params,
                                                std::shared_ptr<std::atomic<std::size_t>> handling) {
    // Counted out as soon as the reply is written: the client's next call may arrive before
    // the connection's own thread has woken.
    Counted counted{std::move(handling)};
    auto body = co_await handler(id, method, std::move(params));
    protocol::ResponseFrame response{std::move(id), std::move(body)};
    auto ec = co_await write_reply(socket, response);
    co_return ec;
}

// One connection: read a line, answer it, read the next. An error ends it without a reply.
asio::awaitable<std::string> handle_connection(stream::socket socket, RequestHandler handler,
                                               std::shared_ptr<IpcActivityState> activity, std::size_t max_line,
                                               InPlaceHandler in_place, std::optional<LinkLoop> link) {
    std::string buffer;
    std::size_t scanned = 0;
    for (;;) {
        auto got = co_await read_line(socket, buffer, scanned, max_line);
        if (got.error) co_return got.error.message();
        if (got.too_long) {
            activity->touch();
            std::string reason = fmt::format("line exceeds {} bytes", max_line);
            co_await protocol_error_reply(socket, reason);
            co_return reason;
        }
        bool ec = got.end;
        if (got.end && got.line.empty()) co_return std::string{};
        std::string line = std::move(got.line);
        activity->touch();
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        std::error_code wec;
        // A line the in-place reading takes is valid UTF-8 (its reader checks every string and
        // lets nothing else outside ASCII through), so it is offered before the check: a chunk
        // of most of a megabyte is then scanned once.
        if (in_place && text.size() >= IN_PLACE_MIN_BYTES) {
            if (auto answered = in_place(text)) {
                protocol::ResponseFrame response{std::move(answered->id), std::move(answered->body)};
                wec = co_await write_reply(socket, response);
                if (wec) co_return wec.message();
                if (ec) co_return std::string{};
                continue;
            }
        }
        if (!common::text::valid_utf8(line)) co_return std::string("stream did not contain valid UTF-8");
        if (text.empty()) {
            if (ec) co_return std::string{};
            continue;
        }
        auto frame = protocol::Frame::parse(text);
        // GCC 12 mishandles temporaries inside co_await expressions: every argument is named.
        if (!frame) {
            std::string reason = frame.error().to_string();
            wec = co_await protocol_error_reply(socket, reason);
        } else if (auto* request = std::get_if<protocol::RequestFrame>(&frame->value)) {
            // Moved, not copied: a transfer chunk's parameters hold most of a megabyte.
            auto params = request->params ? std::move(*request->params) : nlohmann::json();
            std::string id = request->id;
            auto method = request->method;
            ResponseBody body;
            auto duplicate = protocol::duplicate_params_member(text);
            bool alone = link && link->handling->fetch_add(1) == 0;
            if (!duplicate && alone && relayed(method)) {
                // Counted out on the link loop.
                auto answer = answer_on_link(socket, handler, std::move(id), method, std::move(params), link->handling);
                wec = co_await common::async::on_new_strand(link->executor, std::move(answer));
            } else {
                Counted counted{link ? link->handling : nullptr};
                if (duplicate)
                    body = std::unexpected(protocol::RpcError{protocol::ErrorCode::InvalidParams, std::move(*duplicate), std::nullopt});
                else
                    body = co_await handler(id, method, std::move(params));
                protocol::ResponseFrame response{std::move(id), std::move(body)};
                wec = co_await write_reply(socket, response);
            }
        } else {
            common::log::debug(UNIX_TARGET, "ipc client sent non-request frame", {{"other", protocol::debug_string(*frame)}});
        }
        if (wec) co_return wec.message();
        if (ec) co_return std::string{};  // that was the last line before the end of the stream
    }
}

asio::awaitable<void> connection_task(stream::socket socket, RequestHandler handler,
                                      std::shared_ptr<IpcActivityState> activity, std::size_t max_line,
                                      InPlaceHandler in_place, std::optional<LinkLoop> link,
                                      std::shared_ptr<std::atomic<std::size_t>> open) {
    Counted counted{std::move(open)};
    std::string err;
    try {
        err = co_await handle_connection(std::move(socket), std::move(handler), activity, max_line, std::move(in_place),
                                         std::move(link));
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (!err.empty()) common::log::debug(UNIX_TARGET, "ipc connection ended with error", {{"err", err}});
    activity->closed();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> serve_unix(stream::acceptor listener, RequestHandler handler,
                                 std::shared_ptr<IpcActivityState> activity, AbortToken shutdown, std::size_t max_line,
                                 ConnectionExecutor place, InPlaceHandler in_place, std::optional<LinkLoop> link) {
    common::log::info(UNIX_TARGET, "ipc server listening");
    auto shared = std::make_shared<stream::acceptor>(std::move(listener));
    auto& acceptor = *shared;
    auto io = acceptor.get_executor();
    auto self = co_await asio::this_coro::executor;
    // The shutdown closes the acceptor on this loop's own strand, which ends the pending accept.
    shutdown->on_fire([self, weak = std::weak_ptr<stream::acceptor>(shared)] {
        asio::post(self, [weak] {
            boost::system::error_code ignored;
            if (auto a = weak.lock()) a->close(ignored);
        });
    });
    // Connections are taken with accept4 once the listener is ready, close-on-exec from the
    // start (Asio's accept does not ask for it and would need a second call), every waiting one
    // per wake.
    boost::system::error_code nb;
    acceptor.non_blocking(true, nb);
    if (nb) common::log::warn(UNIX_TARGET, "ipc listener stays blocking", {{"err", nb.message()}});
    for (;;) {
        if (shutdown->cancelled.load() || !acceptor.is_open()) break;
        auto [ec] = co_await acceptor.async_wait(stream::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (shutdown->cancelled.load() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        bool failed = static_cast<bool>(ec);
        while (!failed) {
            int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                ec = os_error_code();
                failed = true;
                break;
            }
            // Registered once, on the executor the connection runs on.
            auto placed = place ? place() : Placement{new_strand(io), nullptr};
            if (placed.open) placed.open->fetch_add(1);
            auto strand = placed.executor;
            boost::system::error_code aec;
            stream::socket socket(strand);
            socket.assign(stream(), fd, aec);
            if (aec) {
                if (placed.open) placed.open->fetch_sub(1);
                ::close(fd);
                common::log::warn(UNIX_TARGET, "ipc connection not registered", {{"err", aec.message()}});
                continue;
            }
            activity->opened();
            asio::co_spawn(strand, connection_task(std::move(socket), handler, activity, max_line, in_place, link, placed.open),
                           asio::detached);
        }
        if (failed) {
            common::log::warn(UNIX_TARGET, "ipc accept failed", {{"err", ec.message()}});
            co_await pause(std::chrono::milliseconds(50));
        }
    }
    common::log::info(UNIX_TARGET, "ipc server shutdown requested");
}

}  // namespace ipc
}  // namespace tolva::daemon
