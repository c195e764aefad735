// The host's request loop in-process, with shortened time limits, on real pipes and loopback
// sockets: leases, pending calls, authentication deadline and hello time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "browser_host/discovery.hpp"
#include "browser_host/host/host.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class HostLoop : public ::testing::Test {
protected:
    TempHome home;
    int ext_in[2]{-1, -1};   // the host reads [0]; the extension writes [1]
    int ext_out[2]{-1, -1};  // the host writes [1]; the extension reads [0]
    std::thread thread;
    std::expected<void, IoError> result;
    Bridge record;

    void start(host::HostLimits limits, bool send_hello = true) {
        ASSERT_EQ(::pipe2(ext_in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(ext_out, O_CLOEXEC), 0);
        thread = std::thread([this, limits] { result = host::serve(trusted(), ext_in[0], ext_out[1], limits); });
        if (!send_hello) return;
        write_frame_fd(ext_in[1], hello());
        ASSERT_TRUE(read_frame_fd(ext_out[0]));
        record = discover().value().at(0);
    }
    void finish() {
        if (ext_in[1] >= 0) ::close(ext_in[1]);
        ext_in[1] = -1;
        if (thread.joinable()) thread.join();
    }
    void TearDown() override {
        finish();
        for (int fd : {ext_in[0], ext_out[0], ext_out[1]})
            if (fd >= 0) ::close(fd);
    }
    int desktop() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(record.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    json req(const std::string& id, const std::string& method, json params) {
        return {{"version", 1}, {"id", id}, {"secret", record.secret}, {"method", method}, {"params", params}};
    }
    json ids(const std::string& owner = "o-1") {
        return {{"ownerId", owner}, {"accountId", "acc"}, {"profileId", "Default"}};
    }
    json connect_params(const std::string& owner = "o-1") {
        json p = ids(owner);
        p["ttlMs"] = 90000;
        p["pairingUrl"] = "ws://127.0.0.1:52800/extension#t";
        return p;
    }
    // Desktop request, the forwarded copy as the extension sees it.
    json forwarded_after(int fd, const json& request) {
        write_frame_fd(fd, request);
        auto fwd = read_frame_fd(ext_out[0]);
        EXPECT_TRUE(fwd);
        return fwd.value_or(json());
    }
    void answer(const json& fwd, json result = json::object()) {
        write_frame_fd(ext_in[1], {{"version", 1}, {"id", fwd["id"]}, {"result", result}});
    }
};

TEST_F(HostLoop, LeaseBelongsToOneConnection) {
    start({});
    int a = desktop(), b = desktop();
    answer(forwarded_after(a, req("c1", "browser.connect", connect_params())));
    EXPECT_EQ(read_frame_fd(a).value()["result"], json::object());

    // Same ids from another connection: held by another client; owner-only methods: not_owner.
    write_frame_fd(b, req("c2", "browser.connect", connect_params()));
    EXPECT_EQ(read_frame_fd(b).value()["error"]["code"], "browser_busy");
    write_frame_fd(b, req("s1", "browser.suspend", ids()));
    EXPECT_EQ(read_frame_fd(b).value()["error"]["code"], "not_owner");
    json bad_ttl = ids();
    bad_ttl["ttlMs"] = 60000;
    write_frame_fd(a, req("r1", "browser.renew", bad_ttl));
    auto refused = read_frame_fd(a).value();
    EXPECT_EQ(refused["error"]["message"], "Lease must be 90000 milliseconds.");
    json bad_connect = connect_params();
    bad_connect["pairingUrl"] = "ws://localhost:1/extension#t";
    write_frame_fd(b, req("c3", "browser.connect", bad_connect));
    EXPECT_EQ(read_frame_fd(b).value()["error"]["message"], "Invalid connection scope, pairing URL or lease.");

    // One forwarded request per connection; bridge.info is still answered meanwhile.
    json renew = ids();
    renew["ttlMs"] = 90000;
    auto fwd = forwarded_after(a, req("r2", "browser.renew", renew));
    write_frame_fd(a, req("r3", "browser.renew", renew));
    auto busy = read_frame_fd(a).value();
    EXPECT_EQ(busy["id"], "r3");
    EXPECT_EQ(busy["error"]["code"], "busy");
    write_frame_fd(a, req("i1", "bridge.info", json::object()));
    EXPECT_EQ(read_frame_fd(a).value()["result"]["hostId"], record.hostId);
    answer(fwd);
    EXPECT_EQ(read_frame_fd(a).value()["id"], "r2");

    // A successful suspend frees the lease for the other client.
    answer(forwarded_after(a, req("s2", "browser.suspend", ids())));
    EXPECT_EQ(read_frame_fd(a).value()["id"], "s2");
    answer(forwarded_after(b, req("c4", "browser.connect", connect_params("o-2"))));
    EXPECT_EQ(read_frame_fd(b).value()["id"], "c4");
    ::close(a);
    // The owner's connection going away ends its lease: the extension is told to suspend.
    ::close(b);
    auto release = read_frame_fd(ext_out[0]).value();
    EXPECT_EQ(release["method"], "browser.suspend");
    EXPECT_EQ(release["params"], ids("o-2"));
    finish();
    EXPECT_TRUE(result);
}

TEST_F(HostLoop, TimeLimits) {
    host::HostLimits limits;
    limits.extension_answer = 300ms;
    limits.lease = 800ms;
    limits.authenticate = 300ms;
    start(limits);
    int a = desktop();
    auto fwd = forwarded_after(a, req("c1", "browser.connect", connect_params()));
    answer(fwd);
    EXPECT_EQ(read_frame_fd(a).value()["id"], "c1");

    // No answer in time: the client hears extension_timeout and the owner is suspended; a late
    // answer is dropped.
    json renew = ids();
    renew["ttlMs"] = 90000;
    auto late = forwarded_after(a, req("r1", "browser.renew", renew));
    auto timeout = read_frame_fd(a, 30s).value();
    EXPECT_EQ(timeout["error"]["code"], "extension_timeout");
    EXPECT_EQ(timeout["id"], "r1");
    EXPECT_EQ(read_frame_fd(ext_out[0], 30s).value()["method"], "browser.suspend");
    answer(late);

    // A lease that is never renewed expires. The host reads the extension's answers in order, so
    // a relayed late answer would reach `a` before c2's.
    answer(forwarded_after(a, req("c2", "browser.connect", connect_params())));
    EXPECT_EQ(read_frame_fd(a).value()["id"], "c2");
    auto start = std::chrono::steady_clock::now();
    auto expired = read_frame_fd(ext_out[0], 30s).value();
    EXPECT_EQ(expired["method"], "browser.suspend");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

    // A connection that does not authenticate in time is closed without a reply.
    int idle = desktop();
    EXPECT_TRUE(wait_eof(idle, 30s));
    ::close(idle);
    ::close(a);
    finish();
    EXPECT_TRUE(result);
}

TEST_F(HostLoop, UnauthenticatedRequestsAreNeverRelayed) {
    start({});
    int a = desktop();
    answer(forwarded_after(a, req("c1", "browser.connect", connect_params())));
    read_frame_fd(a);
    // A bad request on the owner's connection closes it and ends the lease.
    json bad = req(std::string(129, 'x'), "browser.suspend", ids());
    write_frame_fd(a, bad);
    auto refused = read_frame_fd(a).value();
    EXPECT_EQ(refused["error"]["code"], "unauthorized");
    EXPECT_EQ(refused["id"], std::string(129, 'x'));
    EXPECT_TRUE(wait_eof(a, 30s));
    EXPECT_EQ(read_frame_fd(ext_out[0]).value()["method"], "browser.suspend");
    int b = desktop();
    json no_id = req("x", "browser.connect", connect_params());
    no_id.erase("id");
    no_id["secret"] = "wrong";
    write_frame_fd(b, no_id);
    EXPECT_TRUE(read_frame_fd(b).value()["id"].is_null());
    // The refusal was answered, so the host is done with it: the next request the extension
    // sees is one that a later, authenticated connection makes.
    int c = desktop();
    auto next = forwarded_after(c, req("c2", "browser.connect", connect_params("o-3")));
    EXPECT_EQ(next["method"], "browser.connect");
    EXPECT_EQ(next["params"]["ownerId"], "o-3");
    ::close(a);
    ::close(b);
    ::close(c);
}

TEST_F(HostLoop, OnlyWellFormedAnswersToPendingCallsAreRelayed) {
    host::HostLimits limits;
    limits.extension_answer = 400ms;
    start(limits);
    int a = desktop();
    auto fwd = forwarded_after(a, req("c1", "browser.connect", connect_params()));
    // Answers that name no pending call, or carry both or neither of result and error, are dropped.
    for (json bad : {json{{"version", 1}, {"id", fwd["id"]}, {"result", 1}, {"error", 2}},
                     json{{"version", 1}, {"id", fwd["id"]}},
                     json{{"version", 1.0}, {"id", fwd["id"]}, {"result", 1}},
                     json{{"version", 1}, {"id", "other"}, {"result", 1}},
                     json{{"version", 1}, {"id", 7}, {"result", 1}}, json(nullptr)})
        write_frame_fd(ext_in[1], bad);
    auto timeout = read_frame_fd(a, 30s).value();
    EXPECT_EQ(timeout, (json{{"version", 1}, {"id", "c1"},
                             {"error", {{"code", "extension_timeout"}, {"message", "The browser extension did not respond."}}}}));
    EXPECT_EQ(read_frame_fd(ext_out[0]).value()["method"], "browser.suspend");

    // A good answer reaches the client whole: extra members kept, only the id replaced.
    auto fwd2 = forwarded_after(a, req("c2", "browser.connect", connect_params()));
    write_frame_fd(ext_in[1], {{"version", 1}, {"id", fwd2["id"]}, {"result", {{"deviceId", "d"}}}, {"extra", {1, 2}}});
    EXPECT_EQ(read_frame_fd(a).value(),
              (json{{"version", 1}, {"id", "c2"}, {"result", {{"deviceId", "d"}}}, {"extra", {1, 2}}}));
    ::close(a);
}

TEST_F(HostLoop, OwnerLeavingWhileItsConnectIsPending) {
    start({});
    int a = desktop();
    auto fwd = forwarded_after(a, req("c1", "browser.connect", connect_params()));
    ::close(a);
    auto release = read_frame_fd(ext_out[0]).value();
    EXPECT_EQ(release["method"], "browser.suspend");
    EXPECT_EQ(release["params"], ids());
    answer(fwd);  // late: matches nothing any more
    int b = desktop();
    auto fwd2 = forwarded_after(b, req("c2", "browser.connect", connect_params("o-2")));
    EXPECT_EQ(fwd2["params"]["ownerId"], "o-2");
    answer(fwd2);
    EXPECT_EQ(read_frame_fd(b).value()["id"], "c2");
    ::close(b);
}

TEST_F(HostLoop, AuthenticationDeadlineOnlyBindsTheFirstRequest) {
    host::HostLimits limits;
    limits.authenticate = 500ms;
    start(limits);
    int a = desktop();
    write_frame_fd(a, req("i1", "bridge.info", json::object()));
    EXPECT_EQ(read_frame_fd(a).value()["id"], "i1");
    // A connection accepted after `a` that never authenticates: its close, no earlier than the
    // limit, shows that `a`'s own deadline has passed as well.
    const auto connecting = std::chrono::steady_clock::now();
    int idle = desktop();
    EXPECT_TRUE(wait_eof(idle, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - connecting, limits.authenticate);
    ::close(idle);
    write_frame_fd(a, req("i2", "bridge.info", json::object()));
    auto second = read_frame_fd(a, 30s);
    ASSERT_TRUE(second) << "the authenticated connection was closed at the deadline";
    EXPECT_EQ((*second)["id"], "i2");
    ::close(a);
}

TEST_F(HostLoop, AtMostSixteenConnections) {
    start({});
    std::vector<int> open;
    for (int i = 0; i < 16; ++i) {
        open.push_back(desktop());
        write_frame_fd(open.back(), req("i" + std::to_string(i), "bridge.info", json::object()));
        ASSERT_TRUE(read_frame_fd(open.back()));
    }
    int extra = desktop();
    EXPECT_TRUE(wait_eof(extra, 30s));
    ::close(extra);
    ::close(open.front());
    open.erase(open.begin());
    // A freed slot is usable again once the host has seen the close; until then a new connection
    // is closed at once, which ends its read.
    bool served = false;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < give_up) {
        int again = desktop();
        write_frame_fd(again, req("j", "bridge.info", json::object()));
        served = read_frame_fd(again, 30s).has_value();
        ::close(again);
    }
    EXPECT_TRUE(served);
    for (int fd : open) ::close(fd);
}

TEST_F(HostLoop, ExtensionThatStopsReadingEndsTheHost) {
    host::HostLimits limits;
    limits.native_write = 300ms;
    start(limits);
    ::fcntl(ext_out[1], F_SETPIPE_SZ, 4096);
    int a = desktop();
    json params = connect_params();
    params["padding"] = std::string(60000, 'p');
    write_frame_fd(a, req("c1", "browser.connect", params));
    thread.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "timed out");
    EXPECT_TRUE(discover().value().empty());
    ::close(a);
}

TEST_F(HostLoop, HelloTimeLimit) {
    host::HostLimits limits;
    limits.hello = 200ms;
    start(limits, false);
    thread.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "timed out");
    EXPECT_TRUE(discover().value().empty());
}

}  // namespace
}  // namespace bridge::test
