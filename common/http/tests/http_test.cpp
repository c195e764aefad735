// The HTTP client against real loopback servers (net_fixture.py): redirects and their
// credential rules, failure categories, streaming and uploads.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/http.hpp"
#include "common/http/testing/net_fixture.hpp"

namespace {

using common::http::Client;
using common::http::ClientOptions;
using common::http::ErrorKind;
using common::http::Request;
using nlohmann::json;

class HttpTest : public ::testing::Test {
public:
    // Also called by a death test's child, which ends without the suite's tear-down: a child
    // started afresh made its own folder and fixture and removes them; a forked one shares its
    // parent's and leaves them alone.
    static void TearDownTestSuite() {
        if (owner_ != ::getpid()) return;
        delete fixture_;
        fixture_ = nullptr;
        std::error_code ec;
        if (!work_.empty()) std::filesystem::remove_all(work_, ec);
        work_.clear();
    }

protected:
    static void SetUpTestSuite() {
        owner_ = ::getpid();
        char tmpl[] = "/tmp/http-test-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        work_ = tmpl;
        try {
            fixture_ = new common::http::testing::NetFixture(QUILLARY_NET_FIXTURE, work_,
                                                             {"files.test", "mirror.test", "localhost"});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return;
        }
        fixture_->install_overrides();
    }
    void SetUp() override {
        ASSERT_NE(fixture_, nullptr) << "the loopback servers did not start";
        fixture_->reset();
    }

    static inline pid_t owner_ = -1;
    static inline std::filesystem::path work_;
    static inline common::http::testing::NetFixture* fixture_ = nullptr;
};

TEST_F(HttpTest, StreamsTheFinalBodyAfterARedirectChain) {
    fixture_->set({{"/a", {{"redirect", "/b"}}},
                   {"/b", {{"redirect", "https://mirror.test/c"}, {"status", 307}}},
                   {"/c", {{"body", "hello"}, {"headers", {{"Content-Type", "text/plain"}}}}}});
    Client client;
    std::string body;
    bool head_seen = false;
    auto r = client.send({.url = "https://files.test/a"},
                         [&](std::span<const char> p) {
                             EXPECT_TRUE(head_seen);
                             body.append(p.data(), p.size());
                             return true;
                         },
                         [&](const common::http::Response& head) {
                             head_seen = true;
                             EXPECT_EQ(head.status, 200);
                             return true;
                         });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, "https://mirror.test/c");
    EXPECT_EQ(r->header("content-type"), "text/plain");
    EXPECT_EQ(body, "hello");
}

TEST_F(HttpTest, AuthorizationStaysOnItsHostAndOffPlainHttp) {
    fixture_->set({{"/same", {{"redirect", "/end"}}},
                   {"/cross", {{"redirect", "https://mirror.test/end"}}},
                   {"/down", {{"redirect", "http://files.test/end"}}},
                   {"/away", {{"redirect", "https://mirror.test/back"}}},
                   {"/back", {{"redirect", "https://files.test/end"}}},
                   {"/end", {{"body", "x"}}}});
    Client client;
    auto auth = [](std::string url) {
        return Request{.url = std::move(url), .headers = {{"Authorization", "Bearer secret-token"}}};
    };
    ASSERT_TRUE(client.send(auth("https://files.test/same")));
    ASSERT_TRUE(client.send(auth("https://files.test/cross")));
    auto ends = fixture_->requests("/end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]["headers"].value("authorization", ""), "Bearer secret-token");
    EXPECT_FALSE(ends[1]["headers"].contains("authorization")) << ends[1].dump();

    // A downgrade to http is followed without the header, as is a chain that leaves the origin
    // and comes back to it: the header dropped once stays dropped.
    for (const char* start : {"https://files.test/down", "https://files.test/away"}) {
        auto r = client.send(auth(start));
        ASSERT_TRUE(r) << start << ": " << r.error().message;
        EXPECT_EQ(r->status, 200) << start;
    }
    ends = fixture_->requests("/end");
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_FALSE(ends[2]["headers"].contains("authorization")) << ends[2].dump();
    EXPECT_FALSE(ends[3]["headers"].contains("authorization")) << ends[3].dump();

    // Credentials never start out over plain http to a host that is not loopback.
    auto plain = client.send(auth("http://files.test/end"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ErrorKind::Builder);
    auto loopback = client.send(auth(fixture_->base() + "/end"));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->status, 200);
}

// A URL that one reader takes for loopback and another for a remote host must not carry the
// token anywhere: curl reads "127.0.0.1\" as user info and would connect to mirror.test.
TEST_F(HttpTest, CredentialsGoOnlyWhereTheCheckedUrlPoints) {
    fixture_->set({{"/x", {{"body", "x"}}}});
    Client client;
    std::string http_port = std::to_string(fixture_->http_port);
    const char* token = "Bearer steal-me";
    for (const std::string& url : std::vector<std::string>{"http://127.0.0.1\\@mirror.test/x",
                            "http://127.0.0.1:" + http_port + "\\@mirror.test/x",
                            "http://127.0.0.1\\x@mirror.test/x",
                            "http://u:p@127.0.0.1:" + http_port + "/x",
                            "http://127.0.0.1@mirror.test/x"}) {
        auto r = client.send({.url = url, .headers = {{"Authorization", token}}});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, ErrorKind::Builder) << url;
    }
    for (auto& e : fixture_->log()) EXPECT_NE(e["headers"].value("authorization", ""), token) << e.dump();

    // Without credentials the URL goes out in the form it was read in: the backslash is a path
    // separator, so the request stays on loopback.
    auto plain = client.send({.url = "http://127.0.0.1:" + http_port + "\\x"});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->url, "http://127.0.0.1:" + http_port + "/x");
    auto mirror = fixture_->requests("/x");
    for (auto& e : mirror) EXPECT_NE(e["host"], "mirror.test") << e.dump();
}

