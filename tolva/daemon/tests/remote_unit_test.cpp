// The gateway's pure pieces: the public URL and configuration checks, the authorization store
// against real files, the rate limit, and whom a full gateway lets go, with loopback sockets.

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/random/random.hpp"
#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/remote/authorization_store.hpp"
#include "tolva/daemon/remote/config.hpp"
#include "tolva/daemon/remote/rate_limit.hpp"
#include "tolva/daemon/remote/server.hpp"
#include "tolva/daemon/remote/tcp_progress.hpp"
#include "tolva/daemon/remote/waiting.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon::remote {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::string check(const ServerConfig& c) {
    auto r = validate(c);
    return r ? "ok" : r.error();
}

ServerConfig base(std::string url = "ws://127.0.0.1:52800/extension") {
    ServerConfig c;
    c.public_url = std::move(url);
    return c;
}

TEST(RemoteConfig, EndpointParsingAndNormalisation) {
    struct Case {
        const char* in;
        const char* out;  // serialization, or the error
    };
    const Case cases[] = {
        {"WS://LocalHost:52800", "ws://localhost:52800/"},
        {"wss://Example.ORG:443/x/../y/./z", "wss://example.org/y/z"},
        {"ws://127.1:80/", "ws://127.0.0.1/"},
        {"ws://0x7f.1/a b", "ws://127.0.0.1/a%20b"},
        {"ws://[0:0:0:0:0:0:0:1]:9/p", "ws://[::1]:9/p"},
        {"wss://example.org\\a\\b", "wss://example.org/a/b"},
        {"ws://192.168.1.20:52800/extension", "public URL requires WSS (WS is allowed only on loopback)"},
        {"https://192.0.2.10/", "public URL requires WSS (WS is allowed only on loopback)"},
        {"wss://user@192.0.2.10/x", "public URL must not contain credentials, query parameters or fragments"},
        {"wss://:pw@192.0.2.10/x", "public URL must not contain credentials, query parameters or fragments"},
        {"wss://192.0.2.10/x?", "public URL must not contain credentials, query parameters or fragments"},
        {"wss://192.0.2.10/x#", "public URL must not contain credentials, query parameters or fragments"},
        {"/relative", "relative URL without a base"},
        {"wss://:443/x", "empty host"},
        {"wss:///x", "wss://x/"},
        {"wss://h:99999/", "invalid port number"},
        {"wss://256.1.1.1/", "invalid IPv4 address"},
    };
    for (const auto& c : cases) {
        auto r = validate_endpoint(c.in);
        EXPECT_EQ(r ? r->serialize() : r.error(), c.out) << c.in;
    }
    EXPECT_EQ(validate_endpoint("ws://127.0.0.1/x")->port_or_default(), 80);
    EXPECT_EQ(validate_endpoint("wss://h:443/x")->port_or_default(), 443);
    EXPECT_EQ(authorize_path_for("/"), "/authorize");
    EXPECT_EQ(authorize_path_for("/extension"), "/extension/authorize");
    EXPECT_EQ(authorize_path_for("/extension/"), "/extension/authorize");
}

TEST(RemoteConfig, ValidationOrder) {
    EXPECT_EQ(check(base()), "ok");
    auto tls = base();
    tls.tls_cert = "/c";
    tls.tls_key = "/k";
    EXPECT_EQ(check(tls), "TLS requires a wss:// public URL");
    auto any = base("wss://192.0.2.10/x");
    any.listen = "0.0.0.0";
    EXPECT_EQ(check(any), "a non-loopback listener requires TLS; bind to loopback behind a TLS reverse proxy");
    any.listen = "127.0.0.2";
    EXPECT_EQ(check(any), "ok");
    any.listen = "0.0.0.0";
    any.tls_cert = "/c";
    EXPECT_EQ(check(any), "provide both --tls-cert and --tls-key");
    auto local = base("ws://localhost:52800/x");
    local.allow_local_file_transfers = true;
    const char* transfers = "local file transfers require a loopback listener and numeric loopback public URL";
    EXPECT_EQ(check(local), transfers);
    local.public_url = "ws://[::1]:52800/x";
    EXPECT_EQ(check(local), "ok");
    local.listen = "::ffff:127.0.0.1";
    EXPECT_EQ(check(local), transfers);
    for (auto [n, ok] : {std::pair{0ull, false}, {1ull, true}, {1000ull, true}, {1001ull, false}}) {
        auto c = base();
        c.max_connections = n;
        EXPECT_EQ(check(c), ok ? "ok" : "--max-connections must be between 1 and 1000");
    }
    for (auto [n, ok] : {std::pair{0u, false}, {60000u, true}, {60001u, false}}) {
        auto c = base();
        c.authorize_rate_limit = n;
        EXPECT_EQ(check(c), ok ? "ok" : "--authorize-rate-limit must be between 1 and 60000");
    }
    auto c = base();
    c.pairing_ttl = 1500ms;
    EXPECT_EQ(check(c), "authorization lifetimes must use whole seconds");
    c.max_connections = 0;
    EXPECT_EQ(check(c), "--max-connections must be between 1 and 1000");
    c = base();
    c.pairing_ttl = 3601s;
    EXPECT_EQ(check(c), "pairing lifetime must be between 1 second and 1 hour");
    c = base();
    c.renew_after = c.device_ttl;
    EXPECT_EQ(check(c), "renewal must occur before device expiry");
    c.renew_after = 0s;
    EXPECT_EQ(check(c), "renewal must occur before device expiry");
    c = base();
    c.device_ttl = 31622400s;
    EXPECT_EQ(check(c), "ok");
    c.device_ttl = 31622401s;
    EXPECT_EQ(check(c), "device lifetime must not exceed 366 days");
}

class Store : public ::testing::Test {
protected:
    testing::TempHome home;
    std::int64_t now = 1'700'000'000;
    AuthorizationStore store{home.root() / "remote-authorization.json"};
    void SetUp() override {
        store.clock = [this] { return now; };
    }
    std::string file() {
        std::ifstream in(store.path());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::string& text) {
        std::ofstream(store.path()) << text;
    }
    static std::string token(char fill = 'a', std::size_t n = 43) { return std::string(n, fill); }
    std::string paired(const std::string& next, const std::string& label = "") {
        auto link = store.pair();
        EXPECT_TRUE(link) << link.error().message;
        auto pairing = link->substr(link->find('#') + 1);
        auto g = store.exchange(pairing, {"pair", next, label});
        EXPECT_TRUE(g) << g.error().message;
        return g->device_id;
    }
};

TEST_F(Store, UnconfiguredFileAndExactForm) {
    EXPECT_EQ(store.pair().error().message, "start `tolva daemon start --mode server` before generating a pairing link");
    ASSERT_TRUE(store.revoke_all());
    EXPECT_EQ(file(), R"({"version":0,"public_url":"","pairing_ttl":0,"device_ttl":0,"renew_after":0,"pairings":{},"devices":{}})");
    EXPECT_EQ(testing::mode_of(store.path()), 0600u);
    EXPECT_EQ(testing::mode_of(store.lock_path()), 0600u);
    write(R"([1,"ws://127.0.0.1/",300,600,60,{},{"d":["0000000a","h",null,"L",-5,-6]}] )");
    auto s = read_state(store.path());
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->devices.at("d").expires_at, -5);
    write(R"({"version":2,"public_url":"","pairing_ttl":0,"device_ttl":0,"renew_after":0,"pairings":{},"devices":{}})");
    EXPECT_EQ(read_state(store.path()).error().message, "unsupported authorization store version");
    write(R"({"version":1,"public_url":"","pairing_ttl":0,"device_ttl":0,"renew_after":0,"pairings":{}})");
    auto missing = read_state(store.path());
    EXPECT_EQ(missing.error().message, "invalid authorization store");
    EXPECT_NE(missing.error().chain().find("devices"), std::string::npos);
    write(R"({"version":1,"public_url":"","pairing_ttl":-1,"device_ttl":0,"renew_after":0,"pairings":{},"devices":{}})");
    EXPECT_EQ(read_state(store.path()).error().message, "invalid authorization store");
    EXPECT_EQ(store.is_authorized("d"), false);
    write(R"({"version":1,"public_url":"","pairing_ttl":0,"device_ttl":0,"renew_after":0,"pairings":{},"devices":{},"newer":1})");
    ASSERT_TRUE(store.revoke("x"));
    EXPECT_EQ(file().find("newer"), std::string::npos);
}

TEST_F(Store, PairExchangeRenewAuthenticate) {
    ASSERT_TRUE(store.configure(base("ws://127.0.0.1:52800/extension")));
    auto link = store.pair();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->starts_with("ws://127.0.0.1:52800/extension#"));
    auto pairing = link->substr(link->find('#') + 1);
    EXPECT_EQ(pairing.size(), 43u);
    EXPECT_EQ(file().find(pairing), std::string::npos);
    EXPECT_EQ(store.exchange(pairing, {"pair", pairing, ""}).error().message, "replacement credential must be new");
    EXPECT_EQ(store.exchange(pairing, {"pair", token('a', 42), ""}).error().message, "invalid authorization");
    EXPECT_EQ(store.exchange(token('a', 31), {"pair", token(), ""}).error().message, "invalid authorization");
    EXPECT_EQ(store.exchange(pairing, {"Pair", token(), ""}).error().message, "invalid authorization action");
    std::string label(150, 'x');
    label.insert(3, "\x01\x7f\xc2\x85");
    auto g = store.exchange(pairing, {"pair", token(), label});
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->service_name, "Ferrule");
    EXPECT_EQ(g->expires_at, timestamp_text(now + 7776000));
    EXPECT_EQ(store.exchange(pairing, {"pair", token('b'), ""}).error().message, "invalid authorization");
    auto rows = store.devices();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).label, std::string(100, 'x'));
    EXPECT_EQ(rows->at(0).browser_id.size(), 8u);
    EXPECT_EQ(rows->at(0).device_id.size(), 32u);
    auto who = store.authenticate(token());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->device_id, g->device_id);
    now += 10;
    auto renewed = store.exchange(token(), {"renew", token('c'), "ignored"});
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(store.authenticate(token()));
    EXPECT_TRUE(store.authenticate(token('c')));
    EXPECT_TRUE(store.exchange(token(), {"renew", token('c'), ""}));
    EXPECT_FALSE(store.exchange(token(), {"renew", token('d'), ""}));
    now = 1'700'000'010 + 7776000;
    EXPECT_EQ(store.is_authorized(g->device_id), false);
    EXPECT_FALSE(store.authenticate(token('c')));
    EXPECT_EQ(timestamp_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(timestamp_text(951782400), "2000-02-29T00:00:00Z");
}

