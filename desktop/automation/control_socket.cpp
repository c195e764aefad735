#include "desktop/automation/control_socket.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fcntl.h>

#include "common/http/http.hpp"
#include "common/url/url.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ControlSocket::Impl {
    explicit Impl(asio::any_io_executor ex, asio::ssl::context context) : ctx(std::move(context)), ws(ex, ctx) {}
    asio::ssl::context ctx;
    Stream ws;
    beast::flat_buffer buffer;
    std::string subprotocol;
    std::function<void(bool)> control;
    bool dropped = false;

    void drop() {
        if (dropped) return;
        dropped = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

namespace {

// Closes the connection when `limit` passes before the operation ends, so a stalled peer cannot
// hold an operation that has no time limit of its own. A timer that expired as the operation
// ended still runs its handler after the cancel, possibly once the socket is gone: it then does
// nothing, and it holds the connection only weakly. It runs on the connection's executor, so it
// never races the stream.
struct Deadline {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);

    Deadline(asio::any_io_executor ex, std::chrono::milliseconds limit, const std::shared_ptr<ControlSocket::Impl>& impl)
        : timer(std::make_shared<asio::steady_timer>(ex, limit)) {
        timer->async_wait([weak = std::weak_ptr<ControlSocket::Impl>(impl), fired = fired, over = over](const boost::system::error_code& ec) {
            if (ec || over->load()) return;
            auto impl = weak.lock();
            if (!impl) return;
            fired->store(true);
            impl->drop();
        });
    }
    ~Deadline() {
        over->store(true);
        timer->cancel();
    }
};

asio::ssl::context make_context() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    auto ca = common::http::test_overrides().ca_file;
    boost::system::error_code ec;
    if (!ca.empty()) ctx.load_verify_file(ca, ec);
    else ctx.set_default_verify_paths(ec);
    return ctx;
}

}  // namespace

ControlSocket::ControlSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlSocket::~ControlSocket() = default;

const std::string& ControlSocket::subprotocol() const { return impl_->subprotocol; }

void ControlSocket::on_control(std::function<void(bool)> handler) { impl_->control = std::move(handler); }

void ControlSocket::drop() { impl_->drop(); }

namespace {

struct Target {
    std::string name, port, host_header, target;
};

std::optional<Target> target_of(const std::string& text) {
    auto url = common::url::parse(text);
    if (!url || url->scheme != "wss" || !url->host || url->host->empty()) return std::nullopt;
    Target t;
    t.name = *url->host;
    if (t.name.size() > 2 && t.name.front() == '[') t.name = t.name.substr(1, t.name.size() - 2);
    t.port = std::to_string(url->port_or_default());
    t.host_header = *url->host + (url->port ? ":" + t.port : std::string());
    t.target = url->path.empty() ? std::string("/") : url->path;
    if (url->query) t.target += "?" + *url->query;
    return t;
}

OpenFailure failure_of(const Deadline& deadline, const char* step, const boost::system::error_code& ec) {
    if (deadline.fired->load()) return OpenFailure{OpenFailure::Kind::Timeout, 0, "time limit"};
    return OpenFailure{OpenFailure::Kind::Other, 0, std::string(step) + ": " + ec.message()};
}

void prepare_upgrade(ControlSocket::Impl& impl, std::vector<std::pair<std::string, std::string>> headers, std::size_t max_message) {
    impl.ws.read_message_max(max_message);
    impl.ws.auto_fragment(false);
    // A client masks every byte it sends through this buffer: at Beast's 4 KiB default an 8 MiB
    // result took two thousand TLS writes; 64 KiB fills four full TLS records per write.
    impl.ws.write_buffer_bytes(65536);
    impl.ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Quillary");
        for (const auto& [k, v] : headers) req.insert(k, v);
    }));
}

void finish_upgrade(ControlSocket::Impl& impl, const websocket::response_type& response) {
    if (auto it = response.find(beast::http::field::sec_websocket_protocol); it != response.end())
        impl.subprotocol = std::string(it->value());
    impl.ws.control_callback([raw = &impl](websocket::frame_type kind, beast::string_view) {
        if (raw->control && kind != websocket::frame_type::close) raw->control(kind == websocket::frame_type::ping);
    });
}

}  // namespace