// A proxy named in the environment never sees a credentialed request to loopback: it would read
// the token in the clear. The "proxy" here only counts who connects.
TEST_F(HttpTest, CredentialedLoopbackRequestsBypassTheEnvironmentsProxy) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<int> proxied{0};
    std::atomic<bool> done{false};
    std::thread proxy([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++proxied;
            ::close(c);
        }
    });
    fixture_->set({{"/end", {{"body", "x"}}}, {"/hop", {{"redirect", "/end"}}}});
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::setenv("https_proxy", proxy_url.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    Client client;
    for (const std::string& url : {fixture_->base() + "/end", fixture_->base() + "/hop"}) {
        auto r = client.send({.url = url, .headers = {{"Authorization", "Bearer proxied-token"}}});
        EXPECT_TRUE(r) << url << ": " << r.error().message;
    }
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    done = true;
    proxy.join();
    ::close(listener);
    EXPECT_EQ(proxied.load(), 0);
    auto ends = fixture_->requests("/end");
    ASSERT_EQ(ends.size(), 2u);
    for (auto& e : ends) EXPECT_EQ(e["headers"].value("authorization", ""), "Bearer proxied-token");
}

// The header survives a hop only within one origin: scheme, host and effective port.
TEST_F(HttpTest, AuthorizationDropsWhenTheOriginChanges) {
    auto saved = common::http::test_overrides();
    auto overrides = saved;
    overrides.connect_to.push_back("files.test:8443:127.0.0.1:" + std::to_string(fixture_->https_port));
    common::http::set_test_overrides(overrides);
    std::string https_port = std::to_string(fixture_->https_port);
    fixture_->set({{"/port", {{"redirect", "https://files.test:8443/end-port"}}},
                   {"/upgrade", {{"redirect", "https://localhost:" + https_port + "/end-upgrade"}}},
                   {"/local-port", {{"redirect", "https://localhost:" + https_port + "/end-local"}}},
                   {"/explicit", {{"redirect", "https://files.test:443/end-same"}}},
                   {"/end-port", {{"body", "x"}}},
                   {"/end-upgrade", {{"body", "x"}}},
                   {"/end-local", {{"body", "x"}}},
                   {"/end-same", {{"body", "x"}}}});
    Client client;
    auto auth = [](std::string url) {
        return Request{.url = std::move(url), .headers = {{"Authorization", "Bearer origin-bound"}}};
    };
    ASSERT_TRUE(client.send(auth("https://files.test/port")));
    ASSERT_TRUE(client.send(auth("http://localhost:" + std::to_string(fixture_->http_port) + "/upgrade")));
    ASSERT_TRUE(client.send(auth("https://localhost/local-port")));
    ASSERT_TRUE(client.send(auth("https://files.test/explicit")));
    common::http::set_test_overrides(saved);

    for (const char* end : {"/end-port", "/end-upgrade", "/end-local"}) {
        auto r = fixture_->requests(end);
        ASSERT_EQ(r.size(), 1u) << end;
        EXPECT_FALSE(r[0]["headers"].contains("authorization")) << end;
    }
    auto same = fixture_->requests("/end-same");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0]["headers"].value("authorization", ""), "Bearer origin-bound");
}

