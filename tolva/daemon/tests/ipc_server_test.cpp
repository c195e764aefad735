// The request socket server and dispatcher, served in this process on a temporary socket and
// driven by real socket clients.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "tolva/daemon/ipc/server.hpp"
#include "tolva/daemon/transfer/handlers.hpp"
#include "tolva/daemon/transfer/registry.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

class IpcServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home_.path() / "run");
        sock_ = (home_.path() / "run" / "daemon.sock").string();
        auto state = DaemonState::create(ForegroundOptions{});
        ASSERT_TRUE(state);
        state_ = *state;
        asio::local::stream_protocol::acceptor acceptor(io_, asio::local::stream_protocol::endpoint(sock_));
        ipc::DaemonStatus status{sock_, std::chrono::steady_clock::now(), "0.4.1", "1.8", 40123};
        asio::co_spawn(asio::make_strand(io_),
                       ipc::serve_unix(std::move(acceptor), ipc::full_handler(status, state_), activity_, shutdown_, 4096),
                       asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        shutdown_->fire();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    ipc_client::IpcConnection connect() {
        auto c = ipc_client::connect_socket(sock_);
        EXPECT_TRUE(c) << c.error().chain();
        return std::move(*c);
    }
    static void send(ipc_client::IpcConnection& c, std::string_view bytes) { ASSERT_TRUE(c.write_all(bytes, 2s)); }
    static json reply(ipc_client::IpcConnection& c, std::chrono::milliseconds limit = 2000ms) {
        auto line = c.read_line(limit);
        if (!line) return json{{"read_failed", line.error().chain()}};
        if (line->empty()) return json{{"eof", true}};
        return json::parse(*line);
    }
    static json call(ipc_client::IpcConnection& c, const std::string& id, const std::string& method, json params) {
        json frame{{"id", id}, {"method", method}, {"params", params}};
        send(c, frame.dump() + "\n");
        return reply(c);
    }

    testing::TempHome home_;
    std::string sock_;
    asio::io_context io_;
    std::vector<std::thread> threads_;
    std::shared_ptr<DaemonState> state_;
    std::shared_ptr<IpcActivityState> activity_ = std::make_shared<IpcActivityState>();
    AbortToken shutdown_ = std::make_shared<AbortInner>();
};

TEST_F(IpcServer, AnswersInOrderAndReadsEveryLineForm) {
    auto c = connect();
    // Two pipelined requests, a blank line, CRLF endings, a request without params.
    send(c, "{\"id\":\"1\",\"method\":\"system.ping\"}\r\n\r\n\n{\"id\":\"2\",\"method\":\"session.list\",\"params\":7}\r\r\n");
    EXPECT_EQ(reply(c), (json{{"id", "1"}, {"result", {{"pong", true}}}}));
    EXPECT_EQ(reply(c), (json{{"id", "2"}, {"result", {{"sessions", json::array()}}}}));

    struct Bad {
        std::string line;
        std::string message_start;
    };
    for (const auto& b : std::vector<Bad>{
             {"   ", "invalid frame: "},
             {"{\"id\":\"x\",\"method\":\"system.nope\"}", "invalid frame: unknown variant `system.nope`"},
             {"not json", "invalid frame: "},
             {"{\"id\":\"x\",\"method\":\"system.ping\"} trailing", "invalid frame: "},
             {"{\"id\":\"x\",\"result\":1,\"error\":{\"code\":\"timeout\",\"message\":\"m\"}}", "invalid frame: "},
         }) {
        send(c, b.line + "\n");
        auto r = reply(c);
        EXPECT_EQ(r["id"], "0") << b.line;
        EXPECT_EQ(r["error"]["code"], "protocol_error") << b.line;
        EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(b.message_start)) << r;
    }
    // A response or event from a client gets no answer and the connection carries on.
    send(c, "{\"id\":\"r\",\"result\":1}\n{\"event\":\"system.heartbeat\",\"payload\":{}}\n");
    EXPECT_EQ(call(c, "3", "system.ping", nullptr)["id"], "3");
}

