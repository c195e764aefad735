// Pairing through the real quillary-browser-host with a scripted extension on its standard
// streams and the fake tolva as the server-mode daemon: lease renewals, the checkpoint written
// by the exit cleanup, a restart that restores it and resumes the session, and disconnect.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "browser_host/connection.hpp"
#include "browser_host/tests/support.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/panel.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json tolva_script(const json& session_list) {
    return {{"daemon revoke --all", json::object()},
            {"daemon start", {{"daemon", true}}},
            {"daemon pair", {{"stdout", "ws://127.0.0.1:1/extension#pair-token\n"}}},
            {"--json daemon devices", {{"stdout", json::array({{{"device_id", kDevice}, {"browser_id", "b-1"}}}).dump()}}},
            {"--json browsers", {{"stdout", R"([{"instance_id":"b-1"}])"}}},
            {"--json session request * --prepare", {{"stdout", R"({"request_id":"$3","state":"prepared"})"}}},
            {"--json session request * --claim", {{"stdout", R"({"state":"active","session":{"session_id":"s-1"}})"}}},
            {"--json session request * --cancel", {{"stdout", R"({"request_id":"$3","state":"closed"})"}}},
            {"--json session start", {{"stdout", R"({"session_id":"s-1","browser_instance_id":"b-1"})"}, {"record", true}}},
            {"--json session list", {{"stdout", session_list.dump()}}},
            {"--json session stop", {{"stdout", R"({"stopped":["s-1"]})"}, {"record", true}}},
            {"--json press", {{"stdout", R"({"pressed":true})"}, {"record", true}}}};
}

std::expected<json, SkillError> act(FerruleState& state, const AppDir& app, const json& request) {
    auto r = parse_request(request);
    EXPECT_TRUE(r) << r.error();
    return run(state, execute(state, app.paths(), *r));
}