TEST_F(HttpTest, RedirectLimitsAndPolicy) {
    json routes;
    for (int i = 0; i < 12; ++i) routes["/r" + std::to_string(i)] = {{"redirect", "/r" + std::to_string(i + 1)}};
    routes["/r12"] = {{"body", "end"}};
    routes["/ftp"] = {{"redirect", "ftp://files.test/x"}};
    fixture_->set(routes);

    Client ten;
    auto r = ten.send({.url = "https://files.test/r2"});  // 10 hops to /r12
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    auto over = ten.send({.url = "https://files.test/r1"});  // 11 hops
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::Redirect);
    auto ftp = ten.send({.url = "https://files.test/ftp"});
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, ErrorKind::Redirect);

    // A policy that stops makes the redirect answer the response.
    Client stopping(ClientOptions{.redirect_policy = [](const common::http::RedirectHop& hop) {
        return hop.visited < 3;
    }});
    auto stopped = stopping.send({.url = "https://files.test/r0"});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 302);
    EXPECT_EQ(stopped->url, "https://files.test/r2");
}

// A Location with the request's own scheme and a single slash (of either kind) is a path on the
// same host, as a browser and a server's same-site check read it; only two slashes name a host.
TEST_F(HttpTest, ASameSchemeLocationWithOneSlashStaysOnTheHost) {
    fixture_->set({{"/plain-hop", {{"redirect", "http:/other.test/x"}}},
                   {"/tls-hop", {{"redirect", "https:\\mirror.test/end"}}},
                   {"/tls-two", {{"redirect", "https:\\\\mirror.test/end"}}},
                   {"/other.test/x", {{"body", "same host"}}},
                   {"/mirror.test/end", {{"body", "same host"}}},
                   {"/end", {{"body", "other host"}}}});
    Client client;
    auto plain = client.fetch({.url = fixture_->base() + "/plain-hop"});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->first.url, fixture_->base() + "/other.test/x");
    EXPECT_EQ(plain->second, "same host");

    auto tls = client.fetch({.url = "https://files.test/tls-hop"});
    ASSERT_TRUE(tls) << tls.error().message;
    EXPECT_EQ(tls->first.url, "https://files.test/mirror.test/end");
    EXPECT_EQ(tls->second, "same host");
    auto hops = fixture_->requests("/mirror.test/end");
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_EQ(hops[0]["host"], "files.test");
    EXPECT_TRUE(fixture_->requests("/end").empty());

    // Two slashes of either kind do name another host.
    auto away = client.fetch({.url = "https://files.test/tls-two"});
    ASSERT_TRUE(away) << away.error().message;
    EXPECT_EQ(away->first.url, "https://mirror.test/end");
    EXPECT_EQ(away->second, "other host");
}

