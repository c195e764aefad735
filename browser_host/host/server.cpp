// The host program: hello, discovery file and the single request loop that owns every table.
// Reader tasks (standard input, each desktop connection, the listener) only feed the loop's
// channel; every write happens inside the loop, one at a time, so frames never interleave.
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <unistd.h>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <openssl/crypto.h>

#include "browser_host/asio_util.hpp"
#include "browser_host/config.hpp"
#include "browser_host/frame_io.hpp"
#include "browser_host/host/host.hpp"
#include "browser_host/raw.hpp"
#include "browser_host/records.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"

namespace bridge::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Server::run picks the handler by variant index: 1 is EvNative, 2 EvNativeClosed, 3 EvRequest, 4
// EvClosed, 5 EvAccepted and 6 EvAcceptFailed. Reordering the alternatives of Event means changing
// those numbers too. Index 0, std::monostate, is the empty event left when a receive was
// cancelled.
struct EvNative {
    RawValue value;
};
struct EvNativeClosed {};
// Carries the connection's number rather than its socket, so a request still queued after its
// connection was removed finds no table entry and is dropped.
struct EvRequest {
    RawValue value;
    std::uint64_t connection;
};
struct EvClosed {
    std::uint64_t connection;
};
struct EvAccepted {
    std::shared_ptr<tcp::socket> socket;
    tcp::endpoint peer;
};
struct EvAcceptFailed {
    IoError error;
};
using Event = std::variant<std::monostate, EvNative, EvNativeClosed, EvRequest, EvClosed, EvAccepted, EvAcceptFailed>;
using Channel = asio::experimental::channel<void(boost::system::error_code, Event)>;

// Removes the discovery file when the host ends by any orderly path. The file is created and
// removed relative to the folder's descriptor, so a folder swapped for a link meanwhile cannot
// redirect either step.
class DiscoveryFile {
public:
    // Takes over dir_fd: the destructor closes it whether or not the file was ever created.
    DiscoveryFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    // A copy would close the descriptor and remove the file a second time.
    DiscoveryFile(const DiscoveryFile&) = delete;
    DiscoveryFile& operator=(const DiscoveryFile&) = delete;
    ~DiscoveryFile() {
        // Unarmed means that this host did not create the file, so one already there under that
        // name is left alone.
        if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
        ::close(dir_fd_);
    }
    void arm() { armed_ = true; }
    int dir_fd() const { return dir_fd_; }
    const std::string& name() const { return name_; }

private:
    int dir_fd_;
    std::string name_;
    bool armed_ = false;
};

// A write may take just part of the bytes: if 40 of 100 go out, the view shrinks to the remaining
// 60 and the loop goes on. A signal before any byte is written simply repeats the call.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // Treated as a failure, since repeating a write that makes no progress could loop forever.
        if (n == 0) return std::unexpected(IoError{ErrorKind::write_zero, "failed to write whole buffer", 0});
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens `path` as a directory without following a link at its last step.
std::expected<int, IoError> open_dir_at(int at, const char* path) {
    int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(invalid("Unsafe bridge directory."));
    return std::unexpected(os_error(errno));
}