TEST_F(IpcServer, LastLineWithoutLineFeedIsAnswered) {
    auto c = connect();
    send(c, "{\"id\":\"end\",\"method\":\"system.ping\"}");
    ::shutdown(c.native_handle(), SHUT_WR);
    EXPECT_EQ(reply(c)["id"], "end");
    EXPECT_EQ(reply(c), (json{{"eof", true}}));
}

TEST_F(IpcServer, ARequestArrivingInPiecesIsReadWhole) {
    auto c = connect();
    // The server reads what is there; each piece must wait for the next, and bytes after the
    // line stay for the next request. The second piece goes once the server has read the first:
    // nothing is left unread in the socket.
    std::string first = "{\"id\":\"a\",\"method\":\"system.ping\"}\n";
    std::string second = "{\"id\":\"b\",\"method\":\"system.ping\"}\n";
    std::string both = first + second;
    auto unread = [&] {
        int n = -1;
        return ::ioctl(c.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
    };
    for (std::size_t cut : {std::size_t{1}, std::size_t{10}, first.size() - 1, first.size() + 3}) {
        send(c, both.substr(0, cut));
        EXPECT_TRUE(testing::eventually([&] { return unread() == 0; }, 30s, 1ms)) << cut;
        send(c, both.substr(cut));
        EXPECT_EQ(reply(c)["id"], "a") << cut;
        EXPECT_EQ(reply(c)["id"], "b") << cut;
    }
}

TEST_F(IpcServer, InvalidUtf8AndOverlongLinesEndOnlyTheirConnection) {
    auto other = connect();
    auto bad = connect();
    send(bad, "{\"id\":\"\xff\",\"method\":\"system.ping\"}\n");
    EXPECT_EQ(reply(bad), (json{{"eof", true}}));

    auto huge = connect();
    send(huge, std::string(5000, 'x'));
    auto r = reply(huge);
    EXPECT_EQ(r["error"]["code"], "protocol_error");
    EXPECT_EQ(r["id"], "0");
    // Closed with the rest of the line unread: end of stream or a reset, never another answer.
    EXPECT_FALSE(reply(huge).contains("id"));

    EXPECT_EQ(call(other, "still", "system.ping", nullptr)["result"]["pong"], true);
}

TEST_F(IpcServer, StatusNamesTheBoundPortAndChecksItsParams) {
    auto c = connect();
    auto r = call(c, "qui-reap", "system.status", json::object());
    EXPECT_EQ(r["result"]["ws_port"], 40123);
    EXPECT_EQ(r["result"]["pid"], ::getpid());
    EXPECT_EQ(r["result"]["sock_path"], sock_);
    EXPECT_EQ(r["result"]["protocol_version"], "1.8");
    EXPECT_EQ(r["result"]["browsers"], json::array());
    auto bad = call(c, "s", "system.status", "x");
    EXPECT_EQ(bad["error"]["code"], "invalid_params");
    EXPECT_NE(bad["error"]["message"].get<std::string>().find("StatusParams"), std::string::npos) << bad;
    auto list = call(c, "b", "browser.list", json{{"wait_for_browser_ms", 0}});
    EXPECT_EQ(list["result"], (json{{"browsers", json::array()}}));
    auto start = std::chrono::steady_clock::now();
    auto waited = call(c, "w", "system.status", json{{"wait_for_browser_ms", 200}});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_EQ(waited["result"]["browsers"], json::array());
}

TEST_F(IpcServer, RefusedAndUnservedMethods) {
    auto c = connect();
    for (auto [method, variant] : std::vector<std::pair<const char*, const char*>>{
             {"audit.request", "AuditRequest"},
             {"system.handshake", "SystemHandshake"},
             {"tool.session_start", "ToolSessionStart"},
             {"tool.session_resume", "ToolSessionResume"},
             {"tool.session_stop", "ToolSessionStop"},
             {"tool.download_capabilities", "ToolDownloadCapabilities"},
             {"tool.download_read", "ToolDownloadRead"},
             {"tool.download_release", "ToolDownloadRelease"}}) {
        auto r = call(c, "x", method, json::object());
        EXPECT_EQ(r["error"]["code"], "unknown_method") << method;
        EXPECT_EQ(r["error"]["message"], std::string("method not implemented yet: ") + variant);
    }
    // Every other method has its own answer: none falls through to the refusal. Params of the
    // wrong type end each call at its first check, before any wait for a browser.
    int n = 0;
    for (const auto& [method, name] : common::json::Enum<protocol::Method>::values) {
        auto r = call(c, "m" + std::to_string(n++), std::string(name), "x");
        ASSERT_FALSE(r.contains("read_failed") || r.contains("eof")) << name << r;
        const bool refusal = r.contains("error") && r["error"]["code"] == "unknown_method";
        const bool listed = name == "audit.request" || name == "system.handshake" || name == "tool.session_start" ||
                            name == "tool.session_resume" || name == "tool.session_stop" ||
                            name == "tool.download_capabilities" || name == "tool.download_read" ||
                            name == "tool.download_release";
        EXPECT_EQ(refusal, listed) << name << r;
    }
    // The reserved members are stripped, so the call is left without its session.
    auto stripped = call(c, "t", "tool.click", json{{"_audit_id", "a"}, {"_operation_id", "o"}});
    EXPECT_EQ(stripped["error"]["code"], "invalid_params");
    EXPECT_EQ(stripped["error"]["message"], "tool.* RPC requires non-empty session_id");
}

TEST_F(IpcServer, WaitMsIsCancelledFromASecondConnection) {
    auto waiter = connect();
    auto canceller = connect();
    EXPECT_EQ(call(waiter, "z", "tool.wait_ms", json{{"duration_ms", 0}})["result"], (json{{"waited_ms", 0}}));
    EXPECT_EQ(call(waiter, "big", "tool.wait_ms", json{{"duration_ms", 300001}})["error"]["message"],
              "wait_ms duration 300001 exceeds limit 300000ms");
    EXPECT_EQ(call(waiter, "m", "tool.wait_ms", json::object())["error"]["message"], "missing field `duration_ms`");

    send(waiter, json{{"id", "long"}, {"method", "tool.wait_ms"}, {"params", {{"duration_ms", 300000}}}}.dump() + "\n");
    // Until the wait has registered its token a cancel finds nothing.
    json cancelled;
    testing::eventually([&] {
        cancelled = call(canceller, "c", "cancel", json{{"rpc_id", "long"}});
        return cancelled["result"]["cancelled"] == true;
    }, 30s, 10ms);
    EXPECT_EQ(cancelled["result"], (json{{"cancelled", true}}));
    auto r = reply(waiter);
    EXPECT_EQ(r["id"], "long");
    EXPECT_EQ(r["error"], (json{{"code", "cancelled"}, {"message", "wait_ms cancelled"}}));

    EXPECT_EQ(call(canceller, "c2", "cancel", json{{"rpc_id", "long"}})["result"], (json{{"cancelled", false}}));
    EXPECT_EQ(call(canceller, "c3", "cancel", json::array({"abc"}))["result"], (json{{"cancelled", false}}));
    auto missing = call(canceller, "c4", "cancel", json::object());
    EXPECT_EQ(missing["error"]["code"], "invalid_params");
    EXPECT_EQ(missing["error"]["message"], "missing field `rpc_id`");
}

TEST_F(IpcServer, AClientThatLeavesMidRequestLeavesTheServerServing) {
    {
        auto gone = connect();
        send(gone, json{{"id", "w"}, {"method", "tool.wait_ms"}, {"params", {{"duration_ms", 50}}}}.dump() + "\n");
    }
    auto c = connect();
    EXPECT_EQ(call(c, "p", "system.ping", nullptr)["result"]["pong"], true);
    // The one that left is closed once its wait is over; the one still here stays counted.
    std::size_t open = 0;
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(activity_->mutex);
        open = activity_->open_connections;
        return open == 1;
    })) << open << " connections open";
    EXPECT_EQ(call(c, "p2", "system.ping", nullptr)["result"]["pong"], true);
    std::lock_guard lock(activity_->mutex);
    EXPECT_EQ(activity_->open_connections, 1u);
}

