#include "tolva/daemon/ws/link.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <random>
#include <cstdint>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/base64/base64.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/ws/inbound.hpp"
#include "tolva/daemon/ws/link_stream.hpp"
#include "tolva/daemon/ws/peer_owner.hpp"
#include "tolva/daemon/ws/peer_warning.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/system.hpp"
#include "tolva/protocol/version.hpp"

namespace tolva::daemon::ws::relay {

// A completion token that marks the operation's handler as a continuation of the handler that
// starts it. The link's reader and writer each issue their next operation from the completion
// of the last; a large message arrives in dozens of small socket reads, and a handler that is
// no continuation has each of them handed to another thread (a wake and a switch per read).
// As a continuation, the next read runs on the thread that did the last one.
template <class Token>
struct Continuation {
    Token token;
};

template <class Handler>
struct ContinuationHandler {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
};

template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
    return true;
}

template <class Token>
Continuation<std::decay_t<Token>> as_continuation(Token&& token) {
    return {std::forward<Token>(token)};
}

}  // namespace tolva::daemon::ws::relay

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<tolva::daemon::ws::relay::Continuation<Token>, Signatures...> {
    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return async_initiate<Token, Signatures...>(
            [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... inner) mutable {
                using Inner = std::decay_t<decltype(handler)>;
                std::move(init)(tolva::daemon::ws::relay::ContinuationHandler<Inner>{std::forward<decltype(handler)>(handler)},
                                std::forward<decltype(inner)>(inner)...);
            },
            token.token, std::forward<Args>(args)...);
    }
};

template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, tolva::daemon::ws::relay::ContinuationHandler<Handler>, Default> {
    static typename Associator<Handler, Default>::type get(const tolva::daemon::ws::relay::ContinuationHandler<Handler>& h) noexcept {
        return Associator<Handler, Default>::get(h.handler);
    }
    static auto get(const tolva::daemon::ws::relay::ContinuationHandler<Handler>& h, const Default& d) noexcept
        -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};

}  // namespace boost::asio

namespace tolva::daemon::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using WsStream = PlainWs;
using TlsWsStream = TlsWs;

namespace {

constexpr std::string_view WS_TARGET = "tolva::daemon::ws";
constexpr std::size_t MAX_UPGRADE_REQUEST = 16 * 1024;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);

// What any local process can make happen once per connection, in a loop: one warning a minute
// each, the rest at debug level.
PeerWarning other_users("rejecting ws connection from another user");
PeerWarning over_limit("ws connection limit reached; rejecting connection");
PeerWarning refused_origins("rejecting WS upgrade with disallowed origin");
PeerWarning handshake_timeouts("client did not send handshake in time; dropping connection");
PeerWarning connection_errors("ws connection error");

// The ways a link ends when the browser goes: it closed, quit (a close frame and then its
// process is gone, so the socket may already be reset when our close reply or the shutdown after
// it runs) or was killed, or the link was closed here. Either half may be the first to see it.
// A remote browser's TLS link that ends with the TCP connection, without TLS's closing alert, is
// one that went too: a killed or quitting browser sends none.
bool peer_went(const boost::system::error_code& ec) {
    return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
           ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string peer_text(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    return ec ? std::string("unknown") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether a comma-separated header value holds the token, in any ASCII case.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto part = trim(value.substr(0, comma));
        if (ascii_iequal(part, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (ascii_iequal(n, name)) return v;
        return std::nullopt;
    }
};

// Reads the request head ourselves, so that an invalid request gets no bytes at all and a
// refused origin gets exactly our 403 rather than the WebSocket layer's replies.
std::optional<UpgradeRequest> parse_upgrade(std::string_view head) {
    auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    auto line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    if (line.substr(0, sp1) != "GET" || line.substr(sp2 + 1) != "HTTP/1.1") return std::nullopt;
    UpgradeRequest req;
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (req.target.empty() || req.target.find(' ') != std::string::npos) return std::nullopt;
    auto rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        if (e == std::string_view::npos) return std::nullopt;
        auto h = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto name = h.substr(0, colon);
        for (char c : name)
            if (c <= 32 || c >= 127) return std::nullopt;
        req.headers.emplace_back(std::string(name), std::string(trim(h.substr(colon + 1))));
    }
    auto upgrade = req.header("Upgrade");
    auto connection = req.header("Connection");
    auto key = req.header("Sec-WebSocket-Key");
    auto version = req.header("Sec-WebSocket-Version");
    if (!upgrade || !has_token(*upgrade, "websocket")) return std::nullopt;
    if (!connection || !has_token(*connection, "upgrade")) return std::nullopt;
    // The WebSocket layer keeps the key in 24 bytes and answers other versions itself.
    if (!key || key->empty() || key->size() > 24) return std::nullopt;
    if (!version || *version != "13") return std::nullopt;
    return req;
}

std::string accept_key(std::string_view key) {
    std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return common::base64::encode(digest, sizeof digest);
}

asio::awaitable<void> write_raw_and_close(tcp::socket& socket, std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Reads the request head; fails on a break, an overlong head, or the timer closing the socket.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket, std::string& extra) {
    std::string buf;
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        buf.append(chunk.data(), n);
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            extra = buf.substr(end + 4);
            buf.resize(end + 4);
            co_return buf;
        }
        if (buf.size() > MAX_UPGRADE_REQUEST) co_return std::nullopt;
    }
}

