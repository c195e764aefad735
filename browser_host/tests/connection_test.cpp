#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_host/config.hpp"
#include "browser_host/connection.hpp"
#include "browser_host/discovery.hpp"
#include "browser_host/tests/fake_host.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

asio::awaitable<std::expected<json, CodedError>> one_request(Bridge b, std::string method, connection::Limits limits,
                                                             Client* keep) {
    auto client = co_await Client::connect(b);
    if (!client) co_return std::unexpected(CodedError{"connect", client.error().message, std::nullopt});
    auto out = co_await connection::request(*client, std::move(method), json::object(), limits);
    *keep = std::move(*client);
    co_return out;
}

TEST(Connection, RepliesBecomeResultsOrCodedErrors) {
    struct Case {
        json reply_tail;
        std::string code, message;
    };
    std::vector<Case> cases = {
        {{{"error", {{"code", 7}}}}, "extension_error", "Quillary extension rejected the connection."},
        {{{"error", nullptr}}, "extension_error", "Quillary extension rejected the connection."},
        {{{"error", {{"code", "not_owner"}, {"message", "This client does not own the browser connection."}}}},
         "not_owner", "This client does not own the browser connection."},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        FakeHost host(ctx, [&](const json& req) {
            json r = {{"version", 1}, {"id", req["id"]}};
            r.update(c.reply_tail);
            return Answer{Answer::Frame, r};
        });
        Client keep;
        auto out = run_co(ctx, one_request(host.bridge(), "browser.renew", {}, &keep));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, c.code);
        EXPECT_EQ(out.error().message, c.message);
    }
    asio::io_context ctx;
    FakeHost host(ctx, [](const json& req) { return Answer{Answer::Frame, ok_reply(req, {{"deviceId", "x"}})}; });
    Client keep;
    EXPECT_EQ(run_co(ctx, one_request(host.bridge(), "browser.connect", {}, &keep)).value(), (json{{"deviceId", "x"}}));
}

TEST(Connection, SilentHostTimesOutThenTheClientIsClosed) {
    asio::io_context ctx;
    FakeHost host(ctx, [](const json&) { return Answer{Answer::Silence}; });
    connection::Limits limits;
    limits.other_request = 200ms;
    Client keep;
    auto out = run_co(ctx, one_request(host.bridge(), "browser.renew", limits, &keep));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "bridge_timeout");
    EXPECT_EQ(out.error().message, "Quillary extension did not respond.");
    auto again = run_co(ctx, connection::request(keep, "browser.renew", json::object(), limits));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "bridge_unavailable");
    EXPECT_EQ(again.error().message, "Cannot communicate with the Quillary extension: Native bridge connection is closed.");
}

TEST(Connection, AvailableKeepsOnlyHostsThatAnswerForTheirRecord) {
    TempHome home;
    asio::io_context ctx;
    asio::thread_pool pool(1);
    const std::string h1 = "5f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c", h2 = "6f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c";
    FakeHost good(ctx, [&](const json& req) {
        return Answer{Answer::Frame, ok_reply(req, {{"hostId", h1}, {"profileId", "Default"}})};
    });
    FakeHost liar(ctx, [&](const json& req) {
        return Answer{Answer::Frame, ok_reply(req, {{"hostId", h2}, {"profileId", "Other"}})};
    });
    auto dir = discovery_dir().value();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir.parent_path(), std::filesystem::perms(0700));
    std::filesystem::permissions(dir, std::filesystem::perms(0700));
    auto put = [&](const std::string& host, std::uint16_t port) {
        Bridge b;
        b.hostId = host;
        b.profileId = "Default";
        b.browserName = "Chrome";
        b.extensionVersion = "1.0";
        b.port = port;
        b.secret = "0b7a2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
        auto path = dir / (host + ".json");
        { std::ofstream(path) << bridge_json(b).dump(); }
        std::filesystem::permissions(path, std::filesystem::perms(0600));
    };
    put(h1, good.port());
    put(h2, liar.port());
    put("7f0c2a4e-1b7d-4c3e-9a8f-0d1e2f3a4b5c", 1);  // stale: nothing listens there
    auto profiles = run_co(ctx, connection::profiles(pool.get_executor()));
    ASSERT_TRUE(profiles) << profiles.error().message;
    EXPECT_EQ(*profiles, json::parse(R"([{"browser_name":"Chrome","browser_version":"1.0","connected":true,
        "instance_id":"Default","profile_id":"Default"}])"));

    std::filesystem::permissions(dir, std::filesystem::perms(0750));
    auto refused = run_co(ctx, connection::profiles(pool.get_executor()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "bridge_unavailable");
    EXPECT_EQ(refused.error().message, "Cannot communicate with the Quillary extension: Bridge directory must be private.");
    auto start = std::chrono::steady_clock::now();
    bool complete = true;
    EXPECT_EQ(run_co(ctx, environment_profiles(pool.get_executor(), 5s, 500ms, {}, &complete)), json::array());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // an error ends the search at once
    EXPECT_FALSE(complete);
    pool.join();
}