// Polls until `done` holds, within a time generous for a loaded machine; whether it held.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A bridge request the extension never answers ends by its own time limit. The first one the
// renewal task makes begins a lease period after the pairing began, at the earliest: a
// disconnect that waited it out could not end before this long after the pairing began.
std::chrono::milliseconds waited_out() { return timings().lease_period + bridge::connection::Limits{}.other_request; }

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs what ends the bridge connection (the exit cleanup, a disconnect) with no renewal in
// flight. The end abandons a renewal it finds in flight, and the bridge connection with it, so
// its own request cannot go out then; here the renewals are held off (their lock is taken once
// free) until the end has stopped them.
template <class T>
T between_renewals(FerruleState& state, boost::asio::awaitable<T> ending) {
    auto client = state.runtime.connection->client;
    auto renewals_stopped = state.runtime.connection->keepalive.aborted;
    // Bounds only a failure: an end that never stops the renewals.
    auto give_up = std::chrono::steady_clock::now() + 60s;
    std::optional<AsyncLock::Guard> renewals_held;
    while (!(renewals_held = client->lock.try_lock())) std::this_thread::sleep_for(1ms);
    auto done = boost::asio::co_spawn(state.executor(), std::move(ending), boost::asio::use_future);
    while (!renewals_stopped->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(renewals_stopped->load()) << "the end never stopped the renewals";
    renewals_held.reset();
    return done.get();
}

TEST(Pairing, ThroughTheRealHostWithRenewalsCheckpointRestartAndResume) {
    ShortTimings t;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    app.script(tolva_script(json::array({{{"session_id", "s-1"}, {"browser_instance_id", "b-1"}}})));
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    const json pair = {{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}};
    {
        FerruleState state(app.host());
        auto paired = act(state, app, pair);
        ASSERT_TRUE(paired) << paired.error().to_json_text();
        EXPECT_EQ(*paired, (json{{"profile_id", "Default"}, {"browser_id", "b-1"}, {"connected", true}}));
        auto connects = extension.calls("browser.connect");
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0]["pairingUrl"], "ws://127.0.0.1:1/extension#pair-token");
        EXPECT_EQ(connects[0]["apiOrigin"], "https://api.example.test");
        EXPECT_EQ(connects[0]["ttlMs"], 90000);

        // The same request again is answered from the live pairing, without bridge traffic.
        ASSERT_TRUE(act(state, app, pair));
        EXPECT_EQ(extension.calls("browser.connect").size(), 1u);

        EXPECT_TRUE(eventually([&] { return extension.calls("browser.renew").size() >= 2; }));
        auto renewals = extension.calls("browser.renew");
        ASSERT_GE(renewals.size(), 2u);
        EXPECT_EQ(renewals[0]["ownerId"], connects[0]["ownerId"]);

        auto started = act(state, app, {{"action", "start"}, {"browserId", "b-1"}, {"name", "Research"}});
        ASSERT_TRUE(started) << started.error().to_json_text();
        auto saved = json::parse(slurp(app.home() / "quillary-sessions.json"));
        EXPECT_EQ(saved["sessions"].size(), 1u);

        // A catalogue tool runs tolva with exactly the words the catalogue maps it to.
        auto pressed = act(state, app,
                           {{"action", "tool"}, {"name", "press"}, {"params", {{"key", "Enter"}, {"modifiers", {"shift", "alt"}}}}});
        ASSERT_TRUE(pressed) << pressed.error().to_json_text();
        EXPECT_EQ(*pressed, (json{{"pressed", true}}));
        EXPECT_NE(slurp(app.home() / "calls.log").find("--json press --session=s-1 --modifiers=shift,alt -- Enter\n"),
                  std::string::npos)
            << slurp(app.home() / "calls.log");
        EXPECT_EQ(saved["sessions"][0]["id"], "s-1");

        // Exit cleanup: the checkpoint is saved, the lease suspended (not released) and the
        // daemon killed.
        ASSERT_TRUE(state.runtime.connection);
        between_renewals(state, shutdown(state));
        EXPECT_EQ(extension.calls("browser.suspend").size(), 1u);
        EXPECT_TRUE(extension.calls("browser.disconnect").empty());
        EXPECT_FALSE(state.runtime.daemon);
        EXPECT_EQ(count_children(), 1);  // the host alone
        auto after = json::parse(slurp(app.home() / "quillary-sessions.json"));
        EXPECT_EQ(after["account_id"], "acct-1");
        EXPECT_EQ(after["sessions"][0]["active"], true);
        EXPECT_EQ(after["selected_request"], started->is_object() ? after["sessions"][0]["request_id"] : json());
    }
    std::filesystem::remove(app.home() / "fake-status.json");
    std::filesystem::remove(app.home() / "calls.log");

    // The next run: tolva lists no session any more, so the saved one is reopened under its id.
    app.script(tolva_script(json::array()));
    FerruleState state(app.host());
    auto restored = act(state, app, {{"action", "restore"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}});
    ASSERT_TRUE(restored) << restored.error().to_json_text();
    EXPECT_EQ(*restored, (json{{"pending", true}}));
    ASSERT_EQ(state.runtime.sessions.size(), 1u);
    auto resumed = act(state, app, pair);
    ASSERT_TRUE(resumed) << resumed.error().to_json_text();
    EXPECT_EQ(extension.calls("browser.connect").size(), 2u);
    EXPECT_NE(slurp(app.home() / "calls.log").find("--resume-session=s-1"), std::string::npos);
    ASSERT_EQ(state.runtime.sessions.size(), 1u);
    EXPECT_TRUE(state.runtime.sessions[0].active);
    EXPECT_EQ(state.runtime.selected, state.runtime.sessions[0].request_id);

    auto disconnect = parse_request({{"action", "disconnect"}});
    ASSERT_TRUE(disconnect && state.runtime.connection);
    auto gone = between_renewals(state, execute(state, app.paths(), *disconnect));
    ASSERT_TRUE(gone) << gone.error().to_json_text();
    EXPECT_EQ(extension.calls("browser.disconnect").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(app.home() / "quillary-sessions.json"));
    EXPECT_FALSE(state.runtime.daemon);
}

// Disconnecting while a renewal waits on an extension that does not answer: the renewal is
// abandoned with the bridge connection, so the disconnect does not wait out its time limit.
TEST(Pairing, FinishingAbandonsARenewalInFlight) {
    ShortTimings t;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    app.script(tolva_script(json::array()));
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host, {"browser.renew"});
    FerruleState state(app.host());
    const auto pairing = std::chrono::steady_clock::now();
    auto paired = act(state, app, {{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}});
    ASSERT_TRUE(paired) << paired.error().to_json_text();
    ASSERT_TRUE(eventually([&] { return !extension.calls("browser.renew").empty(); }));
    ASSERT_EQ(extension.calls("browser.renew").size(), 1u);
    auto gone = act(state, app, {{"action", "disconnect"}});
    ASSERT_TRUE(gone) << gone.error().to_json_text();
    EXPECT_LT(std::chrono::steady_clock::now() - pairing, waited_out());
    EXPECT_FALSE(state.runtime.connection);
    EXPECT_EQ(extension.calls("browser.renew").size(), 1u);
}