struct Slots {
    std::atomic<std::size_t> held{0};
};

struct SlotGuard {
    std::shared_ptr<Slots> slots;
    explicit SlotGuard(std::shared_ptr<Slots> s) : slots(std::move(s)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() {
        if (slots) slots->held.fetch_sub(1);
    }
};

// One buffered value per owner check in flight: sending waits while all are taken.
using OwnerChecks = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void release_check(OwnerChecks& checks) {
    checks.try_receive([](boost::system::error_code) {});
}

struct CheckGuard {
    std::shared_ptr<OwnerChecks> checks;
    explicit CheckGuard(std::shared_ptr<OwnerChecks> c) : checks(std::move(c)) {}
    CheckGuard(const CheckGuard&) = delete;
    CheckGuard& operator=(const CheckGuard&) = delete;
    ~CheckGuard() { release(); }
    void release() {
        if (checks) release_check(*checks);
        checks.reset();
    }
};

std::int64_t now_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(t).count() : 0;
}

// ---- the connection after the upgrade ----

struct FirstFrameWatch {
    bool timed_out = false;
    bool control_first = false;
    bool done = false;
    std::optional<asio::steady_timer> timer;
};

// Writes the close frame on the socket itself and drops the connection: the stream's own close
// would wait for the peer's answer, and a client that stays silent is why we are closing.
template <class Ws>
asio::awaitable<void> write_close_and_drop(std::shared_ptr<Ws> ws, std::string_view reason) {
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(1008 >> 8));
    frame.push_back(static_cast<char>(1008 & 0xff));
    frame.append(reason);
    co_await asio::async_write(ws->next_layer(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    auto& socket = beast::get_lowest_layer(*ws);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

template <class Ws>
asio::awaitable<void> first_frame_watch(std::shared_ptr<Ws> ws, std::shared_ptr<FirstFrameWatch> watch) {
    co_await watch->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (watch->done) co_return;
    if (watch->control_first) {
        co_await write_close_and_drop(ws, "expected text frame");
    } else {
        watch->timed_out = true;
        handshake_timeouts.note(WS_TARGET, {{"timeout_secs", 5}});
        co_await write_close_and_drop(ws, "handshake timeout");
    }
}

constexpr std::size_t MAX_TRAIL_FRAMES = 24;
constexpr std::size_t MAX_TRAIL_BYTES = 256 * 1024;

// What a gateway connection knows of its grant's end. Touched only on the connection's
// executor, which its watcher, reader and writer share.
struct GrantWatch {
    enum class Phase : std::uint8_t { AwaitingFirst, Checking, Open };
    Phase phase = Phase::AwaitingFirst;
    // The grant ended (revoked, expired, replaced, or the gateway stopped).
    bool ended = false;
    // Set once the browser is registered: closing it wakes the writer for the close frame.
    std::shared_ptr<BrowserSink> sink;
};

// Whether frames may still go out: a grant that has ended, or is no longer active, lets none.
bool grant_lets_frames_out(const remote::MaybeAuthorization& auth, const GrantWatch* grant) {
    return !auth || (!grant->ended && auth->active());
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> writer(std::shared_ptr<Ws> ws, std::shared_ptr<BrowserSink> sink,
                                                         std::string first, AbortToken done, remote::MaybeAuthorization auth,
                                                         std::shared_ptr<GrantWatch> grant) {
    std::expected<void, std::string> result;
    bool stopped = !grant_lets_frames_out(auth, grant.get());
    ws->text(true);
    if (!stopped) {
        auto [ec0, n0] = co_await ws->async_write(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
        if (ec0 && peer_went(ec0))
            stopped = true;
        else if (ec0)
            result = std::unexpected(ec0.message());
    }
    while (result && !stopped) {
        AbortToken wake;
        bool closed = false;
        auto frames = sink->take(wake, closed);
        // With many sessions the queue holds a burst: each message goes through the stream, and
        // the ones queued behind it leave in the same socket write, framed here.
        std::size_t next = 0;
        while (next < frames.size()) {
            // Frames queued for a device whose grant has ended are dropped, not written.
            if (!grant_lets_frames_out(auth, grant.get())) {
                stopped = true;
                break;
            }
            const std::string& f = frames[next++];
            std::vector<asio::const_buffer> trail;
            std::array<std::array<unsigned char, 10>, MAX_TRAIL_FRAMES> headers;
            std::size_t trailing = 0, trail_bytes = 0;
            while (next < frames.size() && trailing < MAX_TRAIL_FRAMES && trail_bytes < MAX_TRAIL_BYTES) {
                const std::string& t = frames[next++];
                trail.push_back(asio::buffer(headers[trailing].data(), text_frame_header(headers[trailing], t.size())));
                trail.push_back(asio::buffer(t));
                trail_bytes += t.size();
                ++trailing;
            }
            if (trailing > 0) ws->next_layer().trail(f.data() + f.size(), std::move(trail));
            auto token = relay::as_continuation(asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await ws->async_write(asio::buffer(f), token);
            bool unsent = ws->next_layer().disarm_trail();
            if (ec && peer_went(ec)) {
                stopped = true;
                break;
            }
            if (ec) {
                result = std::unexpected(ec.message());
                break;
            }
            // Not lost: they go next, each through the stream.
            if (unsent) next -= trailing;
        }
        if (!result || stopped || (closed && frames.empty())) break;
        if (!grant_lets_frames_out(auth, grant.get())) break;
        if (wake) co_await abort_cancelled(wake);
    }
    sink->close();
    if (auth && grant->ended) {
        // The grant ended while the link was open: a close frame without status, bounded by the
        // watcher's closing limit, which abandons a write still stuck then.
        beast::websocket::close_reason no_status;
        co_await ws->async_close(no_status, asio::as_tuple(asio::use_awaitable));
        result = {};
    } else if (auth && !auth->active()) {
        // No longer active, seen at a frame: the link just ends, without a close frame.
        result = {};
    }
    done->fire();
    co_return result;
}

struct WriterOutcome {
    AbortToken done = std::make_shared<AbortInner>();
    std::expected<void, std::string> result;
};

template <class Ws>
asio::awaitable<void> run_writer(std::shared_ptr<Ws> ws, std::shared_ptr<BrowserSink> sink, std::string first,
                                 std::shared_ptr<WriterOutcome> out, remote::MaybeAuthorization auth,
                                 std::shared_ptr<GrantWatch> grant) {
    auto done = std::make_shared<AbortInner>();
    out->result = co_await writer(ws, sink, std::move(first), done, std::move(auth), grant);
    // The reader is woken by the socket ending: however the writer stopped (a failure, the
    // grant's end, the queue closed by the liveness reaper or by the link's own end), the link
    // is over.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    out->done->fire();
}

json rejection_data(const protocol::HandshakeParams& p) {
    return json{{"peer_protocol_version", p.protocol_version},
                {"peer_version", p.version.to_string()},
                {"daemon_protocol_version", std::string(protocol::PROTOCOL_VERSION)},
                {"daemon_version", std::string(protocol::TOLVA_VERSION)},
                {"min_compatible_protocol", std::string(protocol::MIN_COMPATIBLE_PROTOCOL)}};
}

template <class Ws>
asio::awaitable<void> write_text(Ws& ws, std::string text) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

template <class Ws>
asio::awaitable<void> watch_authorization(std::shared_ptr<Ws> ws, remote::MaybeAuthorization auth,
                                          std::shared_ptr<GrantWatch> grant, std::chrono::nanoseconds closing_limit,
                                          AbortToken connection_done, AbortToken watcher_done) {
    try {
        auto outcome = co_await (auth->ended() || abort_cancelled(connection_done));
        if (outcome.index() == 0 && !connection_done->cancelled.load()) {
            grant->ended = true;
            switch (grant->phase) {
                case GrantWatch::Phase::AwaitingFirst: {
                    // Before the handshake nothing at all is written to the device.
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(*ws).close(ignored);
                    break;
                }
                case GrantWatch::Phase::Checking:
                    // The check right before registration sees it.
                    break;
                case GrantWatch::Phase::Open: {
                    // The writer sends the close frame; whatever is not out by the closing limit
                    // is abandoned with the socket.
                    if (grant->sink) grant->sink->close();
                    auto limit = std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(closing_limit);
                    if (!co_await fired_before(connection_done, limit)) {
                        boost::system::error_code ignored;
                        beast::get_lowest_layer(*ws).close(ignored);
                    }
                    break;
                }
            }
        }
    } catch (...) {
    }
    // Our copy of the authorization goes before the link releases its own.
    auth.reset();
    watcher_done->fire();
}

// The grant still on record and the connection still active, as a store read finds them now.
asio::awaitable<bool> grant_held(remote::MaybeAuthorization auth, std::shared_ptr<GrantWatch> grant) {
    if (grant->ended) co_return false;
    bool valid = co_await auth->revalidate();
    co_return valid && !grant->ended;
}

AbortToken finish_watcher(const AbortToken& connection_done, AbortToken watcher_done) {
    connection_done->fire();
    return watcher_done;
}

}  // namespace

template <class Ws>
asio::awaitable<std::expected<void, std::string>> drive_connection(std::shared_ptr<Ws> ws, std::shared_ptr<DaemonState> state,
                                                                   LinkLimits limits, remote::MaybeAuthorization auth) {
    ws->read_message_max(MAX_MESSAGE_BYTES);
    ws->auto_fragment(false);
    auto executor = co_await asio::this_coro::executor;
    auto watch = std::make_shared<FirstFrameWatch>();
    watch->timer.emplace(executor, limits.handshake);
    std::shared_ptr<BrowserClient> client;
    // The layer answers pings itself; we keep liveness here and see a ping arriving first.
    ws->control_callback([watch_weak = std::weak_ptr<FirstFrameWatch>(watch), &client](beast::websocket::frame_type kind,
                                                                                      beast::string_view) {
        if (client) {
            if (kind != beast::websocket::frame_type::close) client->touch();
            return;
        }
        auto w = watch_weak.lock();
        if (w && !w->done && kind != beast::websocket::frame_type::close) {
            w->control_first = true;
            w->timer->cancel();
        }
    });
    asio::co_spawn(executor, first_frame_watch(ws, watch), asio::detached);
    // A gateway connection ends when its grant does; the watcher stops with the connection.
    auto connection_done = std::make_shared<AbortInner>();
    auto watcher_done = std::make_shared<AbortInner>();
    struct StopWatcher {
        AbortToken done;
        ~StopWatcher() { done->fire(); }
    } stop_watcher{connection_done};
    auto grant = auth ? std::make_shared<GrantWatch>() : nullptr;
    if (auth)
        asio::co_spawn(executor, watch_authorization(ws, auth, grant, limits.closing, connection_done, watcher_done),
                       asio::detached);
    else
        watcher_done->fire();
    beast::flat_buffer buffer;
    auto [rec, rn] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    watch->done = !watch->control_first && !watch->timed_out;
    if (watch->done) watch->timer->cancel();
    if (grant) {
        if (grant->ended) co_return std::unexpected(std::string("device authorization ended before handshake"));
        grant->phase = GrantWatch::Phase::Checking;
    }
    if (watch->timed_out) co_return std::unexpected(std::string("handshake first-frame timeout"));
    if (watch->control_first) co_return std::unexpected(std::string("expected text frame, got Ping"));
    if (rec == beast::websocket::error::closed || rec == asio::error::eof) co_return std::expected<void, std::string>{};
    if (rec) co_return std::unexpected(rec.message());
    if (!ws->got_text()) {
        co_await write_close_and_drop(ws, "expected text frame");
        co_return std::unexpected(fmt::format("expected text frame, got Binary({} bytes)", rn));
    }
    auto text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto request = protocol::RequestFrame::parse(text);
    if (!request) co_return std::unexpected(fmt::format("invalid handshake JSON: {}", request.error().to_string()));
    if (request->method != protocol::Method::SystemHandshake) {
        protocol::ResponseFrame r{request->id, std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError,
                                                                                  "first frame must be system.handshake",
                                                                                  std::nullopt})};
        co_await write_text(*ws, protocol::ResponseFrame::serialize(r));
        co_return std::unexpected(std::string("kicked: non-handshake first frame"));
    }
    if (!request->params || request->params->is_null()) co_return std::unexpected(std::string("handshake missing params"));
    auto params = common::json::from_value<protocol::HandshakeParams>(*request->params);
    if (!params) co_return std::unexpected(fmt::format("invalid HandshakeParams: {}", params.error().to_string()));
    bool audit_enabled = false;
    if (request->params->is_object())
        if (auto it = request->params->find("audit_enabled"); it != request->params->end()) audit_enabled = *it == true;
    auto compat = protocol::evaluate_handshake_compat(
        params->protocol_version,
        params->min_compatible_protocol ? std::optional<std::string_view>(*params->min_compatible_protocol) : std::nullopt,
        protocol::PROTOCOL_VERSION, protocol::MIN_COMPATIBLE_PROTOCOL);
    if (!compat) {
        protocol::ResponseFrame r{request->id, std::unexpected(protocol::RpcError{protocol::ErrorCode::VersionTooOld,
                                                                                  compat.error(), rejection_data(*params)})};
        co_await write_text(*ws, protocol::ResponseFrame::serialize(r));
        co_return std::unexpected("kicked: " + compat.error());
    }
    bool version_skew = *compat == protocol::HandshakeCompat::Compatible;
    if (version_skew)
        common::log::warn(WS_TARGET, "browser protocol minor drift; flagging version_skew",
                          {{"peer", params->instance_id},
                           {"peer_protocol", params->protocol_version},
                           {"daemon_protocol", std::string(protocol::PROTOCOL_VERSION)}});
    // A grant revoked while the handshake ran leaves no trace: it is checked before anything of
    // the browser is configured, and again once the audit set-up is done, with nothing awaited
    // between that check and the registration; the connection is then dropped unanswered.
    if (auth && !co_await grant_held(auth, grant)) {
        co_await abort_cancelled(finish_watcher(connection_done, watcher_done));
        co_return std::unexpected(std::string("device authorization ended during handshake"));
    }
    // A remote browser is known by its grant, not by what it announces.
    BrowserId id = auth ? auth->browser_id() : params->instance_id;
    if (test_hooks::during_audit_setup) test_hooks::during_audit_setup();
    bool audit_ready = co_await state->audit->configure_async(id, audit_enabled);
    if (auth && !co_await grant_held(auth, grant)) {
        co_await abort_cancelled(finish_watcher(connection_done, watcher_done));
        co_return std::unexpected(std::string("device authorization ended during handshake"));
    }
    // Right before the registration: a session the previous connection of this browser opened
    // meanwhile would otherwise outlive it.
    state->purge_sessions_of_browser(id, "browser_disconnected", "purged stale session before browser reconnect");
    auto fresh = std::make_shared<BrowserClient>();
    fresh->id = id;
    fresh->facts.instance_id = id;
    fresh->facts.label = params->label;
    fresh->facts.browser_name = params->browser.name;
    fresh->facts.browser_version = params->browser.version;
    fresh->facts.extension_version = params->version.to_string();
    fresh->facts.extension_protocol_version = params->protocol_version;
    fresh->facts.connected_at_ms = now_ms();
    fresh->remote = auth != nullptr;
    fresh->facts.version_skew = version_skew;
    fresh->touch();
    // The liveness reaper ends the link of a browser it removes, so the extension reconnects.
    fresh->disconnect = [weak = std::weak_ptr<Ws>(ws), executor] {
        asio::post(executor, [weak] {
            boost::system::error_code ignored;
            if (auto held = weak.lock()) beast::get_lowest_layer(*held).close(ignored);
        });
    };
    auto generation = state->browsers->insert(fresh);
    client = fresh;
    if (grant) {
        grant->phase = GrantWatch::Phase::Open;
        grant->sink = client->sink;
    }
    common::log::info(WS_TARGET, "browser connected", {{"id", id}, {"name", params->browser.name}, {"generation", generation}});
    json result{{"server", std::string(SERVER_HEADER_VALUE)},
                {"version", std::string(protocol::TOLVA_VERSION)},
                {"protocol_version", std::string(protocol::PROTOCOL_VERSION)},
                {"min_compatible_peer", "0.0.0"},
                {"min_compatible_protocol", std::string(protocol::MIN_COMPATIBLE_PROTOCOL)},
                {"audit_version", 1},
                {"audit_ready", audit_ready}};
    auto reply = protocol::ResponseFrame::serialize(protocol::ResponseFrame{request->id, std::move(result)});

    auto out = std::make_shared<WriterOutcome>();
    auto link_end = LinkEnd::Closed;
    asio::co_spawn(executor, run_writer(ws, client->sink, std::move(reply), out, auth, grant), asio::detached);
    for (;;) {
        auto token = relay::as_continuation(asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await ws->async_read(buffer, token);
        if (ec) {
            if (ec == beast::websocket::error::message_too_big) link_end = LinkEnd::MessageTooLarge;
            if (!peer_went(ec)) common::log::warn(WS_TARGET, "ws read error", {{"err", ec.message()}});
            break;
        }
        // Nothing from a device whose grant has ended is acted on.
        if (!grant_lets_frames_out(auth, grant.get())) break;
        if (!ws->got_text()) {
            common::log::warn(WS_TARGET, "ignoring binary message");
            buffer.consume(buffer.size());
            continue;
        }
        client->touch();
        // A flat buffer holds the message in one piece: read in place, not copied (a result
        // may be megabytes).
        auto data = buffer.data();
        handle_inbound_text(std::string_view(static_cast<const char*>(data.data()), data.size()), client, state);
        buffer.consume(buffer.size());
    }
    co_await abort_cancelled(finish_watcher(connection_done, watcher_done));
    client->sink->close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_await abort_cancelled(out->done);
    client->pending->close(link_end);
    if (state->browsers->remove_if_generation_matches(id, generation)) {
        common::log::info(WS_TARGET, "browser disconnected", {{"id", id}, {"generation", generation}});
        state->purge_sessions_of_browser(id, "browser_disconnected", "purged session on browser disconnect");
    } else if (client->reaped.load()) {
        // Its sessions went with the reaping.
        common::log::info(WS_TARGET, "browser disconnected; reaped for no heartbeat within liveness window",
                          {{"id", id}, {"generation", generation}});
    } else {
        common::log::info(WS_TARGET, "browser disconnected; newer reconnect already owns this id, leaving sessions intact",
                          {{"id", id}, {"generation", generation}});
    }
    co_return out->result;
}

namespace {

// Holds the socket only weakly: a refused connection closes the moment its task ends, not when
// this timer would have fired.
asio::awaitable<void> close_after(std::weak_ptr<tcp::socket> socket, std::shared_ptr<asio::steady_timer> timer,
                                  std::shared_ptr<bool> finished, std::shared_ptr<bool> expired) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto held = socket.lock();
    if (*finished || !held) co_return;
    *expired = true;
    boost::system::error_code ignored;
    held->close(ignored);
}

asio::awaitable<void> handle_connection(tcp::socket socket_in, std::shared_ptr<DaemonState> state, LinkLimits limits) {
    auto socket = std::make_shared<tcp::socket>(std::move(socket_in));
    auto peer = peer_text(*socket);
    auto finished = std::make_shared<bool>(false);
    auto expired = std::make_shared<bool>(false);
    // The whole upgrade (request, checks, reply) has one time limit; closing the socket ends it.
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limits.upgrade);
    struct StopTimer {
        std::shared_ptr<asio::steady_timer> timer;
        ~StopTimer() { timer->cancel(); }
    } stop_timer{timer};
    asio::co_spawn(executor, close_after(socket, timer, finished, expired), asio::detached);
    std::string extra;
    auto head = co_await read_head(*socket, extra);
    auto rejected = [&](std::string err) {
        if (*expired)
            common::log::debug(WS_TARGET, "ws upgrade timed out; dropping connection", {{"peer", peer}, {"timeout_secs", 5}});
        else
            common::log::debug(WS_TARGET, "ws handshake rejected", {{"peer", peer}, {"err", std::move(err)}});
    };
    if (!head) {
        *finished = true;
        rejected("connection ended before a complete upgrade request");
        co_return;
    }
    auto req = parse_upgrade(*head);
    if (!req || !extra.empty()) {
        *finished = true;
        boost::system::error_code ignored;
        socket->close(ignored);
        rejected("not a WebSocket upgrade request");
        co_return;
    }
    auto origin = req->header("Origin").value_or("");
    if (!origin_allowed(origin)) {
        // Only visible ASCII and tabs are shown; anything else shows as the empty text.
        for (unsigned char c : origin)
            if ((c < 0x20 && c != '\t') || c > 0x7e) {
                origin.clear();
                break;
            }
        refused_origins.note(WS_TARGET, {{"peer", peer}, {"origin", origin}});
        co_await write_raw_and_close(*socket, fmt::format("HTTP/1.1 403 Forbidden\r\n\r\n{}", ORIGIN_REFUSAL));
        *finished = true;
        rejected("origin not allowed");
        co_return;
    }
    http::request<http::empty_body> breq;
    breq.method(http::verb::get);
    breq.target(req->target);
    breq.version(11);
    for (const auto& [n, v] : req->headers) breq.insert(n, v);
    // Only the headers the upgrade needs, and ours.
    auto reply = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n"
        "x-tolva-server: {}\r\n\r\n",
        accept_key(*req->header("Sec-WebSocket-Key")), SERVER_HEADER_VALUE);
    auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) {
        *finished = true;
        rejected(wec.message());
        co_return;
    }
    auto ws = std::make_shared<WsStream>(std::move(*socket));
    ws->next_layer().quiet = true;
    auto [aec] = co_await ws->async_accept(breq, asio::as_tuple(asio::use_awaitable));
    ws->next_layer().quiet = false;
    bool was_expired = *expired;
    *finished = true;
    if (aec || was_expired) {
        rejected(aec ? aec.message() : "upgrade timed out");
        co_return;
    }
    common::log::debug(WS_TARGET, "ws connection upgraded", {{"peer", peer}, {"origin", origin}});
    auto result = co_await drive_connection(ws, state, limits, nullptr);
    if (!result) connection_errors.note(WS_TARGET, {{"peer", peer}, {"error", result.error()}});
}

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<DaemonState> state, LinkLimits limits,
                                     std::shared_ptr<Slots> slots) {
    SlotGuard guard(std::move(slots));
    try {
        co_await handle_connection(std::move(socket), std::move(state), limits);
    } catch (const std::exception& e) {
        connection_errors.note(WS_TARGET, {{"error", e.what()}});
    }
}