// The returned guard owns both the folder's descriptor and the file. On a failure after the file
// was created, destroying the guard removes the partly written file.
std::expected<std::unique_ptr<DiscoveryFile>, IoError> publish(const std::filesystem::path& dir, const Bridge& record) {
    // The folder and its parent are each opened once without following links; from then on
    // everything happens relative to the folder's descriptor.
    int parent = AT_FDCWD;
    // For "run/bridge", "run" is opened first and "bridge" relative to it, so a link is refused at
    // both steps. A single name is opened from the working directory.
    if (dir.has_parent_path()) {
        auto opened = open_dir_at(AT_FDCWD, dir.parent_path().c_str());
        if (!opened) return std::unexpected(opened.error());
        parent = *opened;
    }
    auto folder = open_dir_at(parent, dir.has_parent_path() ? dir.filename().c_str() : dir.c_str());
    // Closed before the result is tested, so the parent's descriptor does not leak when the folder
    // cannot be opened. The error was already captured in folder.
    if (parent != AT_FDCWD) ::close(parent);
    if (!folder) return std::unexpected(folder.error());
    // From here on the guard closes the folder, which is why the returns below need no close of
    // their own.
    auto guard = std::make_unique<DiscoveryFile>(*folder, record.hostId + ".json");
    struct stat st {};
    if (::fstat(guard->dir_fd(), &st) != 0) return std::unexpected(os_error(errno));
    // Repeats on the open descriptor what secure_dir arranged by path, so the test covers the very
    // folder the file goes into. Mode 0750 gives 0750 & 077 = 050 and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::unexpected(invalid("Unsafe bridge directory."));
    // O_EXCL makes an existing entry an error instead of reusing it with whatever owner and mode
    // it has.
    int fd = ::openat(guard->dir_fd(), guard->name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    // Armed as soon as the file exists and before it is filled, so the failures below remove it.
    guard->arm();
    auto text = compact(bridge_json(record));
    std::expected<void, IoError> written = text ? write_all(fd, *text) : std::unexpected(text.error());
    // Synced just after a complete write, so an earlier write error is the one reported.
    if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
    ::close(fd);
    if (!written) return std::unexpected(written.error());
    return guard;
}

// Reply records as text: the request's id goes back exactly as it came.
std::string failure_text(std::string_view raw_id, std::string_view code, std::string_view message) {
    // raw_id is inserted without escaping and so must already be JSON text: a string with its
    // quotes, or null. Id "7" with code busy gives
    // {"error":{"code":"busy","message":"…"},"id":"7","version":1}, with keys in the same
    // ascending order that compact produces.
    std::string out = R"({"error":{"code":)";
    common::json::append_escaped(out, code);
    out += R"(,"message":)";
    common::json::append_escaped(out, message);
    out += R"(},"id":)";
    out += raw_id;
    out += R"(,"version":1})";
    return out;
}

// raw_id must be JSON text here too. A result that cannot be serialised is sent as null, which
// keeps the record well formed.
std::string response_text(std::string_view raw_id, const json& result) {
    std::string out = R"({"id":)";
    out += raw_id;
    out += R"(,"result":)";
    out += compact(result).value_or("null");
    out += R"(,"version":1})";
    return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. The lengths are compared
// first because it reads a.size() bytes from both sides.
bool secrets_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// accept(2) reports these for a connection that went away before it was taken; they say
// nothing about the listener, so one impatient client must not end the host.
bool transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    // Error numbers mean something only within their category; the same value from another
    // category is not one of these.
    case ENETUNREACH: return ec.category() == boost::system::system_category();
    default: return false;
    }
}