TEST_F(HttpTest, FailureCategories) {
    fixture_->set({{"/stall", {{"stall", 5}, {"body", "late"}}},
                   {"/stall-body", {{"stall_body", 5}, {"body", "0123456789"}}},
                   {"/cut", {{"body", std::string(100000, 'x')}, {"body_cut", 1000}}}});
    ClientOptions quick{.low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(1)};
    Client client(quick);

    auto head = client.send({.url = "https://files.test/stall"});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::Timeout);
    EXPECT_TRUE(head.error().timeout);

    auto body = client.send({.url = "https://files.test/stall-body"});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Body);
    EXPECT_TRUE(body.error().timeout);

    auto cut = client.send({.url = "https://files.test/cut"});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Body);

    // Nothing listens on this port (the fixture's plain port, on TLS, fails the handshake; a
    // closed port refuses).
    auto refused = client.send({.url = "https://localhost:1/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
    EXPECT_TRUE(refused.error().connect);

    auto bad = client.send({.url = "https://files.test/x", .headers = {{"x-a", "line\nbreak"}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Builder);

    int calls = 0;
    auto cancelled = client.send({.url = "https://files.test/stall-body"}, {}, {}, [&] { return ++calls > 2; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

// The guard is an average over its window: a server that sends a couple of bytes a second, with
// or without a length, is cut off once a window has passed, before the head as after it.
TEST_F(HttpTest, ATransferUnderTheAverageRateFails) {
    fixture_->set({{"/drip", {{"trickle", 2}, {"body", std::string(60, 'd')}}},
                   {"/drip-endless", {{"trickle", 2}}},
                   {"/drip-hop", {{"redirect", "/drip"}, {"stall", 1}}}});
    Client client(ClientOptions{.low_speed_time = std::chrono::seconds(2)});
    for (const char* path : {"/drip", "/drip-endless", "/drip-hop"}) {
        std::size_t got = 0;
        auto r = client.send({.url = std::string("https://files.test") + path}, [&](std::span<const char> p) {
            got += p.size();
            return true;
        });
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::Body) << path;
        EXPECT_TRUE(r.error().timeout) << path;
        EXPECT_LT(got, 60u) << path;
    }
}

// Hops whose heads each come a second late: every hop is well inside the limit, the chain is
// not. The limit is the whole request's, set on the client or replaced by the request, so the
// chain fails as a time-out and its fourth hop (three seconds in) is never asked for.
TEST_F(HttpTest, TheRequestsLimitCoversEveryRedirectHop) {
    const json slow = {{"/slow-1", {{"redirect", "/slow-2"}, {"stall", 1}}},
                       {"/slow-2", {{"redirect", "/slow-3"}, {"stall", 1}}},
                       {"/slow-3", {{"redirect", "https://mirror.test/slow-4"}, {"stall", 1}}},
                       {"/slow-4", {{"redirect", "/slow-end"}, {"stall", 1}}},
                       {"/slow-end", {{"body", "end"}, {"stall", 1}}}};
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::optional<milliseconds> client_limit, request_limit;
    } cases[] = {
        {"the client's limit", milliseconds(2500), std::nullopt},
        {"the request's own limit", milliseconds(600000), milliseconds(2500)},
    };
    for (const auto& c : cases) {
        fixture_->reset();
        fixture_->set(slow);
        Client client(ClientOptions{.request_timeout = c.client_limit});
        auto r = client.fetch({.url = "https://files.test/slow-1", .timeout = c.request_limit});
        ASSERT_FALSE(r) << c.what << ": the chain ended with " << r->first.status;
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << c.what << ": " << r.error().message;
        EXPECT_TRUE(r.error().timeout) << c.what;
        EXPECT_TRUE(fixture_->requests("/slow-4").empty()) << c.what;
        EXPECT_TRUE(fixture_->requests("/slow-end").empty()) << c.what;
    }

    // The rate floor's window runs over the whole chain as well: with no overall limit, hops
    // that each answer inside the window but move nothing fail once one window has passed.
    fixture_->reset();
    json hops;
    for (int i = 1; i <= 6; ++i) {
        hops["/floor-" + std::to_string(i)] = {{"redirect", "/floor-" + std::to_string(i + 1)}, {"stall", 1}};
    }
    hops["/floor-7"] = {{"body", "end"}};
    fixture_->set(hops);
    Client floor(ClientOptions{.low_speed_time = std::chrono::seconds(2)});
    auto r = floor.fetch({.url = "https://files.test/floor-1"});
    ASSERT_FALSE(r) << "the chain ended with " << r->first.status;
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
    EXPECT_TRUE(fixture_->requests("/floor-7").empty());
}

// A redirect is decided on its head: one with a body that never ends is followed, or refused,
// at once. The overall limit only bounds a client that would read that body.
TEST_F(HttpTest, ARedirectsBodyIsNeverRead) {
    fixture_->set({{"/endless-hop", {{"redirect", "/done"}, {"endless", true}}},
                   {"/endless-ftp", {{"redirect", "ftp://files.test/x"}, {"endless", true}}},
                   {"/done", {{"body", "end"}}}});
    Client client(ClientOptions{.request_timeout = std::chrono::seconds(60)});
    auto followed = client.fetch({.url = "https://files.test/endless-hop"});
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->first.status, 200);
    EXPECT_EQ(followed->second, "end");
    auto refused = client.fetch({.url = "https://files.test/endless-ftp"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);

    // A form's 303 still turns the POST into a GET without a body.
    fixture_->set({{"/form", {{"redirect", "/done"}, {"status", 303}, {"endless", true}}}});
    auto posted = client.fetch({.method = "POST", .url = "https://files.test/form", .body = "a=1"});
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->second, "end");
    auto ends = fixture_->requests("/done");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1]["method"], "GET");
    EXPECT_EQ(ends[1]["body_size"], 0);
}

TEST_F(HttpTest, AnHttpsOnlyClientNeverLeavesTls) {
    fixture_->set({{"/to-plain", {{"redirect", "http://mirror.test/end"}}},
                   {"/to-tls", {{"redirect", "https://mirror.test/end"}}},
                   {"/end", {{"body", "end"}}}});
    Client strict(ClientOptions{.https_redirects_only = true});
    auto plain = strict.fetch({.url = "https://files.test/to-plain"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ErrorKind::Redirect);
    // A start over plain http may only go up.
    auto from_plain = strict.fetch({.url = "http://files.test/to-plain"});
    ASSERT_FALSE(from_plain);
    EXPECT_EQ(from_plain.error().kind, ErrorKind::Redirect);
    EXPECT_TRUE(fixture_->requests("/end").empty());
    auto tls = strict.fetch({.url = "http://files.test/to-tls"});
    ASSERT_TRUE(tls) << tls.error().message;
    EXPECT_EQ(tls->second, "end");
    EXPECT_EQ(tls->first.url, "https://mirror.test/end");

    Client lenient;
    auto down = lenient.fetch({.url = "https://files.test/to-plain"});
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->first.url, "http://mirror.test/end");
}

// Cancelling every transfer is for good, so it runs in a process of its own: transfers waiting
// for a TLS handshake, for a head and for the rest of a body all end, with no time limit of
// their own that could end them (the overall limit only bounds a client that would not stop),
// and a transfer started afterwards fails at once.
[[noreturn]] void leave(int code) {
    std::fflush(stderr);
    HttpTest::TearDownTestSuite();
    std::_Exit(code);
}

[[noreturn]] void cancel_every_transfer(const common::http::testing::NetFixture& fixture) {
    fixture.set({{"/no-head", {{"stall", 600}}}, {"/no-body", {{"stall_body", 600}, {"body", "never"}}}});
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(listener, 8) ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len))
        leave(2);
    std::string silent = "https://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/";

    Client client(ClientOptions{.request_timeout = std::chrono::seconds(120), .low_speed_time = std::chrono::seconds(0)});
    std::vector<std::string> urls{silent, "https://files.test/no-head", "https://files.test/no-body"};
    std::vector<std::optional<std::expected<common::http::Response, common::http::Error>>> results(urls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = client.send({.url = urls[i]}); });
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) leave(3);
    int handshake = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Until the two routes' requests have arrived.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); fixture.log().size() < 2;) {
        if (std::chrono::steady_clock::now() > until) leave(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    common::http::cancel_all_transfers();
    for (auto& t : threads) t.join();
    ::close(handshake);
    ::close(listener);
    bool ok = true;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto& r = *results[i];
        bool cancelled = !r && r.error().kind == ErrorKind::Cancelled;
        std::fprintf(stderr, "%s: %s\n", urls[i].c_str(), cancelled ? "cancelled" : r ? "answered" : r.error().message.c_str());
        ok = ok && cancelled;
    }
    auto later = client.send({.url = "https://files.test/no-head"});
    ok = ok && !later && later.error().kind == ErrorKind::Cancelled && common::http::transfers_cancelled();
    if (ok) std::fprintf(stderr, "every transfer was cancelled\n");
    leave(ok ? 0 : 1);
}