// The owner check of one accepted connection runs here, beside the accept loop, which goes on
// accepting meanwhile; only the user running the daemon is served, since any local user can
// reach a loopback port and forge an Origin.
asio::awaitable<void> admit_connection(tcp::socket socket, std::shared_ptr<DaemonState> state, LinkLimits limits,
                                       std::shared_ptr<Slots> slots, std::shared_ptr<OwnerChecks> checks) {
    CheckGuard check{std::move(checks)};
    boost::system::error_code pec, lec;
    auto peer = socket.remote_endpoint(pec);
    auto local = socket.local_endpoint(lec);
    std::optional<uid_t> owner;
    try {
        if (!pec && !lec) owner = co_await peer_socket_owner(peer, local, limits.owner_check);
    } catch (...) {
    }
    check.release();
    auto peer_name = pec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    boost::system::error_code ignored;
    if (!owner || *owner != ::getuid()) {
        other_users.note(WS_TARGET, {{"peer", peer_name}});
        socket.close(ignored);
        co_return;
    }
    if (slots->held.fetch_add(1) >= limits.connections) {
        slots->held.fetch_sub(1);
        over_limit.note(WS_TARGET, {{"peer", peer_name}});
        socket.close(ignored);
        co_return;
    }
    co_await run_connection(std::move(socket), std::move(state), limits, std::move(slots));
}

}  // namespace

