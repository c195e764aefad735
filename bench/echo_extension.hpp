#pragma once
// A browser extension for the benchmarks that run the real daemon: it connects to the daemon's
// WebSocket port, says hello as a Chrome extension, and answers every call at once, so what a
// benchmark times is the daemon and its client, not a browser.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "tolva/ipc_client/connection.hpp"

namespace bench::echo {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsClient = beast::websocket::stream<tcp::socket>;

inline constexpr const char* INSTANCE_ID = "bench-ext";
// What the extension answers a click with: the result `tolva click` reads and prints.
inline constexpr const char* CLICK_RESULT = R"({"tab_id":7,"used_ref":"e3","x":120.0,"y":33.5})";

[[noreturn]] inline void die(const std::string& m) {
    std::fprintf(stderr, "bench: %s\n", m.c_str());
    std::exit(1);
}

inline std::unique_ptr<WsClient> ws_connect(asio::io_context& io, std::uint16_t port, const std::string& origin) {
    auto ws = std::make_unique<WsClient>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // As a browser's WebSocket client does (Chromium turns Nagle's algorithm off on its sockets):
    // with it on, a message written in pieces waits on the peer's delayed ACK between them, and
    // the bench would time that stall instead of what users meet.
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws->read_message_max(64u << 20);
    ws->handshake("127.0.0.1", "/");
    ws->text(true);
    return ws;
}

// The size in bytes of the frame the extension sends for a result of `result_bytes` text.
inline std::size_t result_frame_size(const std::string& call_id, std::size_t result_bytes) {
    return nlohmann::json{{"id", call_id}, {"result", {{"text", std::string(result_bytes, 'x')}}}}.dump().size();
}

// Runs on its own thread until the daemon goes. A call whose params ask for `result_bytes`
// gets a text result of that size; a session start gets a fresh window; a click, its result.
inline void run_extension(std::uint16_t port, std::atomic<bool>* ready) {
    try {
        asio::io_context io;
        auto ws = ws_connect(io, port, "chrome-extension://abcdefghijklmnopabcdefghijklmnop");
        nlohmann::json hs{{"id", "hs"}, {"method", "system.handshake"},
                          {"params", {{"client", "bench"}, {"version", "1.0.0"}, {"protocol_version", "1.8"},
                                      {"instance_id", INSTANCE_ID}, {"browser", {{"name", "Chrome"}, {"version", "120"}}},
                                      {"label", ""}}}};
        ws->write(asio::buffer(hs.dump()));
        beast::flat_buffer buf;
        ws->read(buf);
        buf.consume(buf.size());
        ready->store(true);
        int window = 1;
        const auto click = nlohmann::json::parse(CLICK_RESULT);
        for (;;) {
            ws->read(buf);
            auto msg = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
            if (!msg.contains("method")) continue;
            nlohmann::json reply{{"id", msg["id"]}};
            auto& params = msg["params"];
            if (params.is_object() && params.contains("result_bytes")) {
                // Written as a browser's JSON.stringify would, in one pass: the text needs no
                // escaping, and a byte-by-byte serializer here would time the stand-in browser
                // rather than the daemon. Same bytes as result_frame_size() counts.
                auto n = params["result_bytes"].get<std::size_t>();
                std::string frame = R"({"id":)" + msg["id"].dump() + R"(,"result":{"text":")";
                frame.append(n, 'x');
                frame += "\"}}";
                ws->write(asio::buffer(frame));
                continue;
            }
            if (msg["method"] == "tool.session_start")
                reply["result"] = {{"agent_window_id", ++window}};
            else if (msg["method"] == "tool.click")
                reply["result"] = click;
            else
                reply["result"] = {{"ok", true}};
            ws->write(asio::buffer(reply.dump()));
        }
    } catch (...) {
    }
}

// A session on the extension, started over the daemon's socket as the command line does.
inline std::string start_session(const std::string& sock) {
    using namespace std::chrono_literals;
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect");
    if (!conn->write_all(R"({"id":"s","method":"session.start","params":{"browser_instance_id":"bench-ext"}})" "\n", 5s))
        die("write");
    auto line = conn->read_line(20s);
    if (!line) die("session.start");
    auto j = nlohmann::json::parse(*line);
    if (!j.contains("result")) die("session.start: " + *line);
    return j["result"]["session_id"];
}

}  // namespace bench::echo