TEST(Connection, EmptyDiscoveryRetriesUntilTheDeadline) {
    TempHome home;
    asio::io_context ctx;
    asio::thread_pool pool(1);
    auto start = std::chrono::steady_clock::now();
    bool complete = false;
    EXPECT_EQ(run_co(ctx, environment_profiles(pool.get_executor(), 600ms, 100ms, {}, &complete)), json::array());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(complete);  // nothing failed: there is simply no host

    // An attempt still outstanding at the deadline leaves the search incomplete.
    auto hangs = []() -> asio::awaitable<std::expected<json, CodedError>> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10s);
        co_await t.async_wait(asio::use_awaitable);
        co_return json::array();
    };
    complete = true;
    EXPECT_EQ(run_co(ctx, retry_discovery(200ms, 50ms, hangs, &complete)), json::array());
    EXPECT_FALSE(complete);
    pool.join();
}

asio::awaitable<void> held_until_cancelled(asio::steady_timer* timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A discovery cancelled after it has ended on the pool but before its caller has heard so, and
// whose caller has finished by the time the pool turns to the cancellation. Both loops run here
// by hand, so the order is the same at any machine speed; a cancellation that points into the
// finished caller is read from freed memory (AddressSanitizer reports it). The cancellation
// comes from the caller's own caller here, as it would from the discovery's limit.
TEST(Connection, ADiscoveryCancelledAsItEndsLeavesThePoolNothingOfItsCallerToTouch) {
    using namespace asio::experimental::awaitable_operators;
    TempHome home;
    asio::io_context ctx, pool;
    asio::steady_timer trigger(ctx, asio::steady_timer::time_point::max());
    bool done = false;
    asio::co_spawn(ctx, (environment_profiles(pool.get_executor(), 1h, 0ms) || held_until_cancelled(&trigger)),
                   [&](std::exception_ptr e, std::variant<json, std::monostate>) {
                       if (e) std::rethrow_exception(e);
                       done = true;
                   });
    while (ctx.poll() > 0) {
    }
    // The discovery runs to its end; what hands its result back is still queued on the pool.
    ASSERT_EQ(pool.run_one(), 1u);
    ASSERT_FALSE(done);
    trigger.cancel();
    while (ctx.poll() > 0) {
    }
    // The result reaches the caller, which finishes.
    ctx.restart();
    for (int turns = 0; !done && turns < 100; ++turns) {
        pool.poll_one();
        ctx.restart();
        ctx.poll();
    }
    ASSERT_TRUE(done) << "the caller did not finish";
    // Whatever the cancellation left for the pool runs only now.
    pool.restart();
    pool.poll();
}

TEST(Connection, SelectedIndex) {
    using Ids = std::vector<std::string>;
    EXPECT_EQ(selected_index(Ids{"a", "b"}, std::nullopt).error().code, "browser_selection_required");
    EXPECT_EQ(selected_index(Ids{"a", "b"}, "b").value(), 1u);
    auto none = selected_index(Ids{"a", "b"}, "c");
    EXPECT_EQ(none.error().code, "browser_unavailable");
    EXPECT_EQ(none.error().message.size(), 131u);
    auto twice = selected_index(Ids{"a", "a"}, "a");
    EXPECT_EQ(twice.error().code, "browser_selection_required");
    EXPECT_EQ(twice.error().message.size(), 85u);
    EXPECT_EQ(selected_index(Ids{"a"}, std::nullopt).value(), 0u);
}

TEST(Connection, GrantedBrowser) {
    EXPECT_FALSE(granted_browser(json::parse(R"([{"device_id":"d","browser_id":""},{"device_id":"d","browser_id":"b"}])"), "d"));
    EXPECT_FALSE(granted_browser(json::parse(R"({"device_id":"d","browser_id":"b"})"), "d"));
    EXPECT_EQ(granted_browser(json::parse(R"([{"device_id":"x"},{"device_id":"d","browser_id":"b"}])"), "d"), "b");
}

TEST(Connection, BrowserProbeCode) {
    const std::string ipc = "ensure daemon is running: query existing daemon status: IPC read timed out: 2s";
    EXPECT_EQ(browser_probe_code("timeout", nullptr), "bridge_timeout");
    json d1 = {{"code", nullptr}, {"exit_code", 2}, {"message", ipc}};
    EXPECT_EQ(browser_probe_code("daemon_error", &d1), "bridge_timeout");
    json d2 = {{"code", nullptr}, {"exit_code", 2}, {"message", "IPC write timed out: x"}};
    EXPECT_EQ(browser_probe_code("daemon_error", &d2), "bridge_timeout");
    json d3 = {{"code", nullptr}, {"exit_code", 1}, {"message", ipc}};
    EXPECT_EQ(browser_probe_code("daemon_error", &d3), "daemon_error");
    json d4 = {{"exit_code", 2}, {"message", ipc}};
    EXPECT_EQ(browser_probe_code("daemon_error", &d4), "daemon_error");
    json d5 = {{"code", "no_browser_connected"}};
    EXPECT_EQ(browser_probe_code("daemon_error", &d5), "bridge_disconnected");
    json d6 = {{"code", "timeout"}};
    EXPECT_EQ(browser_probe_code("x", &d6), "bridge_timeout");
}

}  // namespace
}  // namespace bridge::test