std::string websocket_accept_key(std::string_view key) { return accept_key(key); }

bool origin_allowed(std::string_view origin) {
    constexpr std::string_view prefix = "chrome-extension://";
    if (origin.size() != prefix.size() + 32) return false;
    if (origin.substr(0, prefix.size()) != prefix) return false;
    for (char c : origin.substr(prefix.size()))
        if (c < 'a' || c > 'p') return false;
    return true;
}

std::string next_rpc_id(std::string_view prefix) {
    std::uint32_t v = 0;
    common::random::id_bytes(&v, sizeof v);
    return fmt::format("{}-{:08x}", prefix, v);
}

asio::awaitable<void> run_accept_loop(tcp::acceptor listener, std::shared_ptr<DaemonState> state, LinkLimits limits) {
    auto slots = std::make_shared<Slots>();
    auto io = listener.get_executor();
    auto checks = std::make_shared<OwnerChecks>(io, limits.owner_checks);
    {
        boost::system::error_code lec;
        auto bound = listener.local_endpoint(lec);
        if (!lec)
            common::log::info(WS_TARGET, "ws server listening",
                              {{"addr", fmt::format("{}:{}", bound.address().to_string(), bound.port())}});
    }
    for (;;) {
        // Waits only while every check slot is busy; the connections meanwhile queue in the kernel.
        auto [cec] = co_await checks->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) release_check(*checks);
        if (ec == asio::error::operation_aborted) {
            common::log::debug(WS_TARGET, "ws server shutdown signal received");
            co_return;
        }
        if (ec) {
            common::log::warn(WS_TARGET, "accept failed", {{"error", ec.message()}});
            // A failing accept (out of descriptors) would otherwise spin.
            asio::steady_timer pause(io, ACCEPT_RETRY);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        set_cloexec(socket.native_handle());
        // Frames on a link are written as they come, often small ones close behind others: with
        // Nagle's algorithm one that follows unacknowledged bytes waits for the peer's delayed
        // ACK, and a relay stalls for tens of milliseconds. Browsers set it on their side too.
        boost::system::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        auto strand = new_strand(io);
        tcp::socket moved(strand);
        boost::system::error_code aec;
        auto protocol = socket.local_endpoint(aec).protocol();
        moved.assign(aec ? tcp::v4() : protocol, socket.release());
        asio::co_spawn(strand, admit_connection(std::move(moved), state, limits, slots, checks), asio::detached);
    }
}

}  // namespace tolva::daemon::ws

namespace tolva::daemon::ws {
template boost::asio::awaitable<std::expected<void, std::string>> drive_connection<PlainWs>(
    std::shared_ptr<PlainWs>, std::shared_ptr<DaemonState>, LinkLimits, remote::MaybeAuthorization);
template boost::asio::awaitable<std::expected<void, std::string>> drive_connection<TlsWs>(
    std::shared_ptr<TlsWs>, std::shared_ptr<DaemonState>, LinkLimits, remote::MaybeAuthorization);
}  // namespace tolva::daemon::ws
