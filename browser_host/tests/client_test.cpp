#include <gtest/gtest.h>

#include "browser_host/client.hpp"
#include "browser_host/tests/fake_host.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

asio::awaitable<std::expected<Client, IoError>> connect(Bridge b, ClientLimits limits) {
    co_return co_await Client::connect(b, limits);
}
asio::awaitable<std::expected<json, IoError>> request(Client* c, std::string method) {
    co_return co_await Client::request(*c, std::move(method), json::object());
}

asio::awaitable<std::expected<json, IoError>> request_with(Client* c, json params) {
    co_return co_await Client::request(*c, "browser.connect", std::move(params));
}

TEST(Client, SendsTheRequestRecordAndKeepsTheConnection) {
    asio::io_context ctx;
    std::vector<json> seen;
    FakeHost host(ctx, [&](const json& req) {
        seen.push_back(req);
        return Answer{Answer::Frame, ok_reply(req, nullptr)};
    });
    auto client = run_co(ctx, connect(host.bridge(), {}));
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
        auto reply = run_co(ctx, request(&*client, "bridge.info"));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_TRUE((*reply)["result"].is_null());  // a null result is a result
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["secret"], "0b7a2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(seen[0]["version"], 1);
    EXPECT_EQ(seen[0]["method"], "bridge.info");
    EXPECT_EQ(seen[0]["params"], json::object());
    EXPECT_EQ(seen[0].size(), 5u);
    EXPECT_EQ(seen[0]["id"].get<std::string>().size(), 36u);
    EXPECT_NE(seen[0]["id"], seen[1]["id"]);
}

TEST(Client, RefusesMalformedRepliesAndThenStaysClosed) {
    struct Case {
        std::function<Answer(const json&)> answer;
        std::string error;
    };
    auto with = [](std::function<void(json&)> edit) {
        return [edit](const json& req) {
            json r = ok_reply(req, json::object());
            edit(r);
            return Answer{Answer::Frame, r};
        };
    };
    const std::string invalid_reply = "Invalid native bridge response.";
    std::vector<Case> cases = {
        {with([](json& r) { r["version"] = 1.0; }), invalid_reply},
        {with([](json& r) { r["version"] = "1"; }), invalid_reply},
        {with([](json& r) { r.erase("version"); }), invalid_reply},
        {with([](json& r) { r["id"] = "other"; }), invalid_reply},
        {with([](json& r) { r["id"] = 7; }), invalid_reply},
        {with([](json& r) { r["error"] = nullptr; }), invalid_reply},
        {with([](json& r) { r.erase("result"); }), invalid_reply},
        {[](const json&) { return Answer{Answer::HangUp}; }, "Native bridge disconnected."},
        {[](const json&) { return Answer{Answer::Raw, {}, std::string("\x05\x00", 2)}; }, "early eof"},
        {[](const json&) { return Answer{Answer::Raw, {}, std::string("\0\0\0\0", 4)}; }, "Frame must be 1\u201365536 bytes."},
        {[](const json&) { return Answer{Answer::Raw, {}, std::string("\x01\0\0\0x", 5)}; }, "Invalid JSON frame."},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        FakeHost host(ctx, c.answer);
        auto client = run_co(ctx, connect(host.bridge(), {}));
        ASSERT_TRUE(client);
        auto reply = run_co(ctx, request(&*client, "bridge.info"));
        ASSERT_FALSE(reply) << c.error;
        EXPECT_EQ(reply.error().message, c.error);
        auto again = run_co(ctx, request(&*client, "bridge.info"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, ErrorKind::not_connected);
        EXPECT_EQ(again.error().message, "Native bridge connection is closed.");
    }
}

TEST(Client, OversizedRequestIsRefusedUnsentAndClosesTheClient) {
    asio::io_context ctx;
    int seen = 0;
    FakeHost host(ctx, [&](const json& req) {
        ++seen;
        return Answer{Answer::Frame, ok_reply(req, nullptr)};
    });
    auto client = run_co(ctx, connect(host.bridge(), {}));
    ASSERT_TRUE(client);
    auto reply = run_co(ctx, request_with(&*client, json{{"pad", std::string(65536, 'x')}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(reply.error().message, "Frame exceeds 65536 bytes.");
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(seen, 0);
}

TEST(Client, RequestTimeLimitClosesTheConnection) {
    asio::io_context ctx;
    FakeHost host(ctx, [](const json&) { return Answer{Answer::Silence}; });
    auto client = run_co(ctx, connect(host.bridge(), ClientLimits{3000ms, 200ms}));
    ASSERT_TRUE(client);
    auto reply = run_co(ctx, request(&*client, "bridge.info"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timed_out);
    EXPECT_FALSE(client->connected());
}

TEST(Client, ConnectRefusedIsTheSystemError) {
    asio::io_context ctx;
    std::uint16_t port;
    {
        FakeHost gone(ctx, [](const json&) { return Answer{Answer::Silence}; });
        port = gone.port();
    }
    Bridge b;
    b.port = port;
    auto client = run_co(ctx, connect(b, {}));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().os_error, ECONNREFUSED);
}

}  // namespace
}  // namespace bridge::test
