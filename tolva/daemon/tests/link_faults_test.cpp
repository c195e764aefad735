// The real daemon and the scripted extension: starts whose browser goes away, stops of starts not
// yet confirmed, the order of the browser list, waits for a browser, idle reaping beside calls
// that bypass the queue, the extension's session events, and connections the listener refuses.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <expected>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/random/random.hpp"
#include "common/testing/tcp_table.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace tolva::daemon {
namespace {

using nlohmann::json;
using testing::LiveDaemon;
using testing::logged_fields;
using testing::LiveExtension;
using namespace std::chrono_literals;

std::string fresh_request_id(std::chrono::milliseconds from_now) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("{}:{}", (now + from_now).count(), common::random::uuid_v4());
}

// The fields of the log lines whose text holds `text`, as written: a field named "message"
// stands beside the line's own message in the same object, and a JSON reader keeps the field.
std::vector<json> logged_lines_with(const std::filesystem::path& home, const std::string& text, std::size_t count,
                                    std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<json> hits;
        for (const auto& e : std::filesystem::directory_iterator(home)) {
            if (!e.path().filename().string().starts_with("daemon.log")) continue;
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(text) != std::string::npos) hits.push_back(json::parse(line)["fields"]);
        }
        if (hits.size() >= count || std::chrono::steady_clock::now() >= until) return hits;
        std::this_thread::sleep_for(50ms);
    }
}

// The daemon's descriptors that are connections it accepted on the port: the sockets that
// /proc/net/tcp lists with that local port in any state but listening. Whatever else the daemon
// opens or closes meanwhile does not count. The same read must show the daemon's listener on the
// port, so that a daemon that has died or stopped listening never reads as one holding nothing.
std::expected<std::size_t, std::string> connections_held(std::uint32_t pid, std::uint16_t port) {
    const auto held = common::testing::socket_inodes_of(static_cast<pid_t>(pid));
    auto sockets = common::testing::tcp_sockets(static_cast<pid_t>(pid));
    if (!sockets) return std::unexpected(sockets.error());
    std::size_t n = 0;
    bool listening = false;
    for (const auto& socket : *sockets) {
        if (socket.local_port != port || !held.contains(socket.inode)) continue;
        if (socket.state == "0A")
            listening = true;
        else
            ++n;
    }
    if (!listening) return std::unexpected(fmt::format("the daemon (pid {}) holds no listener on port {}", pid, port));
    return n;
}

// Waits up to `limit` until the daemon holds `count` connections on the port; a read that shows
// no listening daemon ends the wait at once.
::testing::AssertionResult comes_to_hold(std::uint32_t pid, std::uint16_t port, std::size_t count,
                                         std::chrono::milliseconds limit) {
    std::expected<std::size_t, std::string> held;
    testing::eventually([&] { return !(held = connections_held(pid, port)) || *held == count; }, limit);
    if (!held) return ::testing::AssertionFailure() << "the daemon's connections could not be counted: " << held.error();
    if (*held != count) return ::testing::AssertionFailure() << "the daemon holds " << *held << " connections, not " << count;
    return ::testing::AssertionSuccess();
}