TEST_F(Store, LimitsUrlChangeRevokeAndBusy) {
    auto config = base("ws://127.0.0.1:52800/extension");
    config.pairing_ttl = 60s;
    ASSERT_TRUE(store.configure(config));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.pair());
    EXPECT_EQ(store.pair().error().message, "too many outstanding pairing links");
    now += 60;
    ASSERT_TRUE(store.pair());
    EXPECT_EQ(read_state(store.path())->pairings.size(), 1u);
    EXPECT_EQ(store.configure(base("ws://127.0.0.1:52801/x")).error().message,
              "revoke existing grants before changing --public-url");
    now += 3600;
    EXPECT_FALSE(store.configure(base("ws://127.0.0.1:52801/x")));
    ASSERT_TRUE(store.revoke_all());
    ASSERT_TRUE(store.configure(base("ws://127.0.0.1:52801/x")));
    auto id = paired(token());
    EXPECT_EQ(store.revoke("nope"), false);
    EXPECT_EQ(store.revoke(id), true);
    EXPECT_FALSE(store.authenticate(token()));
    // Another holder of the lock past the wait: busy, recognisable by kind.
    int fd = ::open(store.lock_path().c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    store.lock_wait = 100ms;
    auto busy = store.pair();
    EXPECT_TRUE(busy.error().is(ErrorKind::StoreBusy));
    EXPECT_EQ(busy.error().message, "authorization store is busy");
    // Let go while a change waits for it: the change goes through. The lock is let go once the
    // change has met it held and pauses before its next try, however late that comes.
    store.lock_wait = 60s;
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> finished{false};
    std::optional<decltype(store.pair())> paired;
    std::thread change([&] {
        waiter = ::gettid();
        paired = store.pair();
        finished = true;
    });
    auto pausing = [&] {
        pid_t tid = waiter.load();
        if (tid == 0) return false;
        std::ifstream in(fmt::format("/proc/self/task/{}/syscall", tid));
        long number = -1;
        in >> number;
        return number == SYS_clock_nanosleep;
    };
    EXPECT_TRUE(testing::eventually([&] { return finished.load() || pausing(); })) << "the change never met the lock";
    ::close(fd);
    change.join();
    ASSERT_TRUE(paired);
    EXPECT_TRUE(*paired) << paired->error().message;
}

TEST_F(Store, DeviceLimitCountsExpiredGrants) {
    ASSERT_TRUE(store.configure(base()));
    State s = *read_state(store.path());
    for (int i = 0; i < 1000; ++i) s.devices[fmt::format("{:032x}", i)] = Device{fmt::format("{:08x}", i), "h", {}, "", 1, 1};
    std::ofstream(store.path()) << write_state(s);
    auto link = store.pair();
    auto pairing = link->substr(link->find('#') + 1);
    EXPECT_EQ(store.exchange(pairing, {"pair", token(), ""}).error().message, "device limit reached; revoke unused grants");
}

TEST(RemoteRequests, AuthorizationBodyAndHeaders) {
    EXPECT_TRUE(parse_authorization_request(R"({"action":"pair","next_token":"x"})"));
    EXPECT_EQ(parse_authorization_request(R"({"action":"pair","next_token":"x"})")->label, "");
    for (auto bad : {R"({"action":"pair","next_token":"x","label":null})", R"({"action":"pair"})",
                     R"({"action":"pair","next_token":"x","x":1})", R"({"action":"pair","action":"pair","next_token":"x"})",
                     R"({"action":"pair","next_token":"x"} x)", R"(["pair","x"])"})
        EXPECT_FALSE(parse_authorization_request(bad)) << bad;
    std::vector<std::pair<std::string, std::string>> h{{"Origin", "a"}, {"x", "b\x01"}, {"y", "1"}, {"Y", "2"}};
    EXPECT_EQ(one_header(h, "origin"), "a");
    EXPECT_FALSE(one_header(h, "x"));
    EXPECT_FALSE(one_header(h, "y"));
    auto reply = json_response(429, R"({"error":"rate_limited"})", 60);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 Too Many Requests\r\ncontent-type: application/json\r\ncache-control: "
                                  "no-store\r\nconnection: close\r\nretry-after: 60\r\ncontent-length: 24\r\ndate: "));
    EXPECT_TRUE(reply.ends_with(" GMT\r\n\r\n{\"error\":\"rate_limited\"}"));
}

TEST(RemoteRateLimit, WindowsOverflowAndCeiling) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = boost::asio::ip::make_address("192.0.2.1");
    auto b = boost::asio::ip::make_address("192.0.2.2");
    AuthorizationRateLimit limit(60, t0);
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(limit.allow(a, t0 + 1s));
    EXPECT_FALSE(limit.allow(a, t0 + 2s));
    EXPECT_FALSE(limit.allow(a, t0 + 1s + 59900ms));
    EXPECT_TRUE(limit.allow(a, t0 + 61s));
    AuthorizationRateLimit one(1, t0);
    EXPECT_TRUE(one.allow(a, t0));
    EXPECT_TRUE(one.allow(b, t0));
    EXPECT_FALSE(one.allow(b, t0 + 1s));
    AuthorizationRateLimit table(100, t0);
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(table.allow(boost::asio::ip::address_v4(0x0A000000u + i), t0));
    // Untracked peers share one overflow window once the table is full.
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(table.allow(boost::asio::ip::address_v4(0xC6336400u + i), t0));
    EXPECT_FALSE(table.allow(boost::asio::ip::make_address("203.0.113.9"), t0));
    EXPECT_TRUE(table.allow(boost::asio::ip::address_v4(0x0A000000u), t0));
    EXPECT_EQ(table.tracked(), 1024u);
    AuthorizationRateLimit ceiling(60, t0);
    int allowed = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) allowed += ceiling.allow(boost::asio::ip::address_v4(0x0B000000u + i / 60), t0);
    EXPECT_EQ(allowed, 960);
}

TEST(RemoteHandshakes, EachCallerSpendsItsOwnBudgetAndGetsItBackOverTime) {
    auto t0 = std::chrono::steady_clock::now();
    HandshakeBudget budget(64, 128);
    int taken = 0;
    for (int i = 0; i < 200; ++i) taken += budget.take("local user 65534", t0);
    EXPECT_EQ(taken, 128);
    EXPECT_TRUE(budget.spent("local user 65534", t0));
    // Another caller, and one never seen, still have all of theirs.
    EXPECT_FALSE(budget.spent("local user 0", t0));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(budget.take("local user 0", t0)) << i;
    // 64 a second: one more every 1/64 s, never more than the burst.
    EXPECT_FALSE(budget.take("local user 65534", t0 + 10ms));
    EXPECT_TRUE(budget.take("local user 65534", t0 + 16ms));
    EXPECT_FALSE(budget.take("local user 65534", t0 + 16ms));
    taken = 0;
    for (int i = 0; i < 200; ++i) taken += budget.take("local user 65534", t0 + 1h);
    EXPECT_EQ(taken, 128);
    // A clock that reads earlier than the last use refills nothing and takes nothing back.
    EXPECT_FALSE(budget.take("local user 65534", t0));
    EXPECT_TRUE(budget.take("local user 0", t0 + 1h));
}

TEST(RemoteHandshakes, CallersThatStoppedAreForgottenSoTheTableStaysSmall) {
    auto t0 = std::chrono::steady_clock::now();
    HandshakeBudget budget(64, 128);
    // 200,000 callers, 10,000 new ones a second, one handshake each: a bucket one handshake short
    // is whole again after 1/64 s, and only those not yet whole (some 160 at a time) need keeping.
    for (std::uint32_t i = 0; i < 200000; ++i)
        ASSERT_TRUE(budget.take(fmt::format("198.{}.{}.{}", 18 + (i >> 16), i >> 8 & 0xFF, i & 0xFF),
                                t0 + std::chrono::microseconds(i * 100)));
    EXPECT_LE(budget.tracked(), 1000u);
}

// Places for these cases: `capacity` in all, `share` a caller, no waiting room beyond `waiting`
// (per caller and in all), and contenders that overstay at once or never.
std::shared_ptr<Places> places_of(std::size_t capacity, std::size_t share, bool overstay_at_once = false,
                                  std::size_t waiting = 4) {
    return std::make_shared<Places>(
        Places::Rules{capacity, share, waiting, waiting, overstay_at_once ? std::chrono::milliseconds(0) : std::chrono::hours(1)});
}

// A waiter's turn, given up when the case ends with it.
struct Waiting {
    std::shared_ptr<Places> places;
    std::shared_ptr<Places::Waiter> waiter;
    ~Waiting() {
        if (waiter) places->withdraw(*waiter);
    }
    Places::SharedPlace look() { return places->look(*waiter).place; }
};

Waiting wait_for(const std::shared_ptr<Places>& places, const std::string& caller) {
    auto admission = places->admit(caller);
    EXPECT_FALSE(admission.place) << caller;
    EXPECT_TRUE(admission.waiter) << caller;
    return Waiting{places, std::move(admission.waiter)};
}

