/*
 * Constructing a FakeHost opens a listening socket and spawns an accept coroutine, which spawns
 * one session per connection. Each session reads a frame, hands it to its own copy of the script
 * and acts on the Answer. Nothing is accepted or answered until the caller runs the io_context.
 * The acceptor is shared because the accept coroutine can outlive the FakeHost.
 */
#pragma once
// A scripted peer on loopback that answers each request frame with whatever the test says:
// a reply computed from the request, raw bytes, silence or a hang-up.
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "browser_host/frame_io.hpp"
#include "browser_host/records.hpp"

namespace bridge::test {

struct Answer {
    // Frame uses only the frame member and Raw only the raw one; a default Answer sends JSON null
    // as a frame.
    enum Kind { Frame, Raw, Silence, HangUp } kind = Frame;
    nlohmann::json frame = nullptr;
    std::string raw = {};
};
using Script = std::function<Answer(const nlohmann::json& request)>;

inline boost::asio::awaitable<void> fake_session(std::shared_ptr<boost::asio::ip::tcp::socket> socket, Script script) {
    for (;;) {
        auto request = co_await read_frame(*socket);
        // A failed read and a clean end both finish the session; dropping the last reference
        // closes the socket.
        if (!request || !*request) co_return;
        Answer answer = script(**request);
        if (answer.kind == Answer::HangUp) {
            socket->close();
            co_return;
        }
        if (answer.kind == Answer::Silence) continue;
        // Raw bytes get no length prefix, so a script can send a broken or cut-off frame.
        std::string bytes = answer.kind == Answer::Raw ? answer.raw : encode_frame(answer.frame).value();
        boost::system::error_code ec;
        co_await boost::asio::async_write(*socket, boost::asio::buffer(bytes),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Closing after raw bytes lets a client waiting for the rest of a short frame see the end
        // of the stream.
        if (answer.kind == Answer::Raw) {
            socket->close();
            co_return;
        }
    }
}

inline boost::asio::awaitable<void> fake_accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Script script) {
    for (;;) {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor->get_executor());
        boost::system::error_code ec;
        co_await acceptor->async_accept(*socket, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // Closing the acceptor in the destructor fails the pending accept, which ends this loop.
        if (ec) co_return;
        boost::asio::co_spawn(acceptor->get_executor(), fake_session(socket, script), boost::asio::detached);
    }
}

class FakeHost {
public:
    // Port 0 lets the system pick a free port, which port() reads back.
    FakeHost(boost::asio::io_context& ctx, Script script)
        : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
              ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))) {
        boost::asio::co_spawn(ctx, fake_accept(acceptor_, std::move(script)), boost::asio::detached);
    }
    ~FakeHost() { acceptor_->close(); }
    std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
    Bridge bridge(const std::string& secret = "0b7a2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") const {
        Bridge b;
        b.port = port();
        b.secret = secret;
        return b;
    }

private:
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// The request must contain an id, since the const lookup cannot insert a missing one.
inline nlohmann::json ok_reply(const nlohmann::json& request, nlohmann::json result) {
    return {{"version", 1}, {"id", request["id"]}, {"result", std::move(result)}};
}

}  // namespace bridge::test