// Whether the daemon has read every byte written on the connection: a local socket counts what
// its peer has not read yet.
bool drained(const testing::OpenCall& call) {
    int unread = -1;
    return call.conn && ::ioctl(call.conn->native_handle(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

class PreparedStartLinks : public LiveDaemon {
protected:
    std::vector<std::string> daemon_args() override { return {"--session-idle", "20s"}; }
    // Prepares a request and starts it; the start waits for the silent extension.
    std::pair<std::string, testing::OpenCall> start_tracked(LiveExtension& ext) {
        ext.silent("tool.session_start");
        auto id = fresh_request_id(60s);
        EXPECT_EQ(call("p", "session.request", {{"request_id", id}, {"action", "prepare"}})["result"]["state"], "prepared");
        return {id, open_call("t", "session.start_tracked", {{"request_id", id}})};
    }
};

TEST_F(PreparedStartLinks, AStopOfAStartTheExtensionHasNotConfirmedIsBusy) {
    LiveExtension ext(port(), "inst-p");
    auto [request, start] = start_tracked(ext);
    auto frame = ext.received("tool.session_start");
    ASSERT_FALSE(frame.is_null());
    std::string session = frame["params"]["session_id"];
    auto stop = call("st", "session.stop", {{"session_id", session}});
    EXPECT_EQ(stop["error"],
              (json{{"code", "timeout"}, {"message", "session already has an unfinished command"}, {"data", {{"reason", "session_busy"}}}}))
        << stop.dump();
    // The reservation counts as a session of its browser meanwhile.
    auto list = call("l", "browser.list", nullptr)["result"]["browsers"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["session_count"], 1);
}

TEST_F(PreparedStartLinks, ABrowserLostDuringAPreparedStartLeavesNothingBehind) {
    std::string session;
    testing::OpenCall start;
    {
        LiveExtension ext(port(), "inst-lost");
        auto started = start_tracked(ext);
        start = std::move(started.second);
        auto frame = ext.received("tool.session_start");
        ASSERT_FALSE(frame.is_null());
        session = frame["params"]["session_id"];
        ext.send({{"cmd", "close"}});
        ext.wait_for([](const json& j) { return j["kind"] == "closed"; });
    }
    auto reply = start.read();
    EXPECT_EQ(reply["error"]["data"]["reason"], "cleanup_failed") << reply.dump();
    // Neither a reservation nor a queue is left for the id: a call on it meets the ended session.
    json call_reply;
    for (int i = 0; i < 100; ++i) {
        call_reply = call("c", "tool.hover", {{"session_id", session}});
        if (call_reply["error"].value("message", "") == "session not registered or already stopped") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(call_reply["error"]["code"], "not_found") << call_reply.dump();
    EXPECT_EQ(call_reply["error"]["message"], "session not registered or already stopped") << call_reply.dump();
    EXPECT_EQ(call_reply["error"]["data"]["reason"], "browser_disconnected") << call_reply.dump();
    auto status = call("s", "system.status", nullptr)["result"];
    EXPECT_EQ(status["sessions"], json::array()) << status.dump();
}

// A device answers a prepared start of its own with an error that names another browser's
// session as the one left to clean up. The victim must not be stopped, forgotten or given a
// fresh queue: the daemon only ever settles the session it reserved or resumed itself.
TEST_F(PreparedStartLinks, AnErrorNamingAnotherBrowsersSessionLeavesThatSessionAlone) {
    LiveExtension victim(port(), "inst-victim");
    LiveExtension device(port(), "inst-device");
    auto started = call("v", "session.start", {{"browser_instance_id", "inst-victim"}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    std::string session = started["result"]["session_id"];
    json forged{{"code", "protocol_error"},
                {"message", "forged"},
                {"data", {{"reason", "cleanup_failed"}, {"session_id", session}, {"resource_id", 7}}}};
    struct Case {
        std::string method;
        json params;
    };
    for (const auto& c : {Case{"tool.session_resume", {{"resume_session_id", "abcd"}, {"browser_instance_id", "inst-device"}}},
                          Case{"tool.session_start", {{"browser_instance_id", "inst-device"}}}}) {
        SCOPED_TRACE(c.method);
        device.fail_with(c.method, forged);
        auto id = fresh_request_id(60s);
        ASSERT_EQ(call("p", "session.request", {{"request_id", id}, {"action", "prepare"}})["result"]["state"], "prepared");
        json params = c.params;
        params["request_id"] = id;
        auto reply = call("t", "session.start_tracked", params, 8000ms);
        ASSERT_TRUE(reply.contains("error")) << reply.dump();
        EXPECT_NE(reply["error"].dump().find("forged"), std::string::npos) << reply.dump();
        // The failed request cleans up after itself; wait until it has.
        json state;
        for (int i = 0; i < 200; ++i) {
            state = call("s", "session.request", {{"request_id", id}, {"action", "status"}})["result"];
            if (state["state"] == "closed") break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(state["state"], "closed") << state.dump();
    }
    EXPECT_TRUE(victim.received("tool.session_stop", 300ms).is_null());
    auto list = call("l", "session.list", nullptr);
    EXPECT_NE(list.dump().find(session), std::string::npos) << list.dump();
    auto hover = call("h", "tool.hover", {{"session_id", session}});
    EXPECT_TRUE(hover.contains("result")) << hover.dump();
}

class BrowserOrder : public LiveDaemon {};

TEST_F(BrowserOrder, TheBrowserListFollowsConnectionTimeNotIds) {
    LiveExtension later_id(port(), "inst-z");
    std::this_thread::sleep_for(20ms);
    LiveExtension earlier_id(port(), "inst-a");
    auto list = call("l", "browser.list", nullptr)["result"]["browsers"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["instance_id"], "inst-z");
    EXPECT_EQ(list[1]["instance_id"], "inst-a");
    EXPECT_LE(list[0]["connected_at_ms"].get<std::uint64_t>(), list[1]["connected_at_ms"].get<std::uint64_t>());
    // The start's error data lists them the same way.
    auto start = call("s", "session.start", json::object());
    EXPECT_EQ(start["error"]["code"], "multiple_browsers_online") << start.dump();
    EXPECT_EQ(start["error"]["data"]["browsers"][0]["instance_id"], "inst-z") << start.dump();
    // A reconnect replaces the registration, and says so.
    LiveExtension again(port(), "inst-z");
    auto replaced = logged_fields(home_.path(), "browser reconnect: replacing previous registration");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]["id"], "inst-z");
    EXPECT_LT(replaced[0]["old_generation"].get<std::uint64_t>(), replaced[0]["new_generation"].get<std::uint64_t>());
    list = call("l2", "browser.list", nullptr)["result"]["browsers"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["instance_id"], "inst-a");
}

TEST_F(BrowserOrder, AWaitBeyondAnyClockStillWaitsForTheBrowser) {
    // 2^64 - 1 milliseconds: the wait is capped, not wrapped into a wait of nothing.
    auto pending = open_call("w", "browser.list", {{"wait_for_browser_ms", 18446744073709551615ull}});
    // The daemon has taken the request before the browser comes: a wait of nothing answers it
    // then, with no browser.
    ASSERT_TRUE(testing::eventually([&] { return drained(pending); })) << "the daemon never read the request";
    LiveExtension ext(port(), "inst-w");
    auto r = pending.read(5000ms);
    ASSERT_EQ(r["result"]["browsers"].size(), 1u) << r.dump();
}

class IdleBesideUnqueuedCalls : public LiveDaemon {
protected:
    std::vector<std::string> daemon_args() override { return {"--session-idle", "2s"}; }
};

TEST_F(IdleBesideUnqueuedCalls, ACallBesideTheQueueKeepsTheSessionFromIdlingOut) {
    LiveExtension ext(port(), "inst-i");
    auto session = start_session();
    // The pause is the behaviour: the session sits idle for most of its two seconds, so that only
    // the call below can keep it. A cooperation wait goes beside the queue; it starts before the
    // session would idle out and ends after that moment.
    std::this_thread::sleep_for(1500ms);
    ext.command({{"cmd", "mode"}, {"method", "tool.cooperate"}, {"mode", "answer"}, {"delay_ms", 1200}, {"result", {{"ok", true}}}});
    auto r = call("c", "tool.cooperate", {{"session_id", session}, {"action", "status"}}, 5000ms);
    EXPECT_EQ(r["result"]["ok"], true) << r.dump();
    auto list = call("l", "session.list", nullptr)["result"]["sessions"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["session_id"], session);
}

class SessionEvents : public LiveDaemon {
protected:
    void SetUp() override {
        ::setenv("TOLVA_LOG", "info,tolva::daemon::ws=debug", 1);
        LiveDaemon::SetUp();
        ::unsetenv("TOLVA_LOG");
    }
};

TEST_F(SessionEvents, TheWindowClosedEventReportsTabsThatCouldNotBeReturned) {
    LiveExtension ext(port(), "inst-e");
    auto session = start_session();
    ext.send({{"cmd", "event"},
              {"event", "session.window_closed"},
              {"payload",
               {{"session_id", session},
                {"return_failures",
                 {{{"tab_id", 5}, {"code", "cdp_failed"}, {"message", "tab gone"}},
                  {{"tab_id", 6}, {"code", "not_found"}, {"message", "closed"}}}}}}});
    auto failures = logged_lines_with(home_.path(), "borrowed tab could not be returned before Agent Window closed", 2);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0]["session"], session);
    EXPECT_EQ(failures[0]["tab_id"], 5);
    EXPECT_EQ(failures[0]["code"], "cdp_failed");
    EXPECT_EQ(failures[0]["message"], "tab gone");
    EXPECT_EQ(failures[1]["tab_id"], 6);
    // A list that does not decode is reported and the session still ends.
    auto second = start_session("s2");
    ext.send({{"cmd", "event"}, {"event", "session.window_closed"}, {"payload", {{"session_id", second}, {"return_failures", "x"}}}});
    auto invalid = logged_fields(home_.path(), "invalid session.window_closed return_failures payload");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0]["session"], second);
    for (int i = 0; i < 100 && !call("l", "session.list", nullptr)["result"]["sessions"].empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(call("l", "session.list", nullptr)["result"]["sessions"], json::array());
}

TEST_F(SessionEvents, ASessionEndedWithANegativeTabIsRefusedAndHeartbeatsNameTheBrowser) {
    LiveExtension ext(port(), "inst-n");
    auto session = start_session();
    ext.send({{"cmd", "event"}, {"event", "session.ended"}, {"payload", {{"session_id", session}, {"reason", "user_moved_tab"}, {"tab_id", -3}}}});
    EXPECT_EQ(logged_fields(home_.path(), "invalid session.ended payload").size(), 1u);
    auto list = call("l", "session.list", nullptr)["result"]["sessions"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    ext.send({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    auto beats = logged_fields(home_.path(), "heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]["id"], "inst-n") << beats[0].dump();
}

class RefusedConnections : public LiveDaemon {};

TEST_F(RefusedConnections, AConnectionThatEndsBeforeItsUpgradeGivesItsDescriptorBackAtOnce) {
    // Each connection is let in (its owner is checked while it waits) and breaks off in the
    // middle of its upgrade request.
    const auto began = std::chrono::steady_clock::now();
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        int fd = testing::connect_loopback(port());
        ASSERT_GE(fd, 0);
        std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
        (void)::write(fd, partial.data(), partial.size());
        clients.push_back(fd);
    }
    ASSERT_TRUE(comes_to_hold(record_.pid, port(), 40, 30s)) << "with the 40 connections in";
    for (int fd : clients) ::close(fd);
    // The upgrade's own limit lets a connection go five seconds after it came in; one given back
    // when its peer goes is gone well before that.
    const auto before_the_limit = began + 4s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(before_the_limit - std::chrono::steady_clock::now());
    ASSERT_GT(left, 0ms) << "the connections took four seconds to come in: too slow to tell a release at once from "
                            "the upgrade's limit";
    ASSERT_TRUE(comes_to_hold(record_.pid, port(), 0, left)) << "after the refused connections ended";
    // And the daemon goes on serving the link: an extension still gets in.
    LiveExtension after(port(), "inst-after");
    auto list = call("l", "browser.list", nullptr)["result"]["browsers"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["instance_id"], "inst-after");
}

TEST_F(RefusedConnections, AnOriginWithAControlByteIsShownEmpty) {
    int fd = testing::connect_loopback(port());
    ASSERT_GE(fd, 0);
    std::string request =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nOrigin: chrome-extension://ab\x01" "cd\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    char buf[256];
    (void)::read(fd, buf, sizeof buf);
    ::close(fd);
    auto refused = logged_fields(home_.path(), "rejecting WS upgrade with disallowed origin");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["origin"], "") << refused[0].dump();
}

}  // namespace
}  // namespace tolva::daemon