TEST(RemoteAccept, EachCallerHoldsAtMostItsShareOfPlaces) {
    auto places = places_of(8, 2);
    auto a1 = places->admit("192.0.2.1").place;
    auto a2 = places->admit("192.0.2.1").place;
    EXPECT_TRUE(a1 && a2);
    // At its share with none of its connections overstaying: the newcomer waits its turn.
    auto third = wait_for(places, "192.0.2.1");
    EXPECT_FALSE(third.look());
    // Another caller is not touched by the first one's share.
    auto b = places->admit("local user 1000").place;
    EXPECT_TRUE(b);
    EXPECT_EQ(places->held("192.0.2.1"), 2u);
    EXPECT_EQ(places->held(), 3u);
    // A place comes back when its last holder lets go, also when it was shared, and goes to the
    // caller's waiting newcomer rather than to the next to come.
    auto shared_a1 = a1;
    a1.reset();
    EXPECT_FALSE(third.look());
    shared_a1.reset();
    auto again = third.look();
    EXPECT_TRUE(again);
    EXPECT_EQ(places->waiting(), 0u);
    EXPECT_EQ(places->held("192.0.2.1"), 2u);
    again.reset();
    a2.reset();
    b.reset();
    EXPECT_EQ(places->held("192.0.2.1"), 0u);
    EXPECT_EQ(places->held("local user 1000"), 0u);
    EXPECT_EQ(places->held(), 0u);
}