// Written with one exit: GCC 12 destroys temporaries of a conditional co_return twice.
asio::awaitable<std::expected<std::shared_ptr<ControlSocket>, OpenFailure>> ControlSocket::open(asio::any_io_executor ex,
                                                                                               OpenRequest request) {
    std::optional<OpenFailure> failed;
    auto target = target_of(request.url);
    auto impl = std::make_shared<Impl>(ex, make_context());
    Deadline deadline(ex, request.limit, impl);
    boost::system::error_code ec;
    if (!target) failed = OpenFailure{OpenFailure::Kind::Other, 0, "not a wss address"};
    tcp::resolver resolver(ex);
    tcp::resolver::results_type endpoints;
    if (!failed) {
        endpoints = co_await resolver.async_resolve(target->name, target->port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) failed = failure_of(deadline, "resolve", ec);
    }
    auto& lowest = beast::get_lowest_layer(impl->ws);
    if (!failed) {
        co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) failed = failure_of(deadline, "connect", ec);
    }
    if (!failed) {
        ::fcntl(lowest.socket().native_handle(), F_SETFD, FD_CLOEXEC);
        // Small messages that answer each other: a result must not wait for the peer's delayed
        // acknowledgement of the one before it.
        boost::system::error_code nodelay_ec;
        lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);
        auto& tls = impl->ws.next_layer();
        boost::system::error_code addr_ec;
        asio::ip::make_address(target->name, addr_ec);
        if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), target->name.c_str());
        tls.set_verify_callback(asio::ssl::host_name_verification(target->name));
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) failed = failure_of(deadline, "tls", ec);
    }
    websocket::response_type response;
    if (!failed) {
        prepare_upgrade(*impl, std::move(request.headers), request.max_message);
        co_await impl->ws.async_handshake(response, target->host_header, target->target,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::upgrade_declined && !deadline.fired->load())
            failed = OpenFailure{OpenFailure::Kind::Status, static_cast<int>(response.result_int()), "declined"};
        else if (ec || deadline.fired->load())
            failed = failure_of(deadline, "upgrade", ec);
    }
    std::expected<std::shared_ptr<ControlSocket>, OpenFailure> out;
    if (failed) {
        impl->drop();
        out = std::unexpected(std::move(*failed));
    } else {
        finish_upgrade(*impl, response);
        out = std::shared_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
    }
    co_return out;
}

asio::awaitable<SocketEvent> ControlSocket::read() {
    boost::system::error_code ec;
    for (;;) {
        impl_->buffer.clear();
        co_await impl_->ws.async_read(impl_->buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed) {
            SocketEvent e{SocketEvent::Kind::Close};
            const auto& reason = impl_->ws.reason();
            if (reason.code != websocket::close_code::none) {
                e.close_code = static_cast<std::uint16_t>(reason.code);
                e.close_reason = std::string(reason.reason.data(), reason.reason.size());
            }
            co_return e;
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return SocketEvent{SocketEvent::Kind::End};
        if (ec) co_return SocketEvent{SocketEvent::Kind::Error, ec.message()};
        if (!impl_->ws.got_text()) continue;  // binary messages mean nothing here
        co_return SocketEvent{SocketEvent::Kind::Text, beast::buffers_to_string(impl_->buffer.data())};
    }
}

asio::awaitable<std::optional<std::string>> ControlSocket::write_text(std::string text, std::chrono::milliseconds limit,
                                                                      bool* timed_out) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    co_return co_await write_shared(std::move(shared), limit, timed_out);
}

asio::awaitable<std::optional<std::string>> ControlSocket::write_shared(std::shared_ptr<const std::string> text,
                                                                        std::chrono::milliseconds limit, bool* timed_out) {
    if (impl_->dropped) co_return std::string("connection dropped");
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, limit, impl_);
    boost::system::error_code ec;
    impl_->ws.text(true);
    co_await impl_->ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    if (timed_out) *timed_out = deadline.fired->load();
    if (deadline.fired->load()) co_return std::string("time limit");
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<void> ControlSocket::close(std::chrono::milliseconds limit) {
    if (!impl_->dropped) {
        auto ex = co_await asio::this_coro::executor;
        Deadline deadline(ex, limit, impl_);
        boost::system::error_code ec;
        co_await impl_->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    impl_->drop();
}

}  // namespace desktop::automation::agent
