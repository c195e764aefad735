#include "desktop/zotero/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

// Whether the client ends the connection (closes it or resets it) within `limit`, the server
// holding it open all the while; whatever else the client sends is read and dropped.
bool client_ends_within(int fd, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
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

    // An endless reply, held open: the check stops at its 64 KiB, lets go of the connection and
    // the status line decides. Its read limits here are far longer than the server holds on, so
    // a check that read on for more would still hold the connection when the server gives up.
    std::promise<bool> let_go;
    LoopbackServer endless([&let_go](int fd) {
        // A client that neither reads nor lets go cannot keep the server sending for ever.
        const timeval send_limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
        const std::string chunk(16 * 1024, 'x');
        for (int i = 0; i < 8; ++i) send_all(fd, chunk);  // twice the limit; the client's close ends it early
        let_go.set_value(client_ends_within(fd, 20s));
    });
    ConnectorOptions patient = at(endless.port());
    patient.connect_timeout = patient.io_timeout = patient.deadline = 120s;
    EXPECT_TRUE(detect_zotero_running(patient));
    EXPECT_TRUE(let_go.get_future().get()) << "the check still held the connection 20 s after the reply";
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

using Outcome = std::expected<ZoteroAvailabilityOutput, std::string>;

// The answer came from run `n` (outputs carry their run's number).
::testing::AssertionResult from_run(const Outcome& outcome, int n) {
    if (!outcome) return ::testing::AssertionFailure() << "failed: " << outcome.error();
    if (outcome->lastCheckedAt != std::to_string(n))
        return ::testing::AssertionFailure() << "from run " << outcome->lastCheckedAt << ", not run " << n;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult failed_with(const Outcome& outcome, std::string_view error) {
    if (outcome) return ::testing::AssertionFailure() << "answered from run " << outcome->lastCheckedAt;
    if (outcome.error() != error) return ::testing::AssertionFailure() << "failed: " << outcome.error();
    return ::testing::AssertionSuccess();
}

TEST(ZoteroProbe, CacheSharesReusesAndTimesOut) {
    ProbeCache cache;
    std::atomic<int> runs = 0;
    // Waits long enough for a loaded machine: a run that ends returns at once.
    const ProbeTimes minute{.reuse = 60s, .wait = 30s};
    auto slow = [&] {
        std::this_thread::sleep_for(100ms);
        return Outcome(output(++runs));
    };
    // Two requests at once share one run (one that comes late on a loaded machine reuses it).
    auto a = std::async(std::launch::async, [&] { return cache.get_or_probe(minute, slow); });
    auto b = std::async(std::launch::async, [&] { return cache.get_or_probe(minute, slow); });
    EXPECT_TRUE(from_run(a.get(), 1));
    EXPECT_TRUE(from_run(b.get(), 1));
    // The result was stored before either request returned.
    const auto stored_by = std::chrono::steady_clock::now();

    // Time that has passed is measured, not assumed: well past a minute's window read in the
    // wrong unit (60 ms), well inside the minute itself.
    while (std::chrono::steady_clock::now() - stored_by < 250ms) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(from_run(cache.get_or_probe(minute, slow), 1));
    EXPECT_EQ(runs, 1);
    // The same stored result, at least 250 ms old, is past a 100 ms window: probed again.
    EXPECT_TRUE(from_run(cache.get_or_probe({.reuse = 100ms, .wait = 30s}, slow), 2));

    // A run longer than the wait: the request times out, a later one joins the same run.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto held = [&runs, released] {
        released.wait();
        return Outcome(output(++runs));
    };
    EXPECT_TRUE(failed_with(cache.get_or_probe({.reuse = 0ms, .wait = 50ms}, held), "Zotero probe timed out"));
    release.set_value();
    const ProbeTimes join{.reuse = 0ms, .wait = 30s};
    auto not_joined = [] { return Outcome(output(0)); };
    EXPECT_TRUE(from_run(cache.get_or_probe(join, not_joined), 3));
    EXPECT_EQ(runs, 3);

    // A failed run drops the stored result.
    auto failing = [] { return Outcome(std::unexpected(std::string("boom"))); };
    EXPECT_TRUE(failed_with(cache.get_or_probe(join, failing), "Zotero probe worker failed: boom"));
    // A result still stored would be fresh for this request.
    EXPECT_TRUE(from_run(cache.get_or_probe(minute, slow), 4));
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