// A long transfer.chunk line is read in place, its payload never copied into a generic value.
// Every form of such a line must be answered exactly as the general path answers it, and stage
// the same bytes: each case goes to a server with the in-place reading and to one without,
// each on a transfer of its own.
TEST_F(IpcServer, ATransferChunkReadInPlaceIsAnsweredAsTheGeneralPathAnswersIt) {
    auto in_place_sock = (home_.path() / "run" / "in-place.sock").string();
    auto general_sock = (home_.path() / "run" / "general.sock").string();
    for (const auto& [path, in_place] : {std::pair{in_place_sock, ipc::transfer_in_place_handler(state_)},
                                         std::pair{general_sock, ipc::InPlaceHandler{}}}) {
        asio::local::stream_protocol::acceptor acceptor(io_, asio::local::stream_protocol::endpoint(path));
        ipc::DaemonStatus status{path, std::chrono::steady_clock::now(), "0.4.1", "1.8", 40123};
        asio::co_spawn(asio::make_strand(io_),
                       ipc::serve_unix(std::move(acceptor), ipc::full_handler(status, state_), activity_, shutdown_,
                                       ipc::MAX_LINE_BYTES, {}, in_place),
                       asio::detached);
    }

    std::string bytes(524288, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
    const std::string payload = common::base64::encode(bytes);
    ASSERT_NE(payload.find('/'), std::string::npos);
    auto with = [&](std::size_t at, std::string_view what) {
        auto p = payload;
        p.replace(at, 1, what);
        return p;
    };
    auto line = [](std::string_view id, std::string_view params) {
        return fmt::format(R"({{"id":{},"method":"transfer.chunk","params":{}}})", id, params);
    };
    auto plain = [&](std::string_view data, std::string_view offset = "0") {
        return line(R"("c")", fmt::format(R"({{"data_base64":"{}","offset":{},"transfer_id":"TID"}})", data, offset));
    };
    const std::size_t slash = payload.find('/');
    std::vector<std::string> cases{
        plain(payload),
        fmt::format(R"( {{ "method" : "transfer.chunk" , "params" : {{ "transfer_id" : "TID" , "offset" : 0 , "data_base64" : "{}" }} , "id" : "c\u0031" }} )",
                    payload),
        plain(with(slash, "\\/")),
        plain(with(600001, "*")),
        plain(with(70001, "\xc3\xa9")),
        plain(with(1000, "\xff")),
        plain(with(300000, "\xed\xa0\x80")),
        plain(payload + "AAAA"),
        plain(payload, "5"),
        plain(payload, "0.0"),
        plain(payload, "-1"),
        plain(payload, "\"0\""),
        plain(payload.substr(0, payload.size() - 1)),
        line(R"("c")", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"tr_none"}})", payload)),
        line(R"("c")", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"TID","x":1}})", payload)),
        line(R"("c")", fmt::format(R"({{"data_base64":"{}","data_base64":"{}","offset":0,"transfer_id":"TID"}})", payload, payload)),
        line(R"("c")", fmt::format(R"(["TID",0,"{}"])", payload)),
        line("7", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"TID"}})", payload)),
        line(R"("c")", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"TID"}})", payload)) + " x",
        fmt::format(R"({{"id":"c","id":"d","method":"transfer.chunk","params":{{"data_base64":"{}","offset":0,"transfer_id":"TID"}}}})", payload),
        fmt::format(R"({{"id":"c","method":"transfer.read","params":{{"data_base64":"{}","offset":0,"transfer_id":"TID"}}}})", payload),
        // The text is cut out at its first quote: an escaped quote or an escape before the end
        // ends it early, a missing quote never; the member found first may be no params' member.
        plain(with(1000, "\\\"")),
        plain(payload + "\\u0041"),
        plain(""),
        plain("QUJD"),
        R"({"id":"c","method":"transfer.chunk","params":{"data_base64":")" + payload,
        line(R"({"data_base64":"QUJD"})", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"TID"}})", payload)),
        line(R"("c")", fmt::format(R"({{"x":{{"data_base64":"QUJD"}},"data_base64":"{}","offset":0,"transfer_id":"TID"}})", payload)),
        line(R"("c")", fmt::format(R"({{"data_base64":"{}","offset":0,"transfer_id":"TID"}},"params":{{}})", payload)),
    };
    auto exchange = [&](const std::string& sock, const std::string& text) {
        auto c = ipc_client::connect_socket(sock);
        EXPECT_TRUE(c);
        if (!c) return std::string();
        EXPECT_TRUE(c->write_all(text + "\n", 60s));
        auto got = c->read_line(60s);
        return got ? *got : "read failed: " + got.error().chain();
    };
    auto staged = [&](const std::string& id) {
        auto e = state_->transfers->entry(id);
        std::ifstream in(e->path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string answers[2], ids[2];
        for (int side = 0; side < 2; ++side) {
            auto begun = state_->transfers->begin_upload("sess", "f.bin", bytes.size());
            ASSERT_TRUE(begun);
            ids[side] = begun->transfer_id;
            auto text = cases[i];
            for (auto at = text.find("TID"); at != std::string::npos; at = text.find("TID")) text.replace(at, 3, ids[side]);
            answers[side] = exchange(side == 0 ? in_place_sock : general_sock, text);
        }
        EXPECT_EQ(answers[0], answers[1]) << "case " << i;
        EXPECT_EQ(staged(ids[0]), staged(ids[1])) << "case " << i;
        if (i == 0) {
            EXPECT_EQ(json::parse(answers[0]), (json{{"id", "c"}, {"result", {{"eof", false}, {"next_offset", 524288}}}}));
            EXPECT_EQ(staged(ids[0]), bytes);
        }
        state_->transfers->release(ids[0]);
        state_->transfers->release(ids[1]);
    }
}