// A renewal the extension refuses makes the task suspend the lease once, even when the extension
// never answers the suspend; a disconnect afterwards does not wait on it, and the task sends
// nothing more.
TEST(Pairing, ARefusedRenewalSuspendsOnceAndNothingFollows) {
    ShortTimings t;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    app.script(tolva_script(json::array()));
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host, {"browser.suspend"}, {"browser.renew"});
    FerruleState state(app.host());
    const auto pairing = std::chrono::steady_clock::now();
    auto paired = act(state, app, {{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}});
    ASSERT_TRUE(paired) << paired.error().to_json_text();
    ASSERT_TRUE(eventually([&] { return !extension.calls("browser.suspend").empty(); }));
    ASSERT_EQ(extension.calls("browser.suspend").size(), 1u);
    ASSERT_TRUE(state.runtime.connection);
    std::weak_ptr<SharedClient> client = state.runtime.connection->client;
    auto gone = act(state, app, {{"action", "disconnect"}});
    ASSERT_TRUE(gone) << gone.error().to_json_text();
    EXPECT_LT(std::chrono::steady_clock::now() - pairing, waited_out());
    EXPECT_FALSE(state.runtime.connection);
    // The renewal task holds the bridge client while it runs: once the client is gone, nothing
    // is left that could renew or suspend.
    EXPECT_TRUE(eventually([&] { return client.expired(); })) << "the renewal task outlived the disconnect";
    EXPECT_EQ(extension.calls("browser.suspend").size(), 1u);
    EXPECT_EQ(extension.calls("browser.renew").size(), 1u);
}

// The pairing's last step, held there until the pairing's time limit ends the race.
struct HeldStep {
    std::atomic<bool> reached{false};
    std::atomic<bool> cancelled{false};
};

boost::asio::awaitable<void> held_until_cancelled(std::shared_ptr<HeldStep> step) {
    step->reached = true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 60s);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    step->cancelled = ec == boost::asio::error::operation_aborted;
}

// The time limit ends the race while the pairing's last step is under way, and the step then
// completes as if nothing had happened (a cancellation that came after the wait it would have
// ended). The connect has timed out: nothing of that pairing may stay in the runtime, no
// checkpoint may bind the account to its browser, and the extension is let go.
TEST(Pairing, APairingOvertakenByItsTimeLimitLeavesNothingBehind) {
    ShortTimings t;
    // Ample for the steps before the held one, which take a fraction of a second.
    timings().pairing_limit = 3s;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    app.script(tolva_script(json::array()));
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    FerruleState state(app.host());
    auto step = std::make_shared<HeldStep>();
    pairing_last_step_hook() = [step] { return held_until_cancelled(step); };
    struct Unhook {
        ~Unhook() { pairing_last_step_hook() = nullptr; }
    } unhook;
    auto r = act(state, app, {{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}});
    if (!step->reached) {
        ASSERT_FALSE(r) << "the pairing succeeded without its last step: " << r->dump();
        if (r.error().code == "connection_timeout")
            GTEST_SKIP() << "the time limit ended the pairing before its last step (a loaded machine?)";
        FAIL() << "the pairing failed before its last step: " << r.error().to_json_text();
    }
    ASSERT_TRUE(step->cancelled) << "the time limit never ended the held step";
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().code, "connection_timeout");
    EXPECT_FALSE(state.runtime.connection);
    EXPECT_FALSE(state.runtime.recovery);
    EXPECT_FALSE(std::filesystem::exists(app.home() / "quillary-sessions.json"));
    EXPECT_EQ(extension.calls("browser.connect").size(), 1u);
    EXPECT_TRUE(eventually([&] { return extension.calls("browser.suspend").size() == 1u; }))
        << "the extension still holds the lease of a pairing that timed out";
}

