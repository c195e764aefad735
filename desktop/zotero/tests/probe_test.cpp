#include "desktop/zotero/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <functional>
#include <future>
#include <thread>

#include "desktop/zotero/tests/loopback_server.hpp"

namespace desktop::zotero {
namespace {

using testing::LoopbackServer;
using testing::send_all;

using namespace std::chrono_literals;

ConnectorOptions at(std::uint16_t port) {
    ConnectorOptions o;
    o.port = port;
    o.deadline = 400ms;
    o.io_timeout = 200ms;
    return o;
}

TEST(ZoteroProbe, ConnectorReplies) {
    struct Case {
        const char* name;
        std::function<void(int)> serve;
        bool running;
    };
    const std::vector<Case> cases{
        {"200 with any body", [](int fd) { send_all(fd, "HTTP/1.1 200 OK\r\n\r\nwhatever"); }, true},
        {"404 naming Zotero", [](int fd) { send_all(fd, "HTTP/1.1 404 Not Found\r\n\r\nZotero is running"); }, true},
        {"connector banner", [](int fd) { send_all(fd, "Zotero Connector Server is Available"); }, true},
        {"404 plain", [](int fd) { send_all(fd, "HTTP/1.1 404 Not Found\r\n\r\nnope"); }, false},
        {"empty reply", [](int) {}, false},
        {"not UTF-8", [](int fd) { send_all(fd, "HTTP/1.1 200 OK\r\n\r\n\xff\xfe"); }, false},
    };
    for (const auto& c : cases) {
        LoopbackServer server(c.serve);
        EXPECT_EQ(detect_zotero_running(at(server.port())), c.running) << c.name;
    }
    // Nobody listening.
    std::uint16_t closed;
    { LoopbackServer gone([](int) {}); closed = gone.port(); }
    EXPECT_FALSE(detect_zotero_running(at(closed)));
}

// Holds the connection open until the client has closed its end, so only the client can end the
// exchange.
void until_the_client_closes(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    while (::poll(&p, 1, 30'000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

TEST(ZoteroProbe, StuckOrEndlessServersCannotHoldTheCheck) {
    // A whole "200" reply trickled a byte at a time over about a second, then closed: a check
    // without an overall deadline would read it all and say yes. The pauses are the trickle.
    LoopbackServer trickle([](int fd) {
        for (char c : std::string_view("HTTP/1.1 200 OK\r\n\r\n")) {
            send_all(fd, std::string(1, c));
            std::this_thread::sleep_for(50ms);
        }
    });
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(detect_zotero_running(at(trickle.port())));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);

    // An endless reply, held open: at most 64 KiB is read, then the status line decides. A
    // check that read on would wait for more and say no.
    LoopbackServer endless([](int fd) {
        send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
        const std::string chunk(16 * 1024, 'x');
        for (int i = 0; i < 20; ++i) send_all(fd, chunk);
        until_the_client_closes(fd);
    });
    began = std::chrono::steady_clock::now();
    EXPECT_TRUE(detect_zotero_running(at(endless.port())));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
}

TEST(ZoteroProbe, ChecksMakeTheOutput) {
    auto out = probe_zotero_availability(ProbeChecks{[] { return true; }, []() -> bool { throw std::runtime_error("x"); },
                                                     []() -> std::expected<std::filesystem::path, std::string> {
                                                         return std::unexpected(std::string("ZOTERO_DATABASE_NOT_FOUND"));
                                                     }});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isRunning);
    EXPECT_FALSE(out->isInstalled);
    EXPECT_FALSE(out->hasDatabase);
    EXPECT_TRUE(out->isAvailable);
    EXPECT_EQ(out->discoveryError, "ZOTERO_DATABASE_NOT_FOUND");
    EXPECT_NE(common::json::to_text(*out).find(R"("isAvailable":true,"resolvedDbPath":null,"discoveryError")"),
              std::string::npos);
}

ZoteroAvailabilityOutput output(int n) {
    ZoteroAvailabilityOutput o;
    o.lastCheckedAt = std::to_string(n);
    return o;
}

TEST(ZoteroProbe, CacheSharesReusesAndTimesOut) {
    ProbeCache cache;
    std::atomic<int> runs = 0;
    // Waits long enough for a loaded machine: a run that ends returns at once.
    const ProbeTimes times{.reuse = 200ms, .wait = 30s};
    auto slow = [&] {
        std::this_thread::sleep_for(100ms);
        return std::expected<ZoteroAvailabilityOutput, std::string>(output(++runs));
    };
    // Two requests at once share one run.
    auto a = std::async(std::launch::async, [&] { return cache.get_or_probe(times, slow); });
    auto b = std::async(std::launch::async, [&] { return cache.get_or_probe(times, slow); });
    EXPECT_EQ(a.get()->lastCheckedAt, "1");
    EXPECT_EQ(b.get()->lastCheckedAt, "1");
    // Fresh for a minute, whatever the machine's load.
    EXPECT_EQ(cache.get_or_probe({.reuse = 60s, .wait = 30s}, slow)->lastCheckedAt, "1");
    // The pause is the behaviour: the stored result ages past its 200 ms of reuse.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(cache.get_or_probe(times, slow)->lastCheckedAt, "2");  // stale: probed again

    // A run longer than the wait: the request times out, a later one joins the same run.
    const ProbeTimes short_wait{.reuse = 0ms, .wait = 50ms};
    auto slower = [&] {
        std::this_thread::sleep_for(200ms);
        return std::expected<ZoteroAvailabilityOutput, std::string>(output(++runs));
    };
    EXPECT_EQ(cache.get_or_probe(short_wait, slower).error(), "Zotero probe timed out");
    const ProbeTimes join{.reuse = 0ms, .wait = 30s};
    EXPECT_EQ(cache.get_or_probe(join, slower)->lastCheckedAt, "3");
    EXPECT_EQ(runs, 3);

    // A failed run drops the stored result.
    auto failing = [] { return std::expected<ZoteroAvailabilityOutput, std::string>(std::unexpected(std::string("boom"))); };
    EXPECT_EQ(cache.get_or_probe(join, failing).error(), "Zotero probe worker failed: boom");
    // A result still stored would be fresh for this request.
    EXPECT_EQ(cache.get_or_probe({.reuse = 60s, .wait = 30s}, slow)->lastCheckedAt, "4");
}

// However long a probe runs, it stays in flight and every request in the meantime shares it
// rather than starting another; its result is stored when a request sees it end.
TEST(ZoteroProbe, StuckProbeStaysSharedUntilItEnds) {
    ProbeCache cache;
    std::atomic<int> started = 0;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto stuck = [&started, released] {
        ++started;
        released.wait();
        return std::expected<ZoteroAvailabilityOutput, std::string>(output(7));
    };
    auto another = [&started] {
        ++started;
        return std::expected<ZoteroAvailabilityOutput, std::string>(output(8));
    };
    const ProbeTimes times{.reuse = 60s, .wait = 30ms};
    EXPECT_EQ(cache.get_or_probe(times, stuck).error(), "Zotero probe timed out");
    // The pause is the behaviour: longer than any check should take, and no age limit drops
    // the run in flight, so this is still the same probe.
    std::this_thread::sleep_for(10500ms);
    EXPECT_EQ(cache.get_or_probe(times, another).error(), "Zotero probe timed out");
    EXPECT_EQ(started, 1);
    release.set_value();
    const ProbeTimes patient{.reuse = 60s, .wait = 10s};
    EXPECT_EQ(cache.get_or_probe(patient, another)->lastCheckedAt, "7");
    EXPECT_EQ(cache.get_or_probe(patient, another)->lastCheckedAt, "7");  // stored
    EXPECT_EQ(started, 1);
}

// A check thread that cannot be started fails the probe; the ones already running are joined
// first, not left to end the process.
TEST(ZoteroProbe, CheckThreadThatCannotStartFailsTheProbe) {
    auto run = [] {
        std::atomic<int> starts = 0, ran = 0;
        ProbeChecks checks{[&] { return ++ran, true; }, [&] { return ++ran, true; },
                           [&]() -> std::expected<std::filesystem::path, std::string> {
                               ++ran;
                               return std::filesystem::path("/z");
                           },
                           [&](std::function<void()> body) {
                               if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
                               return std::thread(std::move(body));
                           }};
        auto out = probe_zotero_availability(checks);
        std::_Exit(!out && out.error().find("no thread") != std::string::npos && ran == 1 ? 0 : 3);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace desktop::zotero