TEST_F(HttpTest, CancellingEveryTransferEndsThoseInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cancel_every_transfer(*fixture_), ::testing::ExitedWithCode(0), "every transfer was cancelled");
}

TEST_F(HttpTest, UploadsAFileWithItsLength) {
    fixture_->set({{"/put", {{"status", 201}}}});
    auto path = work_ / "upload.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(300000, 'u');
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Client client;
    auto r = client.send({.method = "PUT", .url = "https://files.test/put", .headers = {{"Content-Type", "application/gzip"}},
                          .body_fd = fd, .body_size = 300000});
    ::close(fd);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    auto puts = fixture_->requests("/put");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["body_size"], 300000);
    EXPECT_EQ(puts[0]["headers"]["content-length"], "300000");
}

TEST(HttpText, ReasonPhrasesAndHeaderValues) {
    EXPECT_EQ(common::http::reason_phrase(404), "Not Found");
    EXPECT_EQ(common::http::reason_phrase(304), "Not Modified");
    EXPECT_EQ(common::http::reason_phrase(599), "<unknown status code>");
    EXPECT_TRUE(common::http::valid_header_value("Bearer a\tb\xff"));
    EXPECT_FALSE(common::http::valid_header_value("a\nb"));
    EXPECT_FALSE(common::http::valid_header_value("a\x7f"));
    EXPECT_TRUE(common::http::visible_ascii("application/pdf; q=1"));
    EXPECT_FALSE(common::http::visible_ascii("caf\xc3\xa9"));
    EXPECT_EQ(common::http::resolve_reference("https://a.test/x/y?q", "../z"), "https://a.test/z");
}

}  // namespace