// Events are sent as named locals: GCC 12 destroys a temporary argument of an awaited
// asynchronous operation before the operation takes it.
asio::awaitable<void> native_reader(std::shared_ptr<asio::posix::stream_descriptor> in, std::shared_ptr<Channel> channel) {
    // Reads until the stream ends, fails or delivers a frame that does not parse; each of these is
    // reported as one EvNativeClosed, on which Server::run ends with success.
    for (;;) {
        auto frame = co_await read_raw_frame(*in);
        boost::system::error_code ec;
        if (frame && *frame) {
            Event event{EvNative{std::move(**frame)}};
            // The channel holds a limited number of events, so this waits while the loop is behind
            // and reading pauses with it. An error means that the channel was closed and nobody is
            // listening any more.
            co_await channel->async_send({}, std::move(event), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        Event closed{EvNativeClosed{}};
        co_await channel->async_send({}, std::move(closed), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
}

// Works as native_reader does, with every event tagged by connection number. When the server
// closes the socket itself, the pending read fails and EvClosed still follows, so the server must
// cope with a close for a connection it has already removed.
asio::awaitable<void> connection_reader(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Channel> channel,
                                        std::uint64_t id) {
    for (;;) {
        auto frame = co_await read_raw_frame(*socket);
        boost::system::error_code ec;
        if (frame && *frame) {
            Event event{EvRequest{std::move(**frame), id}};
            co_await channel->async_send({}, std::move(event), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            continue;
        }
        Event closed{EvClosed{id}};
        co_await channel->async_send({}, std::move(closed), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Channel> channel) {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
        tcp::endpoint peer;
        boost::system::error_code ec;
        co_await acceptor->async_accept(*socket, peer, asio::redirect_error(asio::use_awaitable, ec));
        // Shutdown closes the acceptor, which cancels the pending accept; that is an ordinary end
        // and sends no event.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec && transient_accept_error(ec)) continue;
        // The event shares ownership of the socket, so the local pointer is still usable below
        // after the event has been built.
        Event event = ec ? Event{EvAcceptFailed{from_asio(ec)}} : Event{EvAccepted{socket, peer}};
        if (!ec) set_cloexec(socket->native_handle());
        // Kept apart from ec, because an accept error must still end the loop after its event was
        // sent successfully.
        boost::system::error_code send_ec;
        co_await channel->async_send({}, std::move(event), asio::redirect_error(asio::use_awaitable, send_ec));
        if (send_ec || ec) co_return;
    }
}

struct Connection {
    std::shared_ptr<tcp::socket> socket;
    // Set on acceptance and cleared by the first authenticated request; empty therefore means that
    // the connection has proved itself.
    std::optional<Clock::time_point> auth_deadline;
};

// A request handed to the extension and not yet answered. Its key in pending_ is the id the host
// made up, while request_id holds the client's own id as JSON text, quotes included.
struct PendingCall {
    std::string method;
    std::string request_id;  // the request's id as it came
    Clock::time_point deadline;
    std::uint64_t connection = 0;
};

// Errors are ignored because the peer may already be gone. Closing also cancels the connection's
// pending read, which ends its reader task.
void close_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Owns the connections, the pending calls and the one lease, and touches them from a single
// coroutine chain, so no locks are needed. run() takes one event at a time: a client request
// passes through on_request and forward to the extension, and the answer returns through on_native
// to reply. Every handler is awaited to its end before the next event is taken, so a slow write
// holds up the whole loop; the write limits bound that delay.
class Server {
public:
    Server(HostLimits limits, HostInfo info, std::string secret, std::shared_ptr<asio::posix::stream_descriptor> out,
           std::shared_ptr<Channel> channel)
        : limits_(limits), info_(std::move(info)), secret_(std::move(secret)), out_(std::move(out)),
          channel_(std::move(channel)) {}

    asio::awaitable<std::expected<void, IoError>> run();
    void close_all();

private:
    asio::awaitable<void> send_native(std::string text);
    asio::awaitable<void> reply(std::uint64_t id, std::string text);
    asio::awaitable<void> release_owner(std::string method);
    void remove_connection(std::uint64_t id);
    asio::awaitable<void> connection_gone(std::uint64_t id);

    asio::awaitable<void> on_accepted(EvAccepted ev);
    asio::awaitable<void> on_request(RawValue request, std::uint64_t id);
    asio::awaitable<void> forward(const RawValue& request, const json& params, std::string method, std::uint64_t id);
    asio::awaitable<void> on_native(RawValue frame);
    asio::awaitable<void> on_wake();
    std::optional<Clock::time_point> next_wake() const;

    HostLimits limits_;
    HostInfo info_;
    std::string secret_;
    std::shared_ptr<asio::posix::stream_descriptor> out_;
    std::shared_ptr<Channel> channel_;
    std::map<std::uint64_t, Connection> connections_;
    // Numbers start at 1 and are not reused, so a late event cannot reach a newer connection.
    std::uint64_t counter_ = 0;
    // Keyed by the id sent to the extension; forward allows one entry per connection.
    std::map<std::string, PendingCall> pending_;
    // Empty while no client holds the browser. It is set when a connect is forwarded, not when the
    // extension confirms it.
    std::optional<Owner> owner_;
    // The first failure in writing to the extension. Once it is set nothing more is sent there,
    // and run() returns it.
    std::optional<IoError> fatal_;
};

void Server::close_all() {
    for (auto& [id, conn] : connections_) close_socket(*conn.socket);
    connections_.clear();
    pending_.clear();
}

asio::awaitable<void> Server::send_native(std::string text) {
    // A failed or timed-out write may have left half a frame in the stream, and anything after it
    // would be read as that frame's remainder.
    if (fatal_) co_return;
    // Whichever finishes first cancels the other; index 1 means that the time limit won.
    auto outcome = co_await (write_text_frame(*out_, std::move(text)) || sleep_for(limits_.native_write));
    if (outcome.index() == 1) {
        fatal_ = timed_out();
    } else if (auto& written = std::get<0>(outcome); !written) {
        fatal_ = written.error();
    }
}

// An answer for a connection that has gone, or text that cannot be framed, is dropped silently.
// Callers must look the connection up again afterwards, since a partial write removes it.
asio::awaitable<void> Server::reply(std::uint64_t id, std::string text) {
    auto it = connections_.find(id);
    if (it == connections_.end()) co_return;
    auto bytes = encode_text_frame(text);
    if (!bytes) co_return;
    auto socket = it->second.socket;
    // The parallel group is used here instead of the || operator because it also hands back the
    // byte count of a cancelled write, which decides the connection's fate below.
    asio::steady_timer timer(co_await asio::this_coro::executor, limits_.reply_write);
    auto outcome =
        co_await asio::experimental::make_parallel_group(asio::async_write(*socket, asio::buffer(*bytes), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The tuple holds the completion order, the write's error, its byte count and the timer's
    // error. Of a 100-byte frame, 0 bytes written leaves the connection open, 40 closes it and 100
    // is a full delivery.
    const std::size_t written = std::get<2>(outcome);
    // A reply cut off in the middle leaves the client's stream unreadable from then on.
    if (written > 0 && written < bytes->size()) co_await connection_gone(id);
}

asio::awaitable<void> Server::release_owner(std::string method) {
    if (!owner_) co_return;
    Owner owner = std::move(*owner_);
    // Cleared before the message goes out, so the browser counts as free even when the write
    // fails. The message's id is not entered in pending_, so on_native ignores any answer to it.
    owner_.reset();
    co_await send_native(compact(owner.release(method)).value_or(std::string()));
}

// Touches neither pending_ nor owner_. Where it is called on its own, the EvClosed that the reader
// sends afterwards leads to connection_gone, which clears what is left.
void Server::remove_connection(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    close_socket(*it->second.socket);
    connections_.erase(it);
}

// May run more than once for a connection: after the first time there is nothing left to erase or
// release. Dropping the pending calls makes on_native ignore answers that still arrive for them.
asio::awaitable<void> Server::connection_gone(std::uint64_t id) {
    remove_connection(id);
    std::erase_if(pending_, [id](const auto& entry) { return entry.second.connection == id; });
    if (owner_ && owner_->connection == id) co_await release_owner("browser.suspend");
}

asio::awaitable<void> Server::on_accepted(EvAccepted ev) {
    // Connections that have not authenticated yet count towards the limit too. One too many is
    // closed without an answer.
    if (!is_loopback(ev.peer.address().to_string()) || connections_.size() >= kMaxConnections) {
        close_socket(*ev.socket);
        co_return;
    }
    const std::uint64_t id = ++counter_;
    // Entered before the reader starts, so its first request finds the connection.
    connections_.emplace(id, Connection{ev.socket, Clock::now() + limits_.authenticate});
    asio::co_spawn(co_await asio::this_coro::executor, connection_reader(ev.socket, channel_, id), asio::detached);
}

asio::awaitable<void> Server::on_request(RawValue raw, std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) co_return;
    // run() handles a waiting event before it looks at deadlines, so a request can get here after
    // its time was up but before on_wake removed the connection.
    if (it->second.auth_deadline && Clock::now() >= *it->second.auth_deadline) {
        remove_connection(id);
        co_return;
    }
    // Checks look at the members and at params' members; deeper values only pass through.
    const json request = raw.view(2);
    // The id as raw JSON text, or null when the request has none, so that even a refusal is a
    // well-formed record.
    const std::string request_id(raw.member("id").value_or("null"));
    bool authentic = false;
    if (request.is_object()) {
        auto secret = request.find("secret");
        // A wrong secret and a malformed request get the same answer. The comparison needs a
        // string, hence the type test before it.
        authentic = secret != request.end() && secret->is_string() &&
                    secrets_equal(secret->get_ref<const std::string&>(), secret_) && request_valid(request);
    }
    if (!authentic) {
        // Sent before the removal, which closes the socket. If reply has already dropped the
        // connection, the removal does nothing.
        co_await reply(id, failure_text(request_id, "unauthorized", "Invalid bridge authentication or request."));
        remove_connection(id);
        // A bad request on the owner's connection ends its lease at once rather than when EvClosed
        // arrives.
        if (owner_ && owner_->connection == id) co_await release_owner("browser.suspend");
        co_return;
    }
    it = connections_.find(id);
    if (it == connections_.end()) co_return;
    // Lifts just the time limit: later requests on the connection must still carry the secret.
    it->second.auth_deadline.reset();

    // request_valid has established that params exists; indexing a const json with a missing key
    // would be undefined behaviour.
    const json& params = request["params"];
    std::string method;
    // A missing or non-string method stays empty and ends in the unsupported_method branch.
    if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();

    const bool owns = owner_ && owner_->matches(id, params);
    // Answered from the host's own data without involving the extension, so it works for clients
    // that own nothing and while another call is pending.
    if (method == "bridge.info") {
        co_await reply(id, response_text(request_id, host_info_json(info_)));
        co_return;
    }
    if (method == "browser.connect") {
        if (!valid_connect(params, info_.profileId)) {
            co_await reply(id, failure_text(request_id, "invalid_input", "Invalid connection scope, pairing URL or lease."));
            co_return;
        }
        // The present owner may connect again with the same ids, for instance with another pairing
        // URL; that restarts its lease.
        if (owner_ && !owns) {
            co_await reply(id,
                           failure_text(request_id, "browser_busy", "This browser profile is controlled by another client."));
            co_return;
        }
    } else if (method == "browser.renew") {
        if (!owns) {
            co_await reply(id, failure_text(request_id, "not_owner", "This client does not own the browser connection."));
            co_return;
        }
        auto ttl = params.find("ttlMs");
        // The parser may hold 90000 as a signed or unsigned integer, so each is compared in its
        // own type. 90000.0 is a float and is refused.
        const bool ttl_ok = ttl != params.end() && ttl->is_number_integer() && !ttl->is_number_float() &&
                            ((ttl->is_number_unsigned() && ttl->get<std::uint64_t>() == kLeaseTtlMs) ||
                             (!ttl->is_number_unsigned() && ttl->get<std::int64_t>() == kLeaseTtlMs));
        if (!ttl_ok) {
            co_await reply(id, failure_text(request_id, "invalid_input", "Lease must be 90000 milliseconds."));
            co_return;
        }
    } else if (method == "browser.suspend" || method == "browser.disconnect") {
        // Ownership is only checked here. It is given up in on_native once the extension confirms,
        // or when the call fails or times out as handled there and in on_wake.
        if (!owns) {
            co_await reply(id, failure_text(request_id, "not_owner", "This client does not own the browser connection."));
            co_return;
        }
    } else {
        co_await reply(id, failure_text(request_id, "unsupported_method", "Unsupported native bridge method."));
        co_return;
    }
    // forward takes raw and params by reference; both live in this coroutine's frame, which lasts
    // until forward has finished.
    co_await forward(raw, params, std::move(method), id);
}

asio::awaitable<void> Server::forward(const RawValue& request, const json& params, std::string method, std::uint64_t id) {
    const std::string request_id(request.member("id").value_or("null"));
    // Comes before any change to the lease, so a request refused as busy neither extends nor takes
    // ownership. The map is keyed by the host's ids, hence the walk through it.
    for (const auto& [key, call] : pending_) {
        if (call.connection == id) {
            co_await reply(id, failure_text(request_id, "busy", "Wait for the previous browser request."));
            co_return;
        }
    }
    const auto now = Clock::now();
    if (method == "browser.renew") {
        // on_request let the renewal through only for the owner, so owner_ is set here. The lease
        // grows before the extension answers; a failed answer ends it in on_native.
        owner_->expiry = now + limits_.lease;
    } else if (method == "browser.connect") {
        // Taken already now, so another client asking while the extension is still working gets
        // browser_busy. valid_connect has checked that both ids are strings and that the profile
        // equals info_.profileId.
        owner_ = Owner{params["ownerId"].get<std::string>(), params["accountId"].get<std::string>(), info_.profileId,
                       now + limits_.lease, id};
    }
    // A fresh id keeps apart two clients that both number a request "1". The extension sees this
    // one, and on_native uses it to find the client and restore the original.
    std::string native_id = common::random::uuid_v4();
    pending_[native_id] = PendingCall{method, request_id, now + limits_.extension_answer, id};
    // The params go on exactly as they came (in canonical form); the secret and any other member
    // of the request stay here.
    std::string message = R"({"id":)";
    common::json::append_escaped(message, native_id);
    message += R"(,"method":)";
    common::json::append_escaped(message, method);
    message += R"(,"params":)";
    message += request.member("params").value_or("{}");
    message += R"(,"version":1})";
    co_await send_native(std::move(message));
}

// Accepts just answers to pending calls. Anything else, such as a wrong version or an unknown id,
// is dropped without a reply and leaves the state unchanged.
asio::awaitable<void> Server::on_native(RawValue raw) {
    if (!raw.is_object()) co_return;
    const json frame = raw.view(1);
    auto version = frame.find("version");
    if (version == frame.end() || !version->is_number_integer() ||
        (version->is_number_unsigned() ? version->get<std::uint64_t>() != 1 : version->get<std::int64_t>() != 1))
        co_return;
    const bool has_result = frame.contains("result");
    const bool has_error = frame.contains("error");
    // Equal means both or neither; an answer must carry exactly one of them.
    if (has_result == has_error) co_return;
    auto id = frame.find("id");
    if (id == frame.end() || !id->is_string()) co_return;
    auto call_it = pending_.find(id->get<std::string>());
    // Happens when the call has timed out, when its client has gone, or when the extension answers
    // a release message.
    if (call_it == pending_.end()) co_return;
    PendingCall call = std::move(call_it->second);
    // Removed before the first await, so neither a timeout nor a closing connection can deal with
    // the same call again.
    pending_.erase(call_it);
    // Every member goes back as it came, with the desktop request's own id in place of ours.
    std::string answer = "{";
    // With host id "n1" and client id "7", {"id":"n1","result":{},"version":1} becomes
    // {"id":"7","result":{},"version":1}. Values are cut from the raw text by their offsets, so
    // they are not parsed and written anew.
    for (const auto& m : raw.members()) {
        // A size above 1 means that a member already follows the opening brace, so a comma is due.
        if (answer.size() > 1) answer += ',';
        common::json::append_escaped(answer, m.key);
        answer += ':';
        if (m.key == "id")
            answer += call.request_id;
        else
            answer.append(raw.text(), m.begin, m.end - m.begin);
    }
    answer += '}';
    // A client id longer than ours can push an answer that fitted the extension's frame over the
    // limit. The client hears so at once rather than waiting out its time limit, and the call
    // counts as failed here as it does there.
    bool failed = has_error;
    if (answer.size() > kMaxFrame) {
        answer = failure_text(call.request_id, "frame_too_large", "Frame exceeds 65536 bytes.");
        failed = true;
    }
    // Settled before the reply goes out, so the client's next request meets the new state. A
    // failed connect, renew or suspend releases the owner and tells the extension; a failed
    // disconnect keeps it. A successful suspend or disconnect just clears the owner, as the
    // extension has already let go.
    if (owner_ && owner_->connection == call.connection) {
        if (failed && call.method != "browser.disconnect") {
            co_await release_owner("browser.suspend");
        } else if (!failed && (call.method == "browser.suspend" || call.method == "browser.disconnect")) {
            owner_.reset();
        }
    }
    co_await reply(call.connection, std::move(answer));
}

asio::awaitable<void> Server::on_wake() {
    const auto now = Clock::now();
    // Collected first, because removing an entry while walking the map would invalidate the
    // iterator.
    std::vector<std::uint64_t> stale;
    for (const auto& [id, conn] : connections_)
        if (conn.auth_deadline && *conn.auth_deadline <= now) stale.push_back(id);
    for (auto id : stale) remove_connection(id);

    std::vector<std::string> expired;
    for (const auto& [key, call] : pending_)
        if (call.deadline <= now) expired.push_back(key);
    for (const auto& key : expired) {
        // Looked up again because an earlier round's reply may have lost its connection and
        // dropped further pending calls.
        auto it = pending_.find(key);
        if (it == pending_.end()) continue;
        PendingCall call = std::move(it->second);
        pending_.erase(it);
        co_await reply(call.connection,
                       failure_text(call.request_id, "extension_timeout", "The browser extension did not respond."));
        // Without an answer the extension's state is unknown, so it is told to let go: with
        // disconnect if that was what the client asked for, otherwise with suspend.
        if (owner_ && owner_->connection == call.connection)
            co_await release_owner(call.method == "browser.disconnect" ? "browser.disconnect" : "browser.suspend");
    }
    // Tested last; a timeout above may already have released the owner.
    if (owner_ && owner_->expiry <= now) co_await release_owner("browser.suspend");
}

// The earliest of the authentication limits, answer limits and lease end, or none when nothing is
// running against the clock. It is worked out afresh in each round because any event can move
// these times.
std::optional<Clock::time_point> Server::next_wake() const {
    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point t) {
        if (!wake || t < *wake) wake = t;
    };
    for (const auto& [id, conn] : connections_)
        if (conn.auth_deadline) consider(*conn.auth_deadline);
    for (const auto& [key, call] : pending_) consider(call.deadline);
    if (owner_) consider(owner_->expiry);
    return wake;
}

asio::awaitable<std::expected<void, IoError>> Server::run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (fatal_) co_return std::unexpected(*fatal_);
        const auto wake = next_wake();
        // With nothing to wait for, the timer merely brings the loop round once a day; wake is
        // then empty and on_wake is not called.
        timer.expires_at(wake.value_or(Clock::now() + std::chrono::hours(24)));
        // Both results come back even when one side is cancelled, so an event that arrived as
        // the timer fired is still handled rather than lost.
        auto outcome = co_await asio::experimental::make_parallel_group(channel_->async_receive(asio::deferred),
                                                                        timer.async_wait(asio::deferred))
                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // The tuple holds the completion order, the receive's error, the event and the timer's
        // error. If the timer won, the receive was cancelled and its error is set.
        const boost::system::error_code receive_ec = std::get<1>(outcome);
        Event event = std::move(std::get<2>(outcome));
        if (!receive_ec) {
            const std::size_t kind = event.index();
            // The extension leaving is the one successful end; index 6, a failed listener, ends
            // the host with its error.
            if (kind == 2) co_return std::expected<void, IoError>{};
            if (kind == 6) co_return std::unexpected(std::get<EvAcceptFailed>(event).error);
            if (kind == 5) {
                EvAccepted accepted = std::move(std::get<EvAccepted>(event));
                co_await on_accepted(std::move(accepted));
            } else if (kind == 3) {
                EvRequest request = std::move(std::get<EvRequest>(event));
                co_await on_request(std::move(request.value), request.connection);
            } else if (kind == 4) {
                const std::uint64_t closed = std::get<EvClosed>(event).connection;
                co_await connection_gone(closed);
            } else if (kind == 1) {
                EvNative native = std::move(std::get<EvNative>(event));
                co_await on_native(std::move(native.value));
            }
        }
        // Checked before on_wake, so no timeouts are processed once the extension can no longer be
        // written to.
        if (fatal_) co_return std::unexpected(*fatal_);
        // Checked after events as well as after the timer, so steady traffic cannot postpone a
        // deadline. An event may have lifted the deadline that wake stood for; on_wake compares
        // every time itself, so that does no harm.
        if (wake && Clock::now() >= *wake) co_await on_wake();
    }
}

// Asking for a number of at least 3 keeps the copy off the standard descriptors. After a
// successful assign the stream owns the copy; after a failed one it is closed here.
std::expected<std::shared_ptr<asio::posix::stream_descriptor>, IoError> open_descriptor(asio::any_io_executor ex, int fd) {
    // A duplicate, so closing our end never closes the process's standard stream itself.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(os_error(errno));
    auto stream = std::make_shared<asio::posix::stream_descriptor>(ex);
    boost::system::error_code ec;
    stream->assign(dup, ec);
    if (ec) {
        ::close(dup);
        return std::unexpected(from_asio(ec));
    }
    return stream;
}

// The order matters: the hello is checked before anything is opened or written to disk, the port
// is bound before it is recorded, and the hello is answered once the discovery file is complete.
asio::awaitable<std::expected<void, IoError>> serve_async(std::filesystem::path dir, int in_fd, int out_fd,
                                                          HostLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto in = open_descriptor(ex, in_fd);
    if (!in) co_return std::unexpected(in.error());
    auto out = open_descriptor(ex, out_fd);
    if (!out) co_return std::unexpected(out.error());

    auto hello_read = co_await (read_raw_frame(**in) || sleep_for(limits.hello));
    // Three ways to get no hello: the time limit, a read or parse error, and a stream that ended
    // before any frame.
    if (hello_read.index() == 1) co_return std::unexpected(timed_out());
    auto& hello_frame = std::get<0>(hello_read);
    if (!hello_frame) co_return std::unexpected(hello_frame.error());
    if (!*hello_frame) co_return std::unexpected(invalid("Missing bridge hello."));
    const RawValue& hello_raw = **hello_frame;
    json hello = hello_raw.view(2);
    // request_valid comes first because the tests after it rely on an object, and the code below
    // on an object in params.
    if (!request_valid(hello) || !hello.contains("method") || hello["method"] != "bridge.hello")
        co_return std::unexpected(invalid("Invalid bridge hello."));
    const json& hello_params = hello["params"];
    auto profile = hello_params.find("profileId");
    if (profile == hello_params.end() || !profile->is_string() || !valid_id(profile->get_ref<const std::string&>()))
        co_return std::unexpected(invalid("Invalid bridge hello."));

    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
    // the end.
    acceptor->open(tcp::v4(), ec);
    if (!ec) set_cloexec(acceptor->native_handle());
    // Port 0 lets the system choose a free one, read back below for the record. Since the socket
    // already listens, clients that find the file before accept_loop starts simply wait in the
    // backlog.
    if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(from_asio(ec));

    HostInfo info;
    info.hostId = common::random::uuid_v4();
    // All three texts must be present, with 1 to 128 bytes and no control characters; one bad
    // field ends the host before the discovery file is written.
    for (auto [key, field] : {std::pair{"profileId", &info.profileId}, std::pair{"browserName", &info.browserName},
                              std::pair{"extensionVersion", &info.extensionVersion}}) {
        auto value = hello_params.find(key);
        if (value == hello_params.end() || !bounded_text(*value, 128))
            co_return std::unexpected(invalid("Invalid bridge metadata."));
        *field = value->get<std::string>();
    }
    Bridge record;
    // Copies the shared HostInfo part into the record. Port and secret are then set on record
    // alone, not on info, from which the hello reply and bridge.info are built.
    static_cast<HostInfo&>(record) = info;
    record.port = acceptor->local_endpoint().port();
    record.secret = common::random::uuid_v4();

    // secure_dir creates one level at a time, so the parent has to come first.
    if (dir.has_parent_path()) {
        if (auto secured = secure_dir(dir.parent_path()); !secured) co_return std::unexpected(secured.error());
    }
    if (auto secured = secure_dir(dir); !secured) co_return std::unexpected(secured.error());
    // This guard lives until the coroutine ends, so every return from here on removes the
    // discovery file.
    auto file = publish(dir, record);
    if (!file) co_return std::unexpected(file.error());

    auto hello_reply =
        co_await write_text_frame(**out, response_text(hello_raw.member("id").value_or("null"), host_info_json(info)));
    if (!hello_reply) co_return std::unexpected(hello_reply.error());

    auto channel = std::make_shared<Channel>(ex, kEventCapacity);
    Server server(limits, info, record.secret, *out, channel);
    // The detached tasks share ownership of the stream, acceptor and channel, so none of these
    // disappears while a task still uses it.
    asio::co_spawn(ex, native_reader(*in, channel), asio::detached);
    asio::co_spawn(ex, accept_loop(acceptor, channel), asio::detached);
    auto result = co_await server.run();

    // Closing the sockets, acceptor and input cancels the tasks' pending operations, and closing
    // the channel fails sends that are still waiting, so the tasks can end.
    server.close_all();
    acceptor->close(ec);
    (*in)->close(ec);
    channel->close();
    co_return result;
}

}  // namespace

std::expected<void, IoError> serve(std::string origin, int in_fd, int out_fd, HostLimits limits) {
    // Comes first, so a caller with another origin gets nothing read and nothing written to disk.
    if (!trusted_origin(origin))
        return std::unexpected(IoError{ErrorKind::permission_denied, "Untrusted extension origin.", 0});
    auto dir = discovery_dir();
    if (!dir) return std::unexpected(dir.error());
    // One thread runs this context, which is what lets the server's tables do without locks.
    asio::io_context context(1);
    std::optional<std::expected<void, IoError>> result;
    asio::co_spawn(context, serve_async(*dir, in_fd, out_fd, limits),
                   [&](std::exception_ptr error, std::expected<void, IoError> outcome) {
                       // An exception that escapes the coroutine is turned into an ordinary error,
                       // so the caller has one kind of failure to handle.
                       if (error)
                           result = std::unexpected(IoError{ErrorKind::os, "internal error", 0});
                       else
                           result = std::move(outcome);
                       // Makes run() return now, even if reader tasks have not finished yet.
                       context.stop();
                   });
    context.run();
    // Covers run() returning without the handler above having stored an outcome.
    if (!result) return std::unexpected(IoError{ErrorKind::os, "internal error", 0});
    return *result;
}

}  // namespace bridge::host