// A call relayed to a browser runs on the link loop while it is the only request being handled,
// answer and all; beside another request it stays on its connection's own loop. The reply
// leaves from whichever loop ran it, also when it must wait for the client to make room, and a
// failure there ends only its connection.
TEST(IpcLinkLoop, ALoneRelayedCallIsAnsweredFromTheLinkLoop) {
    testing::TempHome home;
    std::filesystem::create_directories(home.path() / "run");
    auto sock = (home.path() / "run" / "daemon.sock").string();
    testing::Loop lane(1), link(1);
    auto lane_guard = asio::make_work_guard(lane);
    auto link_guard = asio::make_work_guard(link);
    std::thread::id lane_thread, link_thread;
    std::thread lane_runner([&] {
        lane_thread = std::this_thread::get_id();
        lane.run();
    });
    std::thread link_runner([&] {
        link_thread = std::this_thread::get_id();
        link.run();
    });

    std::mutex mutex;
    std::map<std::string, std::thread::id> ran_on;
    auto release = std::make_shared<AbortInner>();
    ipc::RequestHandler handler = [&](std::string id, protocol::Method method,
                                      json params) -> asio::awaitable<ipc::ResponseBody> {
        {
            std::lock_guard lock(mutex);
            ran_on[id] = std::this_thread::get_id();
        }
        if (params.contains("hold")) co_await abort_cancelled(release);
        if (params.contains("fail")) throw std::runtime_error("handler failed");
        if (params.contains("bytes")) co_return json{{"text", std::string(params["bytes"].get<std::size_t>(), 'x')}};
        co_return json{{"method", std::string(protocol::wire_name(method))}};
    };
    auto shutdown = std::make_shared<AbortInner>();
    asio::local::stream_protocol::acceptor acceptor(lane, asio::local::stream_protocol::endpoint(sock));
    ipc::LinkLoop link_loop{link.get_executor()};
    auto handling = link_loop.handling;
    asio::co_spawn(lane,
                   ipc::serve_unix(std::move(acceptor), handler, std::make_shared<IpcActivityState>(), shutdown,
                                   ipc::MAX_LINE_BYTES, [&] { return ipc::Placement{asio::make_strand(lane), nullptr}; }, {},
                                   link_loop),
                   asio::detached);

    auto connect = [&] {
        auto c = ipc_client::connect_socket(sock);
        EXPECT_TRUE(c);
        return std::move(*c);
    };
    auto send = [](ipc_client::IpcConnection& c, const std::string& id, const std::string& method, json params) {
        EXPECT_TRUE(c.write_all(json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n", 2s));
    };
    auto reply = [](ipc_client::IpcConnection& c) {
        auto line = c.read_line(10s);
        if (!line) return json{{"read_failed", line.error().chain()}};
        if (line->empty()) return json{{"eof", true}};
        return json::parse(*line);
    };
    auto thread_of = [&](const std::string& id) {
        std::lock_guard lock(mutex);
        return ran_on[id];
    };
    // A call is counted out once its reply is written, which its client may read first: the
    // next call is alone only once the count says so.
    auto until_none_handled = [&] {
        for (int i = 0; i < 6000 && handling->load() != 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(handling->load(), 0u);
    };

    auto c = connect();
    send(c, "alone", "tool.click", json::object());
    EXPECT_EQ(reply(c)["result"]["method"], "tool.click");
    EXPECT_EQ(thread_of("alone"), link_thread);
    send(c, "ping", "system.ping", json::object());
    EXPECT_EQ(reply(c)["result"]["method"], "system.ping");
    EXPECT_EQ(thread_of("ping"), lane_thread);

    // A call held on the link loop; the next one is not alone and stays on its connection's loop.
    auto held = connect();
    until_none_handled();
    send(held, "held", "tool.click", json{{"hold", true}});
    for (int i = 0; i < 6000 && thread_of("held") == std::thread::id{}; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(thread_of("held"), link_thread);
    send(c, "beside", "tool.fill", json::object());
    EXPECT_EQ(reply(c)["result"]["method"], "tool.fill");
    EXPECT_EQ(thread_of("beside"), lane_thread);
    release->fire();
    EXPECT_EQ(reply(held)["id"], "held");

    // Eight megabytes the client reads only once they have begun to arrive, when the rest cannot
    // fit in the socket's buffers: the link loop waits for room.
    until_none_handled();
    send(c, "large", "tool.snapshot", json{{"bytes", 8u << 20}});
    auto arrived = [&] {
        int n = 0;
        return ::ioctl(c.native_handle(), FIONREAD, &n) == 0 && n > 0;
    };
    EXPECT_TRUE(testing::eventually(arrived, 30s, 1ms));
    auto large = reply(c);
    EXPECT_EQ(large["result"]["text"].get<std::string>().size(), 8u << 20);
    EXPECT_EQ(thread_of("large"), link_thread);

    // A failure on the link loop ends its connection without a reply; the next lone call is
    // again the link loop's.
    send(c, "fail", "tool.click", json{{"fail", true}});
    EXPECT_EQ(reply(c), (json{{"eof", true}}));
    auto again = connect();
    send(again, "again", "tool.click", json::object());
    EXPECT_EQ(reply(again)["result"]["method"], "tool.click");
    EXPECT_EQ(thread_of("again"), link_thread);

    shutdown->fire();
    lane_guard.reset();
    link_guard.reset();
    lane.stop();
    link.stop();
    lane_runner.join();
    link_runner.join();
    // A connection's coroutine still pending on the lane holds a strand of the link loop.
    lane.shutdown();
    link.shutdown();
}

}  // namespace
}  // namespace tolva::daemon
