/*
 * Carries JSON requests to the bridge host over one loopback TCP socket. connect opens the socket
 * and keeps it with the record's secret and the limits; a request then writes one frame, reads one
 * frame back and checks that it answers that request. Both calls race their work against
 * sleep_for, and the side that ends first decides the outcome.
 */
#include "browser_host/client.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/asio_util.hpp"
#include "browser_host/frame_io.hpp"
#include "common/random/random.hpp"

namespace bridge {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The socket is null while a request is in flight and after one has failed. impl_ itself is null
// in a default-constructed or moved-from Client.
struct Client::Impl {
    std::unique_ptr<tcp::socket> socket;
    std::string secret;
    ClientLimits limits;
};

// Defined here, where Impl is complete, because unique_ptr cannot destroy an incomplete type.
Client::Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Tells only whether a socket is held; a host that has hung up goes unnoticed until the next
// request.
bool Client::connected() const { return impl_ && impl_->socket; }

namespace {

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket* socket, tcp::endpoint endpoint) {
    boost::system::error_code ec;
    co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

bool valid_reply(const nlohmann::json& reply, const std::string& id) {
    if (!reply.is_object()) return false;
    auto version = reply.find("version");
    if (version == reply.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
    auto rid = reply.find("id");
    if (rid == reply.end() || !rid->is_string() || rid->get<std::string>() != id) return false;
    // Exactly one of the two must be present; a reply with both or neither is refused.
    return reply.contains("result") != reply.contains("error");
}

asio::awaitable<std::expected<nlohmann::json, IoError>> exchange(tcp::socket* socket, nlohmann::json request,
                                                                 std::string id) {
    auto written = co_await write_frame(*socket, std::move(request));
    if (!written) co_return std::unexpected(written.error());
    auto frame = co_await read_frame(*socket);
    if (!frame) co_return std::unexpected(frame.error());
    // read_frame succeeded but gave no frame, which counts as a failure here because a reply is
    // still owed.
    if (!*frame) co_return std::unexpected(invalid("Native bridge disconnected."));
    if (!valid_reply(**frame, id)) co_return std::unexpected(invalid("Invalid native bridge response."));
    co_return std::move(**frame);
}

}  // namespace

asio::awaitable<std::expected<Client, IoError>> Client::connect(Bridge bridge, ClientLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_unique<tcp::socket>(executor);
    boost::system::error_code ec;
    socket->open(tcp::v4(), ec);
    if (ec) co_return std::unexpected(from_asio(ec));
    // The socket is opened explicitly, before async_connect would do it, so that the flag is set
    // before any connection exists.
    set_cloexec(socket->native_handle());
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), bridge.port);
    // connect_socket returns its error as a value, so a refused connection wins the race at once
    // instead of waiting out the limit.
    auto outcome = co_await (connect_socket(socket.get(), endpoint) || sleep_for(limits.connect));
    if (outcome.index() == 1) co_return std::unexpected(timed_out());
    if (auto err = std::get<0>(outcome)) co_return std::unexpected(from_asio(err));
    Client client;
    client.impl_ = std::make_unique<Impl>(Impl{std::move(socket), std::move(bridge.secret), limits});
    co_return client;
}

asio::awaitable<std::expected<nlohmann::json, IoError>> Client::request(Client& client, std::string method,
                                                                        nlohmann::json params) {
    if (!client.connected())
        co_return std::unexpected(IoError{ErrorKind::not_connected, "Native bridge connection is closed.", 0});
    // The connection goes back into the client only after a good reply, so any failure or an
    // abandoned call (this frame destroyed mid-way) leaves the client closed.
    std::unique_ptr<tcp::socket> socket = std::move(client.impl_->socket);
    const auto limit = client.impl_->limits.request;
    std::string id = common::random::uuid_v4();
    nlohmann::json request = {{"version", 1},
                              {"id", id},
                              {"secret", client.impl_->secret},
                              {"method", std::move(method)},
                              {"params", std::move(params)}};
    // Index 1 means the timer won and the exchange was cancelled, perhaps mid-frame. Reusing that
    // socket could deliver the late reply to the next request.
    auto outcome = co_await (exchange(socket.get(), std::move(request), id) || sleep_for(limit));
    if (outcome.index() == 1) co_return std::unexpected(timed_out());
    auto reply = std::move(std::get<0>(outcome));
    if (!reply) co_return std::unexpected(reply.error());
    client.impl_->socket = std::move(socket);
    co_return std::move(*reply);
}

}  // namespace bridge