// One IPv6 host holds a whole /64 and may take any address in it: it is one caller.
TEST(RemoteAccept, AnIPv6CallerIsKeyedByItsSlash64) {
    auto key = [](const char* text) { return caller_address_key(boost::asio::ip::make_address(text)); };
    EXPECT_EQ(key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(key("2001:db8:1:2::9"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    // IPv4, also in its mapped form, by the whole address.
    EXPECT_EQ(key("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(key("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
    // Every host on a link has an address in fe80::/64.
    EXPECT_NE(key("fe80::1"), key("fe80::2"));
    // So a caller with many addresses of its /64 holds no more than its share.
    auto places = places_of(8, 2);
    auto a = places->admit(key("2001:db8:1:2::a")).place;
    auto b = places->admit(key("2001:db8:1:2::b")).place;
    EXPECT_TRUE(a && b);
    auto c = wait_for(places, key("2001:db8:1:2::c"));
    EXPECT_TRUE(places->admit(key("2001:db8:1:3::c")).place);
}

// A connected loopback pair; the server side is what the places see.
struct LoopbackPair {
    boost::asio::ip::tcp::acceptor listener;
    boost::asio::ip::tcp::socket client, server;
    explicit LoopbackPair(boost::asio::io_context& io)
        : listener(io, {boost::asio::ip::address_v4::loopback(), 0}), client(io), server(io) {
        client.connect(listener.local_endpoint());
        listener.accept(server);
    }
};

// A connection the places are tested with: a loopback pair whose client has sent `bytes` of
// what would be its TLS handshake; the server side is the contender.
struct PlacesConnection {
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::socket server;
    Places::SharedPlace place;
    std::unique_ptr<Places::Ticket> ticket;  // goes before its socket
};

struct PlacesHolding {
    const char* caller;
    std::size_t bytes;
};

enum class Outcome : std::uint8_t { Placed, Waits, Refused };

struct PlacesCase {
    const char* name;
    std::size_t capacity;
    std::vector<PlacesHolding> held;
    bool overstayed;  // whether the contenders held have had their stage longer than an ordinary client
    const char* newcomer;
    Outcome outcome;  // at its admission
    int displaced;    // index into `held`; -1 for none
};

// The contenders `c.held` take their places (share `share`), then the newcomer comes: what it
// gets, and whose connection is let go for it.
void run_places_case(const PlacesCase& c, std::size_t share) {
    using boost::asio::ip::tcp;
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto places = places_of(c.capacity, share, c.overstayed);
    std::vector<std::unique_ptr<PlacesConnection>> held;
    for (const auto& h : c.held) {
        auto conn = std::make_unique<PlacesConnection>(PlacesConnection{tcp::socket(io), tcp::socket(io), {}, {}});
        conn->client.connect(listener.local_endpoint());
        listener.accept(conn->server);
        conn->place = places->admit(h.caller).place;
        ASSERT_TRUE(conn->place);
        conn->ticket = places->enter(conn->place, io.get_executor(), &conn->server, true);
        if (h.bytes) boost::asio::write(conn->client, boost::asio::buffer(std::string(h.bytes, '\x16')));
        while (tcp_bytes_received(conn->server.native_handle()).value_or(0) < h.bytes) std::this_thread::yield();
        held.push_back(std::move(conn));
    }
    std::map<std::string, std::size_t> before;
    for (const auto& h : c.held) before[h.caller] = places->held(h.caller);
    auto admission = places->admit(c.newcomer);
    Waiting waiting{places, admission.waiter};
    EXPECT_EQ(admission.place ? Outcome::Placed : admission.waiter ? Outcome::Waits : Outcome::Refused, c.outcome);
    Places::SharedPlace newcomer = admission.place;
    if (waiting.waiter) {
        // Nothing but an overstayed contender of its own caller, to one that has shown its
        // first bytes.
        EXPECT_FALSE(waiting.look());
        places->ready(*waiting.waiter);
        newcomer = waiting.look();
        EXPECT_EQ(static_cast<bool>(newcomer), c.displaced >= 0);
    }
    io.poll();
    for (std::size_t i = 0; i < held.size(); ++i) {
        bool displaced = static_cast<int>(i) == c.displaced;
        EXPECT_EQ(held[i]->server.is_open(), !displaced) << "connection " << i;
        EXPECT_EQ(held[i]->ticket->leave(), displaced) << "connection " << i;
    }
    auto expected = before;
    if (c.displaced >= 0) --expected[c.held[static_cast<std::size_t>(c.displaced)].caller];
    if (newcomer) ++expected[c.newcomer];
    for (const auto& [caller, count] : expected) EXPECT_EQ(places->held(caller), count) << caller;
    EXPECT_EQ(places->held(), c.held.size() + (newcomer && c.displaced < 0 ? 1 : 0));
}

// Share 3. Whom a newcomer displaces is decided by the places callers hold, which bytes cannot
// buy; bytes only order connections of the callers so chosen. A newcomer never displaces a
// connection of its own caller that makes ordinary progress: it waits, and once it has shown its
// first bytes it takes the place of its caller's contender that overstayed.
TEST(RemoteAccept, ANewcomerDisplacesByPlacesHeldThenProgress) {
    using boost::asio::ip::tcp;
    // A bursts (the most bytes), B is silent, D is a device midway through its handshake.
    std::vector<PlacesHolding> flooded = {{"A", 16000}, {"A", 16000}, {"A", 12000}, {"B", 0}, {"B", 0}, {"D", 500}};
    std::vector<PlacesHolding> two_at_the_top = {{"A", 16000}, {"A", 16000}, {"A", 16000},
                                                 {"B", 16000}, {"B", 3000},  {"B", 16000}};
    std::vector<PlacesCase> cases = {
        {"another caller takes from the one holding the most, its bytes notwithstanding", 6, flooded, false, "C",
         Outcome::Placed, 2},
        {"a device holding one takes from the one holding the most", 6, flooded, false, "D", Outcome::Placed, 2},
        {"a caller holding two waits: the one holding three would be left with fewer", 6, flooded, false, "B",
         Outcome::Waits, -1},
        {"a caller holding two takes from its own that overstayed, not from the one holding three", 6, flooded, true,
         "B", Outcome::Waits, 3},
        {"a caller at its share waits rather than take from its own in ordinary progress", 6, flooded, false, "A",
         Outcome::Waits, -1},
        {"a caller at its share takes from its own that overstayed, never from another", 6, flooded, true, "A",
         Outcome::Waits, 2},
        {"with free places, a caller at its share waits all the same", 8, flooded, false, "A", Outcome::Waits, -1},
        {"with free places, a caller at its share takes from its own that overstayed", 8, flooded, true, "A",
         Outcome::Waits, 2},
        {"with free places, another caller takes one of them", 8, flooded, true, "C", Outcome::Placed, -1},
        {"of two callers holding the most, the least progress goes", 6, two_at_the_top, false, "C", Outcome::Placed, 4},
    };
    for (const auto& c : cases) run_places_case(c, 3);
}

// The wider prefixes callers are counted by too.
TEST(RemoteAccept, CallersAreCountedByTheirWiderPrefixes) {
    struct Case {
        const char* caller;
        std::array<const char*, 2> prefixes;
    };
    const Case cases[] = {
        {"2001:db8:1:2ff::/64", {"2001:db8:1::/48", "2001:db8:1:200::/56"}},
        {"2001:db8:1:3::/64", {"2001:db8:1::/48", "2001:db8:1::/56"}},
        {"198.51.100.7", {"198.51.100.0/24", "198.51.100.0/24"}},
        // A link-local address, a local user and anything else: prefixes of their own.
        {"fe80::1", {"fe80::1", "fe80::1"}},
        {"local user 1000", {"local user 1000", "local user 1000"}},
        {"A", {"A", "A"}},
        {"198.51.100.7/64", {"198.51.100.7/64", "198.51.100.7/64"}},
    };
    for (const auto& c : cases) {
        auto got = caller_prefixes(c.caller);
        EXPECT_EQ(got[0], c.prefixes[0]) << c.caller;
        EXPECT_EQ(got[1], c.prefixes[1]) << c.caller;
    }
    auto key = [](const char* text) { return caller_address_key(boost::asio::ip::make_address(text)); };
    EXPECT_EQ(caller_prefixes(key("2001:db8:1:2ff:1:2:3:4"))[1], "2001:db8:1:200::/56");
    EXPECT_EQ(caller_prefixes(key("::ffff:198.51.100.9"))[0], "198.51.100.0/24");
}

// Share 3. When the gateway is full, many callers of one prefix holding a place or none each
// give way to a newcomer of another prefix, as one caller holding them all would, while callers
// of one prefix are held against one another as before.
TEST(RemoteAccept, APrefixHoldingTheMostGivesAPlaceToANewcomerOfAnother) {
    // One customer's /56: six of its /64s hold a place each, silent (no bytes).
    std::vector<PlacesHolding> one_56 = {{"2001:db8:1:ff01::/64", 0}, {"2001:db8:1:ff02::/64", 0},
                                         {"2001:db8:1:ff03::/64", 0}, {"2001:db8:1:ff04::/64", 0},
                                         {"2001:db8:1:ff05::/64", 0}, {"2001:db8:1:ff06::/64", 0}};
    // One /24: six addresses of one connection each, the first two a little further along.
    std::vector<PlacesHolding> one_24 = {{"198.51.100.1", 900}, {"198.51.100.2", 900}, {"198.51.100.3", 0},
                                         {"198.51.100.4", 0},   {"198.51.100.5", 0},   {"198.51.100.6", 0}};
    // Within a /24, one address holds three and a device one.
    std::vector<PlacesHolding> mixed_24 = {{"198.51.100.1", 0}, {"198.51.100.1", 0}, {"198.51.100.1", 0},
                                           {"198.51.100.9", 0}, {"203.0.113.1", 0},  {"203.0.113.2", 0}};
    // A /24 of four callers holding one each beside a caller elsewhere holding two.
    std::vector<PlacesHolding> crowded_24 = {{"198.51.100.1", 0}, {"198.51.100.2", 0}, {"198.51.100.3", 0},
                                             {"198.51.100.4", 0}, {"203.0.113.1", 0},  {"203.0.113.1", 0}};
    std::vector<PlacesCase> cases = {
        {"a device of another /48 takes a place from a /56 of six callers", 6, one_56, false, "2001:db8:2:1::/64",
         Outcome::Placed, 0},
        {"so does one of another /56 of the same /48", 6, one_56, false, "2001:db8:1:1::/64", Outcome::Placed, 0},
        {"so does an IPv4 device", 6, one_56, false, "192.0.2.7", Outcome::Placed, 0},
        {"one of the same /56 waits: its /64s hold one each", 6, one_56, false, "2001:db8:1:ff07::/64", Outcome::Waits,
         -1},
        {"a device of another /24 takes the place of least progress of a /24 of six callers", 6, one_24, false,
         "203.0.113.7", Outcome::Placed, 2},
        {"one of the same /24 waits", 6, one_24, false, "198.51.100.7", Outcome::Waits, -1},
        {"within the /24 chosen, the address holding the most gives the place, not the device beside it", 6, mixed_24,
         false, "192.0.2.7", Outcome::Placed, 0},
        {"a newcomer whose own /24 holds the most waits rather than take from a caller holding two", 6, crowded_24,
         false, "198.51.100.5", Outcome::Waits, -1},
        {"a newcomer of a third /24 takes from the /24 holding four", 6, crowded_24, false, "192.0.2.7",
         Outcome::Placed, 0},
    };
    for (const auto& c : cases) run_places_case(c, 3);
}

// Waiting newcomers get the places that come free in the order they came, those that have shown
// their first bytes first, and of several callers the one holding the fewest first.
TEST(RemoteAccept, WaitingNewcomersAreServedInTurn) {
    auto places = places_of(4, 3);
    auto a1 = places->admit("A").place;
    auto a2 = places->admit("A").place;
    auto a3 = places->admit("A").place;
    auto b1 = places->admit("B").place;
    ASSERT_TRUE(a1 && a2 && a3 && b1);
    // Full, with A at its share: every newcomer waits.
    auto silent = wait_for(places, "A");
    auto first = wait_for(places, "A");
    auto second = wait_for(places, "A");
    auto of_b = wait_for(places, "B");
    places->ready(*first.waiter);
    places->ready(*second.waiter);
    places->ready(*of_b.waiter);
    EXPECT_EQ(places->waiting(), 4u);
    // A place of A's comes free: B, holding fewer, has it, though A's newcomers came first.
    a1.reset();
    EXPECT_FALSE(first.look());
    auto b2 = of_b.look();
    EXPECT_TRUE(b2);
    EXPECT_EQ(places->held("B"), 2u);
    // B's places go to A's newcomers, the ones that showed their first bytes first.
    b1.reset();
    EXPECT_FALSE(silent.look());
    EXPECT_FALSE(second.look());
    auto got_first = first.look();
    EXPECT_TRUE(got_first);
    // A is at its share again: a free place waits for one of A's to go.
    b2.reset();
    EXPECT_FALSE(second.look());
    EXPECT_EQ(places->held(), 3u);
    a2.reset();
    EXPECT_FALSE(silent.look());
    EXPECT_TRUE(second.look());
    a3.reset();
    EXPECT_TRUE(silent.look());
    EXPECT_EQ(places->waiting(), 0u);
}

// The waiting room is bounded per caller and in all; when it is full, a newcomer of a caller with
// fewer waiting takes the turn of the caller with the most, and a place handed to a waiter that
// gives up goes on to the next.
TEST(RemoteAccept, TheWaitingRoomIsBoundedAndSharedOut) {
    auto places = std::make_shared<Places>(Places::Rules{2, 1, 2, 3, std::chrono::hours(1)});
    auto a = places->admit("A").place;
    auto b = places->admit("B").place;
    ASSERT_TRUE(a && b);
    auto a_first = wait_for(places, "A");
    auto a_second = wait_for(places, "A");
    places->ready(*a_first.waiter);
    places->ready(*a_second.waiter);
    // A's waiting room is full of newcomers that have shown their first bytes.
    auto refused = places->admit("A");
    EXPECT_FALSE(refused.place || refused.waiter);
    EXPECT_EQ(refused.refusal, Places::Event::Share);
    auto c = wait_for(places, "C");
    EXPECT_EQ(places->waiting(), 3u);
    // Every waiting room together is full: D takes a turn of A's, which has two more, the newest
    // (one that has shown nothing would go first).
    auto d = places->admit("D");
    EXPECT_TRUE(d.waiter && d.let_go_waiting);
    Waiting d_turn{places, d.waiter};
    auto dropped = places->look(*a_second.waiter);
    EXPECT_FALSE(dropped.place || dropped.wake);
    EXPECT_TRUE(places->look(*a_first.waiter).wake);
    // With one each, E takes none.
    refused = places->admit("E");
    EXPECT_FALSE(refused.place || refused.waiter || refused.let_go_waiting);
    EXPECT_EQ(refused.refusal, Places::Event::Waiting);
    // A's place comes free: its waiter has it, gives up, and it passes to the next, C's, which
    // came before D's.
    a.reset();
    EXPECT_EQ(places->held("A"), 1u);
    places->withdraw(*a_first.waiter);
    EXPECT_EQ(places->held("A"), 0u);
    EXPECT_FALSE(d_turn.look());
    auto got = c.look();
    EXPECT_TRUE(got);
    EXPECT_EQ(places->waiting(), 1u);
    // A caller's waiting room full of its own: the first that has shown nothing gives its turn
    // to a newcomer, one that has shown its first bytes never does.
    auto own = std::make_shared<Places>(Places::Rules{1, 1, 2, 8, std::chrono::hours(1)});
    auto its_place = own->admit("A").place;
    auto early = wait_for(own, "A");
    auto fresh = wait_for(own, "A");
    own->ready(*fresh.waiter);
    auto newcomer = own->admit("A");
    EXPECT_TRUE(newcomer.waiter && newcomer.let_go_waiting);
    Waiting newcomer_turn{own, newcomer.waiter};
    EXPECT_FALSE(own->look(*early.waiter).wake);
    EXPECT_TRUE(own->look(*fresh.waiter).wake);
    // Shown already as it comes, the next is one that never gives its turn up.
    auto shown = own->admit("A", true);
    EXPECT_TRUE(shown.waiter && shown.let_go_waiting);
    Waiting shown_turn{own, shown.waiter};
    EXPECT_FALSE(own->look(*newcomer.waiter).wake);
    auto refused_too = own->admit("A");
    EXPECT_FALSE(refused_too.waiter || refused_too.let_go_waiting);
    EXPECT_EQ(refused_too.refusal, Places::Event::Share);
    // A full gateway's caller below its share, when none holds two more than it, waits too.
    auto small = std::make_shared<Places>(Places::Rules{1, 1, 2, 3, std::chrono::hours(1)});
    auto held = small->admit("A").place;
    auto waits = small->admit("C");
    EXPECT_TRUE(waits.waiter);
    small->withdraw(*waits.waiter);
}

// When every waiting room together is full, the waiting of one prefix's many callers, one turn
// each, give way to a newcomer of another prefix; a place that comes free goes first to the
// prefix holding the fewest.
TEST(RemoteAccept, TheWaitingRoomIsSharedOutByPrefixToo) {
    auto places = std::make_shared<Places>(Places::Rules{2, 1, 2, 4, std::chrono::hours(1)});
    auto x = places->admit("203.0.113.1").place;
    auto y = places->admit("198.51.100.200").place;
    ASSERT_TRUE(x && y);
    std::vector<std::unique_ptr<Waiting>> of_one_24;
    for (int i = 1; i <= 4; ++i) {
        auto admission = places->admit(fmt::format("198.51.100.{}", i));
        ASSERT_TRUE(admission.waiter) << i;
        of_one_24.push_back(std::unique_ptr<Waiting>(new Waiting{places, std::move(admission.waiter)}));
    }
    EXPECT_EQ(places->waiting(), 4u);
    // Another of the same /24 finds none with more than its own, as one caller would.
    auto refused = places->admit("198.51.100.5");
    EXPECT_FALSE(refused.place || refused.waiter || refused.let_go_waiting);
    EXPECT_EQ(refused.refusal, Places::Event::Waiting);
    // A device of another /24 takes the newest turn of the /24 with four waiting.
    auto device = places->admit("192.0.2.7");
    ASSERT_TRUE(device.waiter && device.let_go_waiting);
    EXPECT_EQ(device.let_go_caller, "198.51.100.4");
    EXPECT_EQ(device.let_go_prefix, "198.51.100.0/24");
    Waiting device_turn{places, device.waiter};
    EXPECT_FALSE(places->look(*of_one_24[3]->waiter).wake);
    // The /24 holding one place waits behind the device, whose /24 holds none, though it came
    // first.
    x.reset();
    EXPECT_FALSE(of_one_24[0]->look());
    auto device_place = device_turn.look();
    EXPECT_TRUE(device_place);
    // Then the /24's own, first come first.
    y.reset();
    EXPECT_FALSE(of_one_24[1]->look());
    EXPECT_TRUE(of_one_24[0]->look());
}

// Of callers holding equally few places, one whose waiter has shown its first bytes has a place
// that comes free before one whose waiters, though they came first, have shown nothing: many
// callers' silent connections wait behind a device, as one caller's do.
TEST(RemoteAccept, APlaceThatComesFreeGoesToAShownWaiterBeforeSilentOnesOfOthers) {
    auto places = places_of(1, 1);
    auto held = places->admit("203.0.113.1").place;
    ASSERT_TRUE(held);
    auto silent = wait_for(places, "198.51.100.1");
    auto device = wait_for(places, "192.0.2.7");
    places->ready(*device.waiter);
    held.reset();
    EXPECT_FALSE(silent.look());
    EXPECT_TRUE(device.look());
}

// A full gateway's contender that has overstayed an ordinary client's time gives its place to a
// waiter that has shown its first bytes of a prefix holding fewer, also of another caller; one
// that makes ordinary progress never does, nor does one whose prefix holds no more than the
// waiter's.
TEST(RemoteAccept, AFullGatewaysContenderThatOverstayedGivesItsPlaceToAShownWaiterOfAPrefixHoldingFewer) {
    boost::asio::io_context io;
    LoopbackPair slow(io), fresh(io);
    auto places = std::make_shared<Places>(Places::Rules{2, 2, 4, 4, std::chrono::milliseconds(100)});
    auto slow_place = places->admit("198.51.100.1").place;
    auto slow_ticket = places->enter(slow_place, io.get_executor(), &slow.server, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto fresh_place = places->admit("203.0.113.1").place;
    auto fresh_ticket = places->enter(fresh_place, io.get_executor(), &fresh.server, true);
    auto device = wait_for(places, "192.0.2.7");
    // Silent, it takes nothing.
    EXPECT_FALSE(device.look());
    places->ready(*device.waiter);
    auto look = places->look(*device.waiter);
    ASSERT_TRUE(look.place && look.let_go);
    EXPECT_EQ(look.let_go_caller, "198.51.100.1");
    EXPECT_EQ(look.let_go_prefix, "198.51.100.0/24");
    io.poll();
    EXPECT_FALSE(slow.server.is_open());
    EXPECT_TRUE(slow_ticket->leave());
    EXPECT_TRUE(fresh.server.is_open());
    EXPECT_EQ(places->held("192.0.2.7"), 1u);
    // Another of the device's /24, which now holds as many as the other's: the other's contender,
    // overstayed too, keeps its place.
    auto next = wait_for(places, "192.0.2.8");
    places->ready(*next.waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    look = places->look(*next.waiter);
    EXPECT_FALSE(look.place);
    EXPECT_LE(look.until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    io.poll();
    EXPECT_TRUE(fresh.server.is_open());
    EXPECT_FALSE(fresh_ticket->leave());
}

// A full gateway's contender that overstayed and that a waiter may not take (its prefix, and its
// caller, hold no more than the waiter's) keeps its place, and is no reason for the waiter to look
// again: were its deadline, past, the next look's time, the waiter's wait would look again at once,
// and again, for as long as it waits, and a flood whose callers hold a place each would keep the
// daemon's loop busy with its own waiters.
TEST(RemoteAccept, AContenderAWaiterMayNotTakeIsNoReasonToLookAgainAtOnce) {
    constexpr auto STAGE = std::chrono::milliseconds(50);
    struct Case {
        const char* name;
        const char* other;  // the caller of the contender that overstays
    };
    const Case cases[] = {
        {"of another /24 holding as many", "198.51.100.1"},
        {"of the waiter's own /24, its caller holding as many", "203.0.113.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        LoopbackPair other(io), own(io);
        auto places = std::make_shared<Places>(Places::Rules{2, 2, 4, 4, STAGE});
        auto other_place = places->admit(c.other).place;
        auto other_ticket = places->enter(other_place, io.get_executor(), &other.server, true);
        auto entered = std::chrono::steady_clock::now();
        // The waiter's caller holds the other place, its contender waiting for a handshake thread,
        // so that none of its own overstays.
        auto own_place = places->admit("203.0.113.1").place;
        ASSERT_TRUE(other_place && own_place);
        auto own_ticket = places->enter(own_place, io.get_executor(), &own.server, true);
        ASSERT_TRUE(own_ticket->serve(io.get_executor()));
        auto waiter = wait_for(places, "203.0.113.1");
        places->ready(*waiter.waiter);
        // Until the other's contender has overstayed.
        while (std::chrono::steady_clock::now() < entered + STAGE) std::this_thread::sleep_until(entered + STAGE);
        for (int i = 0; i < 3; ++i) {
            auto before = std::chrono::steady_clock::now();
            auto look = places->look(*waiter.waiter);
            ASSERT_FALSE(look.place);
            ASSERT_TRUE(look.wake);
            EXPECT_GT(look.until, before)
                << "look " << i << " has the waiter look again at once, at a time "
                << std::chrono::duration_cast<std::chrono::milliseconds>(before - look.until).count()
                << " ms before it";
        }
        io.poll();
        EXPECT_TRUE(other.server.is_open());
        EXPECT_FALSE(other_ticket->leave());
        EXPECT_EQ(places->held(c.other), 1u);
    }
}

// A waiter whose caller holds its whole share may take no place of another caller's, and has
// nothing to look again for. When a place of its caller's comes free and goes to a waiter of
// another caller (whose prefix holds as few and who came first), the gateway is full again and
// the waiter's caller below its share: it may now take the place of another caller's contender
// that overstayed, and is woken to look, not left to wait out its time.
TEST(RemoteAccept, AWaiterWhoseCallerFallsBelowItsShareIsWokenToTakeAnOverstayedContendersPlace) {
    boost::asio::io_context io;
    LoopbackPair slow(io);
    auto places = std::make_shared<Places>(Places::Rules{2, 1, 4, 4, std::chrono::milliseconds(50)});
    auto slow_place = places->admit("198.51.100.1").place;
    auto slow_ticket = places->enter(slow_place, io.get_executor(), &slow.server, true);
    auto entered = std::chrono::steady_clock::now();
    auto own_place = places->admit("203.0.113.1").place;
    ASSERT_TRUE(slow_place && own_place);
    auto first = wait_for(places, "192.0.2.7");
    places->ready(*first.waiter);
    auto waiter = wait_for(places, "203.0.113.1");
    places->ready(*waiter.waiter);
    while (std::chrono::steady_clock::now() < entered + std::chrono::milliseconds(50))
        std::this_thread::sleep_until(entered + std::chrono::milliseconds(50));
    // At its share, it waits with nothing to look at.
    auto look = places->look(*waiter.waiter);
    ASSERT_FALSE(look.place);
    ASSERT_TRUE(look.wake);
    EXPECT_EQ(look.until, std::chrono::steady_clock::time_point::max());
    own_place.reset();
    auto first_place = first.look();
    EXPECT_TRUE(first_place) << "the place did not go to the waiter that came first";
    EXPECT_TRUE(look.wake->cancelled.load()) << "not woken when its caller fell below its share";
    look = places->look(*waiter.waiter);
    ASSERT_TRUE(look.place);
    EXPECT_TRUE(look.let_go);
    EXPECT_EQ(look.let_go_caller, "198.51.100.1");
    io.poll();
    EXPECT_FALSE(slow.server.is_open());
    EXPECT_TRUE(slow_ticket->leave());
}

// The same when its caller's contender is let go: for a newcomer of a caller holding fewer, or for
// a waiter of one that may take an overstayed contender's place. Its caller falls below its share
// with the gateway full again, and its waiter, which had nothing to look again for, is woken.
TEST(RemoteAccept, AWaiterWhoseCallersContenderIsLetGoBelowItsShareIsWokenToTakeAnOverstayedContendersPlace) {
    struct Case {
        const char* name;
        bool by_newcomer;  // let go at a newcomer's admission, or at another caller's waiter's look
    };
    const Case cases[] = {
        {"let go for a newcomer", true},
        {"let go for a waiter of another caller", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        LoopbackPair own(io), first(io), second(io);
        // Every contender overstays at once.
        auto places = std::make_shared<Places>(Places::Rules{4, 2, 4, 4, std::chrono::milliseconds(0)});
        // The waiter's caller at its share, one of its places past its request; another /24 holding
        // as many, in two callers.
        auto own_place = places->admit("203.0.113.1").place;
        auto finished = places->admit("203.0.113.1").place;
        auto first_place = places->admit("198.51.100.1").place;
        auto second_place = places->admit("198.51.100.2").place;
        ASSERT_TRUE(own_place && finished && first_place && second_place);
        // Both wait: the gateway is full, and no contender is there yet to give its place.
        auto other = wait_for(places, "192.0.2.7");
        auto waiter = wait_for(places, "203.0.113.1");
        auto own_ticket = places->enter(own_place, io.get_executor(), &own.server, true);
        auto first_ticket = places->enter(first_place, io.get_executor(), &first.server, true);
        auto second_ticket = places->enter(second_place, io.get_executor(), &second.server, true);
        // It looked before its first bytes came, and has nothing to look again for.
        auto look = places->look(*waiter.waiter);
        ASSERT_FALSE(look.place);
        ASSERT_TRUE(look.wake);
        EXPECT_EQ(look.until, std::chrono::steady_clock::time_point::max());
        places->ready(*waiter.waiter);
        places->ready(*other.waiter);
        Places::SharedPlace newcomer;
        std::string let_go;
        if (c.by_newcomer) {
            auto admission = places->admit("192.0.2.8");
            newcomer = admission.place;
            ASSERT_TRUE(admission.let_go);
            let_go = admission.let_go_caller;
        } else {
            auto taken = places->look(*other.waiter);
            newcomer = taken.place;
            ASSERT_TRUE(taken.let_go);
            let_go = taken.let_go_caller;
        }
        ASSERT_TRUE(newcomer);
        EXPECT_EQ(let_go, "203.0.113.1");
        EXPECT_TRUE(look.wake->cancelled.load()) << "not woken when its caller fell below its share";
        look = places->look(*waiter.waiter);
        ASSERT_TRUE(look.place);
        EXPECT_TRUE(look.let_go);
        EXPECT_EQ(look.let_go_prefix, "198.51.100.0/24");
        io.poll();
        EXPECT_FALSE(own.server.is_open());
        EXPECT_NE(first.server.is_open(), second.server.is_open());
        EXPECT_EQ(places->held("203.0.113.1"), 2u);
        EXPECT_EQ(places->held(), 4u);
    }
}

// A waiter whose caller's contenders all wait for a handshake thread has none that may overstay
// to look again at; it is woken when the stage of one of them begins, and when a new one comes.
TEST(RemoteAccept, AWaiterIsWokenWhenAStageOfItsCallersContendersBegins) {
    boost::asio::io_context io;
    LoopbackPair first(io), second(io);
    auto places = std::make_shared<Places>(Places::Rules{8, 2, 4, 4, std::chrono::milliseconds(200)});
    auto place = places->admit("A").place;
    auto ticket = places->enter(place, io.get_executor(), &first.server, true);
    ASSERT_TRUE(ticket->serve(io.get_executor()));
    auto other_place = places->admit("A").place;
    auto waiter = wait_for(places, "A");
    places->ready(*waiter.waiter);
    auto look = places->look(*waiter.waiter);
    ASSERT_TRUE(look.wake);
    EXPECT_EQ(look.until, std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(look.wake->cancelled.load());
    ASSERT_TRUE(ticket->next_stage(io.get_executor()));
    EXPECT_TRUE(look.wake->cancelled.load()) << "not woken when the stage began";
    look = places->look(*waiter.waiter);
    EXPECT_LE(look.until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    // A contender that enters wakes it too.
    ASSERT_TRUE(ticket->serve(io.get_executor()));
    look = places->look(*waiter.waiter);
    EXPECT_EQ(look.until, std::chrono::steady_clock::time_point::max());
    auto other = places->enter(other_place, io.get_executor(), &second.server, true);
    EXPECT_TRUE(look.wake->cancelled.load()) << "not woken when a contender came";
}

// Each warning counts the events since the last line of its kind.
TEST(RemoteAccept, AWarningCountsWhatCameSinceTheLast) {
    auto places = places_of(1, 1);
    EXPECT_EQ(places->warning_due(Places::Event::Full), 1u);
    EXPECT_FALSE(places->warning_due(Places::Event::Full));
    EXPECT_FALSE(places->warning_due(Places::Event::Full));
    EXPECT_EQ(places->warning_due(Places::Event::Share), 1u);
    HandshakeBudget budget(64, 128);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(budget.refusal_warning_due(t0), 1u);
    EXPECT_FALSE(budget.refusal_warning_due(t0 + 1s));
    EXPECT_FALSE(budget.refusal_warning_due(t0 + 2s));
    EXPECT_EQ(budget.refusal_warning_due(t0 + 61s), 3u);
}

// A waiter that has shown its first bytes learns when its caller's contenders may next have
// overstayed, and the first of them to come takes the place of the one that did.
TEST(RemoteAccept, AWaiterLooksAgainWhenAContenderOfItsCallerMayHaveOverstayed) {
    boost::asio::io_context io;
    LoopbackPair pair(io);
    auto& server = pair.server;
    auto places = std::make_shared<Places>(Places::Rules{8, 1, 4, 4, std::chrono::milliseconds(200)});
    auto place = places->admit("A").place;
    auto entered = std::chrono::steady_clock::now();
    auto ticket = places->enter(place, io.get_executor(), &server, true);
    auto first_come = wait_for(places, "A");
    auto second_come = wait_for(places, "A");
    places->ready(*second_come.waiter);
    // Not yet shown its bytes, the first has nothing to wait for but a place handed to it.
    EXPECT_EQ(places->look(*first_come.waiter).until, std::chrono::steady_clock::time_point::max());
    auto look = places->look(*second_come.waiter);
    EXPECT_FALSE(look.place);
    EXPECT_GE(look.until, entered + std::chrono::milliseconds(200));
    EXPECT_LE(look.until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    // Waiting for the gateway (its hello in, its handshake not begun) does not count.
    ASSERT_TRUE(ticket->serve(io.get_executor()));
    std::this_thread::sleep_until(look.until);
    EXPECT_FALSE(places->look(*second_come.waiter).place);
    // Its own stage has overstayed: the first waiter to have shown its bytes, in the order they
    // came, takes its place.
    ASSERT_TRUE(ticket->next_stage(io.get_executor()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    places->ready(*first_come.waiter);
    EXPECT_FALSE(places->look(*second_come.waiter).place);
    auto taken = places->look(*first_come.waiter);
    EXPECT_TRUE(taken.place && taken.let_go);
    io.poll();
    EXPECT_FALSE(server.is_open());
    EXPECT_TRUE(ticket->leave());
    EXPECT_EQ(places->held("A"), 1u);
}

// A contender that has left holds its place only through the connection's other holders.
TEST(RemoteAccept, AContenderThatLeftHoldsNoPlaceOfItsOwn) {
    boost::asio::io_context io;
    LoopbackPair pair(io);
    auto& server = pair.server;
    auto places = places_of(8, 1);
    auto place = places->admit("A").place;
    auto ticket = places->enter(place, io.get_executor(), &server, false);
    EXPECT_EQ(places->contenders(), 1u);
    EXPECT_FALSE(ticket->leave());
    EXPECT_EQ(places->contenders(), 0u);
    place.reset();
    // The ticket lives on with the connection's frame; the caller's share is free again.
    EXPECT_EQ(places->held("A"), 0u);
    EXPECT_TRUE(places->admit("A").place);
}

// Places held past the request (no contender among them) are never taken: newcomers wait, and
// beyond the waiting room they are refused.
TEST(RemoteAccept, AFullGatewayOfFinishedRequestsMakesNewcomersWait) {
    auto places = places_of(2, 3, true, 1);
    auto a = places->admit("A").place;
    auto b = places->admit("A").place;
    EXPECT_TRUE(a && b);
    auto c = wait_for(places, "C");
    places->ready(*c.waiter);
    EXPECT_FALSE(c.look());
    auto refused = places->admit("A");
    EXPECT_FALSE(refused.place || refused.waiter);
    EXPECT_EQ(places->held("C"), 0u);
    EXPECT_EQ(places->held(), 2u);
}

// What a store call on the blocking pool throws comes back to the coroutine that waits for it,
// on that coroutine's own thread, and the pool goes on serving the next call.
boost::asio::awaitable<void> pool_calls(boost::asio::thread_pool& pool, std::vector<std::string>* seen) {
    int (*fails)() = [] () -> int { throw std::bad_alloc(); };
    try {
        (void)co_await on_blocking_pool<int>(pool, fails);
        seen->push_back("no exception");
    } catch (const std::bad_alloc&) {
        seen->push_back("bad_alloc");
    }
    std::string (*answers)() = [] { return std::string("answered"); };
    seen->push_back(co_await on_blocking_pool<std::string>(pool, answers));
}

TEST(RemoteStoreCalls, AnExceptionOnTheBlockingPoolReachesItsCallerAndThePoolServesOn) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::vector<std::string> seen;
    bool done = false;
    boost::asio::co_spawn(io, pool_calls(pool, &seen), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<std::string>{"bad_alloc", "answered"}));
    pool.join();
}

// ---- the watch over a waiting connection ----

// The first `n` bytes of a TLS record of `record` bytes carrying a ClientHello, the whole hello
// in that one record.
std::vector<unsigned char> hello_start(std::size_t record, std::size_t n) {
    std::vector<unsigned char> bytes(n, 0x41);
    const unsigned char head[] = {0x16, 0x03, 0x01, static_cast<unsigned char>((record - 5) >> 8),
                                  static_cast<unsigned char>((record - 5) & 0xff), 0x01, 0x00,
                                  static_cast<unsigned char>((record - 9) >> 8),
                                  static_cast<unsigned char>((record - 9) & 0xff)};
    std::copy(head, head + std::min(n, sizeof head), bytes.begin());
    return bytes;
}

std::vector<unsigned char> joined(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int queued(int fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

int queued(boost::asio::ip::tcp::socket& socket) { return queued(socket.native_handle()); }

// A waiting connection's wait as the gateway races it: its watch against a wake.
boost::asio::awaitable<std::size_t> watch_or_wake(boost::asio::ip::tcp::socket* socket, bool tls, bool shown,
                                                  WaitingPeer* peer, AbortToken wake,
                                                  std::chrono::milliseconds gap = WAITER_READ_GAP) {
    auto woke = co_await (watch_peer(socket, tls, shown, peer, gap) || abort_cancelled(std::move(wake)));
    co_return woke.index();
}

// Starts a wait of `socket` on `io`; `winner` is which branch ended it (0 the watch, 1 the wake)
// once it has.
void start_wait(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, bool tls, bool shown, WaitingPeer& peer,
                AbortToken wake, std::optional<std::size_t>& winner, std::chrono::milliseconds gap = WAITER_READ_GAP) {
    winner.reset();
    io.restart();
    boost::asio::co_spawn(boost::asio::make_strand(io), watch_or_wake(&socket, tls, shown, &peer, std::move(wake), gap),
                          [&winner](std::exception_ptr e, std::size_t which) {
                              EXPECT_FALSE(e);
                              winner = which;
                          });
}

// Runs one wait of `socket` to its end; which branch ended it (0 the watch, 1 the wake).
std::optional<std::size_t> wait_once(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, bool tls,
                                     bool shown, WaitingPeer& peer, AbortToken wake = std::make_shared<AbortInner>(),
                                     std::chrono::milliseconds gap = WAITER_READ_GAP) {
    std::optional<std::size_t> winner;
    start_wait(io, socket, tls, shown, peer, std::move(wake), winner, gap);
    io.restart();
    io.run_for(30s);
    return winner;
}

// The order that lost bytes: the peer's bytes are in and the watch's wait has completed, then the
// wake wins before the watch resumes (its resumption queued behind the wake's on their strand).
// Whatever then happens to the watch, it keeps exactly what was sent; the next wait goes on from
// there, and the socket reads as any other once a watch is over.
TEST(RemoteWaiting, AWatchThatLosesItsRaceAsBytesComeKeepsExactlyThem) {
    struct Case {
        const char* what;
        bool tls, shown;
        std::vector<unsigned char> kept, sent;  // kept before the wait, sent while it waits
        bool end;                               // the peer ends its side after sending
        bool taken;                             // the watch takes what was sent
    };
    const auto hello = hello_start(600, 600);
    const std::vector<unsigned char> request(std::begin("GET / HTTP/1.1\r\n"), std::end("GET / HTTP/1.1\r\n") - 1);
    const Case cases[] = {
        {"a hello's first bytes", true, false, {}, hello_start(600, 3), false, true},
        {"a hello's first record in part", true, false, {}, hello_start(600, 100), false, true},
        {"the rest of a hello whose record header is kept", true, false, hello_start(600, 5),
         std::vector<unsigned char>(hello.begin() + 5, hello.begin() + 305), false, true},
        // Bytes that decide nothing are left in the kernel.
        {"bytes after a shown hello, then its end", true, true, hello, std::vector<unsigned char>(300, 0x17), true,
         false},
        {"a shown request's next bytes, then its end", false, true, request, request, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        LoopbackPair pair(io);
        WaitingPeer peer;
        peer.bytes = c.kept;
        // The watch waits for its peer.
        auto wake = std::make_shared<AbortInner>();
        std::optional<std::size_t> winner;
        boost::asio::co_spawn(boost::asio::make_strand(io), watch_or_wake(&pair.server, c.tls, c.shown, &peer, wake),
                              [&](std::exception_ptr e, std::size_t which) {
                                  EXPECT_FALSE(e);
                                  winner = which;
                              });
        io.poll();
        ASSERT_FALSE(winner);
        boost::asio::write(pair.client, boost::asio::buffer(c.sent));
        if (c.end) pair.client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server) == static_cast<int>(c.sent.size()); }));
        // The wake is queued before the loop next looks at the sockets, so it runs first of what
        // that look brings.
        boost::asio::post(io, [wake] { wake->fire(); });
        io.poll();
        ASSERT_EQ(winner, std::optional<std::size_t>(1));
        const auto expected = c.taken ? joined(c.kept, c.sent) : c.kept;
        EXPECT_EQ(peer.bytes.size(), expected.size());
        EXPECT_EQ(peer.bytes, expected);
        EXPECT_EQ(peer.done, c.end);
        EXPECT_LE(peer.bytes.capacity(), waiting_bytes(c.tls));
        if (c.end) continue;
        // The next wait takes the rest of the hello and has it shown.
        auto rest = std::vector<unsigned char>(hello.begin() + static_cast<std::ptrdiff_t>(c.kept.size() + c.sent.size()),
                                               hello.end());
        boost::asio::write(pair.client, boost::asio::buffer(rest));
        EXPECT_EQ(wait_once(io, pair.server, c.tls, c.shown, peer), std::optional<std::size_t>(0));
        EXPECT_EQ(peer.bytes, hello);
        EXPECT_FALSE(peer.done);
    }
}

// A shown waiter's bytes stay in the kernel, and once there are more than a waiter keeps it is
// closed without their being read, as when its peer goes. One that sends exactly so much with its
// hello has it all kept, in a buffer of that size and no larger.
TEST(RemoteWaiting, AWaiterPastWhatItKeepsIsClosedAndOneAtItHoldsNoMore) {
    for (bool tls : {true, false}) {
        const auto most = waiting_bytes(tls);
        const auto first = tls ? hello_start(600, 600) : std::vector<unsigned char>(40, 'G');
        const std::vector<unsigned char> rest(most - first.size(), 0x17);
        for (bool over : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", tls ? "TLS" : "plain", over ? "one byte over" : "at the most, then its end"));
            boost::asio::io_context io;
            LoopbackPair pair(io);
            WaitingPeer peer;
            peer.bytes = first;
            boost::asio::write(pair.client, boost::asio::buffer(rest));
            if (over)
                boost::asio::write(pair.client, boost::asio::buffer("x", 1));
            else
                pair.client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
            EXPECT_EQ(wait_once(io, pair.server, tls, true, peer), std::optional<std::size_t>(0));
            EXPECT_TRUE(peer.done);
            EXPECT_EQ(peer.bytes, first);
            EXPECT_EQ(queued(pair.server), static_cast<int>(rest.size() + (over ? 1 : 0)));
        }
        SCOPED_TRACE(fmt::format("{}, all at once", tls ? "TLS" : "plain"));
        boost::asio::io_context io;
        LoopbackPair pair(io);
        WaitingPeer peer;
        const auto all = joined(first, rest);
        boost::asio::write(pair.client, boost::asio::buffer(all));
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server) == static_cast<int>(most); }));
        EXPECT_EQ(wait_once(io, pair.server, tls, false, peer), std::optional<std::size_t>(0));
        EXPECT_FALSE(peer.done);
        // Without TLS a waiter's bytes all stay in the kernel.
        const auto kept = tls ? all : std::vector<unsigned char>();
        EXPECT_EQ(peer.bytes, kept);
        EXPECT_EQ(peer.bytes.capacity(), tls ? most : 0);
        EXPECT_EQ(queued(pair.server), static_cast<int>(most - kept.size()));
        boost::asio::write(pair.client, boost::asio::buffer("x", 1));
        EXPECT_EQ(wait_once(io, pair.server, tls, true, peer), std::optional<std::size_t>(0));
        EXPECT_TRUE(peer.done);
        EXPECT_EQ(peer.bytes, kept);
    }
}

// A hello's bytes that come in two looks, each of which decides something (its first bytes, then
// the rest of its record), with as much behind it as a waiter keeps: the buffer holds exactly
// that, grown past the first look's bytes without doubling past the most a waiter keeps.
TEST(RemoteWaiting, AWaiterWhoseBytesComeInTwoLooksHoldsWhatItKeepsAndNoMore) {
    const auto most = waiting_bytes(true);
    // The longest first record, and behind it bytes up to the most.
    const auto record = HELLO_HEADER + 16384;
    const auto all = joined(hello_start(record, record), std::vector<unsigned char>(most - record, 0x17));
    // The first look's bytes: a record header in part; and more than half of what a waiter keeps,
    // a record short of whole.
    for (std::size_t first : {std::size_t{3}, std::size_t{11300}, record - 1}) {
        SCOPED_TRACE(fmt::format("first look {} bytes", first));
        boost::asio::io_context io;
        LoopbackPair pair(io);
        // Its descriptor, whether the loop's or a paused watch's.
        const int fd = pair.server.native_handle();
        WaitingPeer peer;
        // The watch waits before the bytes come, all of them in before the loop looks.
        std::optional<std::size_t> winner;
        start_wait(io, pair.server, true, false, peer, std::make_shared<AbortInner>(), winner);
        io.poll();
        boost::asio::write(pair.client, boost::asio::buffer(all.data(), first));
        ASSERT_TRUE(testing::eventually([&] { return queued(fd) == static_cast<int>(first); }));
        ASSERT_TRUE(testing::eventually([&] {
            io.poll();
            return peer.bytes.size() == first;
        }));
        ASSERT_FALSE(winner);
        EXPECT_LE(peer.bytes.capacity(), most);
        // The rest, all of it in before the loop looks again.
        boost::asio::write(pair.client, boost::asio::buffer(all.data() + first, most - first));
        ASSERT_TRUE(testing::eventually([&] { return queued(fd) == static_cast<int>(most - first); }));
        io.restart();
        io.run_for(30s);
        EXPECT_EQ(winner, std::optional<std::size_t>(0));
        EXPECT_FALSE(peer.done);
        EXPECT_EQ(peer.bytes, all);
        EXPECT_EQ(peer.bytes.capacity(), most);
    }
}

// Looks that decide something wait for nothing: a hello's record completed after its first bytes
// were looked at, and a shown waiter's end, are seen at once, however long a look that decided
// nothing would put the next off (here an hour, where the README bounds such a pause at 320 ms).
// A look put off after a decisive one would leave the watch in its pause for that hour.
TEST(RemoteWaiting, LooksThatDecideSomethingPutOffNoLook) {
    constexpr std::chrono::milliseconds gap = std::chrono::hours(1);
    // Well short of the gap: a wait that ends within it was not put off.
    constexpr auto budget = 20s;
    const auto hello = hello_start(600, 600);
    const std::vector<unsigned char> request(std::begin("GET / HTTP/1.1\r\n"), std::end("GET / HTTP/1.1\r\n") - 1);
    struct Case {
        const char* what;
        bool tls;
        std::vector<unsigned char> first, rest;  // each taken by a look of its own
    };
    const Case cases[] = {
        {"a hello's first bytes, then the rest of its record", true, hello_start(600, 3),
         std::vector<unsigned char>(hello.begin() + 3, hello.end())},
        {"a hello's record header and message header, then the rest", true, hello_start(600, 9),
         std::vector<unsigned char>(hello.begin() + 9, hello.end())},
        {"a request's first bytes", false, request, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        LoopbackPair pair(io);
        WaitingPeer peer;
        // The watch waits before the bytes come, all of them in before the loop looks.
        std::optional<std::size_t> winner;
        start_wait(io, pair.server, c.tls, false, peer, std::make_shared<AbortInner>(), winner, gap);
        io.poll();
        boost::asio::write(pair.client, boost::asio::buffer(c.first));
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server) == static_cast<int>(c.first.size()); }));
        // Without TLS a waiter's bytes stay in the kernel: its first show it.
        ASSERT_TRUE(testing::eventually([&] {
            io.poll();
            return c.tls ? peer.bytes.size() == c.first.size() : peer.begun;
        }));
        if (!c.rest.empty()) {
            ASSERT_FALSE(winner);
            boost::asio::write(pair.client, boost::asio::buffer(c.rest));
            auto began = std::chrono::steady_clock::now();
            io.restart();
            io.run_for(budget);
            ASSERT_EQ(winner, std::optional<std::size_t>(0)) << "the record's end was not seen within "
                                                             << budget.count() << " s of its coming";
            fmt::print(stderr, "{}: shown {:.1f} ms after the rest came\n", c.what,
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        }
        EXPECT_EQ(winner, std::optional<std::size_t>(0));
        EXPECT_EQ(peer.bytes, c.tls ? joined(c.first, c.rest) : std::vector<unsigned char>());
        // Shown: the next watch waits for its end (without TLS, before its request is whole).
        start_wait(io, pair.server, c.tls, true, peer, std::make_shared<AbortInner>(), winner, gap);
        io.restart();
        io.poll();
        ASSERT_FALSE(winner);
        pair.client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        auto began = std::chrono::steady_clock::now();
        io.run_for(budget);
        ASSERT_EQ(winner, std::optional<std::size_t>(0)) << "its end was not seen within " << budget.count() << " s";
        fmt::print(stderr, "{}: its end seen {:.1f} ms after it came\n", c.what,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        EXPECT_TRUE(peer.done);
    }
}

// Bytes that decide nothing wake nobody: the kernel holds a hello's record back until it is whole
// (the socket's low-water mark), and a shown waiter's next bytes until they are more than it keeps
// or its peer goes. Dribbled a byte a segment, they take no look, and what decides is seen at once
// when it comes, where a look they woke would have found nothing and put the next off an hour.
TEST(RemoteWaiting, BytesDribbledShortOfWhatDecidesWakeNoLookAndWhatDecidesIsSeenAtOnce) {
    constexpr std::chrono::milliseconds gap = std::chrono::hours(1);
    constexpr auto budget = 20s;
    const auto hello = hello_start(600, 600);
    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "a shown waiter's next bytes, then its end" : "a hello's record after its first nine bytes");
        boost::asio::io_context io;
        LoopbackPair pair(io);
        pair.client.set_option(boost::asio::ip::tcp::no_delay(true));
        const int fd = pair.server.native_handle();
        auto received = [fd] { return tcp_bytes_received(fd).value_or(0); };
        WaitingPeer peer;
        if (shown) peer.bytes = hello;
        std::optional<std::size_t> winner;
        start_wait(io, pair.server, true, shown, peer, std::make_shared<AbortInner>(), winner, gap);
        io.poll();
        std::size_t from = 0;
        if (!shown) {
            boost::asio::write(pair.client, boost::asio::buffer(hello.data(), 9));
            ASSERT_TRUE(testing::eventually([&] {
                io.poll();
                return peer.bytes.size() == 9;
            }));
            from = 9;
        }
        const std::size_t dribbled = shown ? 500 : hello.size() - from - 1;
        std::size_t ran = 0;
        for (std::size_t i = 0; i < dribbled; ++i) {
            const unsigned char b = shown ? 0x17 : hello[from + i];
            ASSERT_EQ(::send(pair.client.native_handle(), &b, 1, 0), 1);
            ASSERT_TRUE(testing::eventually([&] { return received() >= from + i + 1; }, 30s, 1ms));
            ran += io.poll();
        }
        EXPECT_EQ(ran, 0u) << "the loop ran " << ran << " handlers for " << dribbled << " dribbled bytes";
        EXPECT_EQ(peer.idle_looks, 0u);
        ASSERT_FALSE(winner);
        if (shown)
            pair.client.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        else
            boost::asio::write(pair.client, boost::asio::buffer(&hello.back(), 1));
        io.restart();
        io.run_for(budget);
        ASSERT_EQ(winner, std::optional<std::size_t>(0)) << "what decides was not seen within " << budget.count() << " s";
        if (shown) {
            EXPECT_TRUE(peer.done);
            EXPECT_EQ(peer.bytes, hello);
        } else {
            EXPECT_FALSE(peer.done);
            EXPECT_EQ(peer.bytes, hello);
        }
    }
}

// A watch put off after a look that found nothing has its socket out of the loop's reactor: the
// segments its peer sends meanwhile, an urgent byte each, wake the loop for none of them (the
// pause's own end is its one wake-up). Counted as the handlers the loop runs while they come, each segment in
// the kernel before the loop looks again.
TEST(RemoteWaiting, SegmentsThatComeWhileAWatchIsPutOffWakeNobody) {
    boost::asio::io_context io;
    LoopbackPair pair(io);
    pair.client.set_option(boost::asio::ip::tcp::no_delay(true));
    // Its descriptor, whether the loop's or a paused watch's.
    const int fd = pair.server.native_handle();
    WaitingPeer peer;
    peer.bytes = hello_start(600, 600);
    // A shown waiter's next bytes decide nothing, and wake nobody while they are fewer than it
    // keeps; an urgent byte wakes the watch for a look that finds nothing, and the next look is
    // put off, here for an hour.
    auto wake = std::make_shared<AbortInner>();
    std::optional<std::size_t> winner;
    start_wait(io, pair.server, true, true, peer, wake, winner, std::chrono::hours(1));
    io.poll();
    ASSERT_EQ(::send(pair.client.native_handle(), "x", 1, MSG_OOB), 1);
    ASSERT_TRUE(testing::eventually([&] {
        io.poll();
        return peer.idle_looks == 1;
    }));
    io.poll();
    ASSERT_FALSE(winner);
    // Counted as the kernel received them: with urgent data pending it tells how many bytes come
    // before its mark alone.
    auto received = [fd] { return static_cast<int>(tcp_bytes_received(fd).value_or(0)); };
    const int base = received();
    constexpr int segments = 200;
    std::size_t wakes = 0;
    for (int i = 1; i <= segments; ++i) {
        // Urgent data, which wakes the loop whatever the low-water mark of a socket in its reactor.
        ASSERT_EQ(::send(pair.client.native_handle(), "x", 1, MSG_OOB), 1);
        ASSERT_TRUE(testing::eventually([&] { return received() == base + i; }, 30s, 1ms));
        wakes += io.poll();
    }
    EXPECT_EQ(wakes, 0u) << "the loop woke " << wakes << " times for " << segments << " segments of a paused watch";
    // Its wait ended, the socket is the loop's again, nothing of it read.
    boost::asio::post(io, [wake] { wake->fire(); });
    io.poll();
    EXPECT_EQ(winner, std::optional<std::size_t>(1));
    EXPECT_TRUE(pair.server.is_open());
    EXPECT_EQ(received(), base + segments);
    EXPECT_EQ(peer.bytes, hello_start(600, 600));
    EXPECT_FALSE(peer.done);
}

// The served path's read of the first record, raced as the watch is: the peer's bytes are in and
// the read has them, then the wake wins before the read resumes, and the read goes on to its next
// co_await, where the cancellation throws. What it leaves is exactly what was sent, and the next
// read goes on from there.
boost::asio::awaitable<std::size_t> read_or_wake(ws::PacedSocket* socket, std::vector<unsigned char>* bytes,
                                                 AbortToken wake) {
    auto woke = co_await (read_first_record(*socket, *bytes) || abort_cancelled(std::move(wake)));
    co_return woke.index();
}

TEST(RemoteWaiting, AFirstRecordReadThatLosesItsRaceAsBytesComeKeepsExactlyThem) {
    const auto hello = hello_start(600, 600);
    struct Case {
        const char* what;
        std::vector<unsigned char> kept, sent;  // kept before the read, sent while it reads
    };
    const Case cases[] = {
        {"a hello's first bytes", {}, hello_start(600, 3)},
        {"a hello's first record in part", {}, hello_start(600, 100)},
        {"the rest of a hello whose record header is kept", hello_start(600, 5),
         std::vector<unsigned char>(hello.begin() + 5, hello.begin() + 305)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        LoopbackPair pair(io);
        // The served path's socket, paced from the bytes it kept.
        ws::PacedSocket server(std::move(pair.server));
        server.pace(true, c.kept);
        auto bytes = c.kept;
        auto wake = std::make_shared<AbortInner>();
        std::optional<std::size_t> winner;
        boost::asio::co_spawn(boost::asio::make_strand(io), read_or_wake(&server, &bytes, wake),
                              [&](std::exception_ptr e, std::size_t which) {
                                  EXPECT_FALSE(e);
                                  winner = which;
                              });
        io.poll();
        ASSERT_FALSE(winner);
        boost::asio::write(pair.client, boost::asio::buffer(c.sent));
        ASSERT_TRUE(testing::eventually([&] { return queued(server.native_handle()) == static_cast<int>(c.sent.size()); }));
        boost::asio::post(io, [wake] { wake->fire(); });
        io.poll();
        ASSERT_EQ(winner, std::optional<std::size_t>(1));
        const auto expected = joined(c.kept, c.sent);
        EXPECT_EQ(bytes.size(), expected.size());
        EXPECT_EQ(bytes, expected);
        EXPECT_EQ(queued(server.native_handle()), 0);
        // The next read takes the rest of the hello.
        boost::asio::write(pair.client, boost::asio::buffer(hello.data() + expected.size(), hello.size() - expected.size()));
        std::optional<bool> whole;
        boost::asio::co_spawn(io, read_first_record(server, bytes), [&](std::exception_ptr e, bool w) {
            EXPECT_FALSE(e);
            whole = w;
        });
        io.restart();
        io.run_for(30s);
        EXPECT_EQ(whole, std::optional<bool>(true));
        EXPECT_EQ(bytes, hello);
    }
}

TEST(RemoteAccept, ConnectionErrorsRetryExhaustionPauses) {
    EXPECT_EQ(classify_accept_error(ECONNABORTED), AcceptErrorAction::RetryNow);
    EXPECT_EQ(classify_accept_error(EPROTO), AcceptErrorAction::RetryNow);
    EXPECT_EQ(classify_accept_error(EMFILE), AcceptErrorAction::Pause);
    EXPECT_EQ(classify_accept_error(ENOBUFS), AcceptErrorAction::Pause);
}

}  // namespace
}  // namespace tolva::daemon::remote