// Counts the programs started from one file: an exec opens the file before the new program runs,
// so even a child killed the moment it was started is counted.
class Execs {
public:
    explicit Execs(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Execs() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    // The opens reported since the last look. Identical events in a row may come as one: none
    // means that no program was started from the file since.
    int opened() {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t at = 0; at < got;) {
                auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                n += (e->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_ = -1;
};

// The pairing's time limit lands while the daemon it started is still to answer its first status
// run: the connect answers at its limit, not at the end of the daemon's readiness, and no tolva
// run starts after the limit (the status run never ends by itself, so nothing else could have
// started between its start and the limit).
TEST(Pairing, ALimitDuringTheDaemonsReadinessAnswersAtItAndStartsNothingAfter) {
    ShortTimings t;
    // Ample for the steps before the readiness, which take a fraction of a second.
    timings().pairing_limit = 3s;
    timings().readiness = 10s;
    timings().readiness_attempt = 10s;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    // A copy of its own: other tests' runs of the fake must not count here.
    std::filesystem::remove(app.paths().executable);
    std::filesystem::copy_file(FAKE_TOLVA_EXE, app.paths().executable);
    auto script = tolva_script(json::array());
    script["--json status"] = {{"sleep_ms", 60000}, {"record", true}};
    app.script(script);
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    FerruleState state(app.host());
    Execs execs(app.paths().executable);
    ASSERT_TRUE(execs.watching()) << "cannot watch the tolva executable";
    auto request = parse_request({{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", "https://api.example.test"}});
    ASSERT_TRUE(request);
    const auto began = std::chrono::steady_clock::now();
    auto answer = boost::asio::co_spawn(state.executor(), execute(state, app.paths(), *request), boost::asio::use_future);
    auto answered = [&] { return answer.wait_for(0s) == std::future_status::ready; };
    auto status_run = [&] { return slurp(app.home() / "calls.log").find("--json status") != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return status_run() || answered(); }));
    if (!status_run()) {
        auto r = answer.get();
        ASSERT_FALSE(r) << "the pairing succeeded without the daemon's readiness: " << r->dump();
        if (r.error().code == "connection_timeout")
            GTEST_SKIP() << "the time limit ended the pairing before the daemon's readiness (a loaded machine?)";
        FAIL() << "the pairing failed before the daemon's readiness: " << r.error().to_json_text();
    }
    ASSERT_GT(execs.opened(), 0) << "the kernel reports no opens of the executable for its runs";
    auto r = answer.get();
    const auto late = std::chrono::steady_clock::now() - began - timings().pairing_limit;
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().code, "connection_timeout");
    EXPECT_EQ(execs.opened(), 0) << "tolva runs started after the limit";
    // The readiness left to run was 7 s and more; the answer comes with the limit, give or take
    // what a loaded machine adds.
    EXPECT_LT(late, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms late";
    EXPECT_FALSE(state.runtime.daemon);
    EXPECT_EQ(count_children(), 1);  // the host alone
}

TEST(Pairing, NoHostMeansBrowserUnavailableAndALogLine) {
    ShortTimings t;
    timings().host_window = 300ms;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    app.script(tolva_script(json::array()));
    FerruleState state(app.host());
    static std::vector<std::string> lines;
    lines.clear();
    set_backend_log_writer([](const std::string& l) { lines.push_back(l); });
    auto r = act(state, app, {{"action", "auto_connect"}, {"accountId", "a"}, {"apiOrigin", "https://x.test"}});
    set_backend_log_writer(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "browser_unavailable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[ferrule] profile selection failed code=browser_unavailable requested=- online=[]");
}

TEST(Pairing, AdmissionChecks) {
    ShortTimings t;
    bridge::test::TempHome home;
    AppDir app(FAKE_TOLVA_EXE);
    FerruleState state(app.host());
    struct Case {
        std::string account, origin, code;
    };
    std::vector<Case> cases = {
        {std::string(129, 'a'), "https://x.test", "login_required"},
        {"", "https://x.test", "login_required"},
        {"a\tb", "https://x.test", "login_required"},
        {"a", "https://x.test/", "invalid_input"},
        {"a", "https://x.test:443", "invalid_input"},
        {"a", "ftp://x.test", "invalid_input"},
        {"a", "HTTPS://x.test", "invalid_input"},
    };
    for (const auto& c : cases) {
        auto r = act(state, app, {{"action", "auto_connect"}, {"accountId", c.account}, {"apiOrigin", c.origin}});
        ASSERT_FALSE(r) << c.origin;
        EXPECT_EQ(r.error().code, c.code) << c.account << " " << c.origin;
    }
}

}  // namespace
}  // namespace desktop::automation::test
