// The extension connection of an agent runner, through the application's own attempt steps:
// enabling against the fake maker service pairs the scripted extension through the real
// quillary-browser-host and registers; without an extension, or with a failing host
// registration, enabling is refused cleanly. Then the checkpoint and token rules of the step.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "browser_host/tests/support.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/extension.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/tests/maker_fixture.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::Runner;

// Maps argument lines of the fake tolva to its replies; the longest key matching the leading words
// wins, so "--json daemon devices" and "--json browsers" stay apart. The entries have to agree
// with each other: the device list ties kDevice to browser "b-1", and the browser list reports the
// same "b-1" as an instance. "daemon start" runs the fake's daemon loop, which stays up until a
// stop signal.
json tolva_script() {
    return {{"daemon revoke --all", json::object()},
            {"daemon start", {{"daemon", true}}},
            {"daemon pair", {{"stdout", "ws://127.0.0.1:1/extension#pair-token\n"}}},
            {"--json daemon devices", {{"stdout", json::array({{{"device_id", kDevice}, {"browser_id", "b-1"}}}).dump()}}},
            {"--json browsers", {{"stdout", R"([{"instance_id":"b-1"}])"}}},
            {"--json session list", {{"stdout", "[]"}}}};
}

// Holds the fakes and the shortened limits for the tests below. The timing accessors return
// references to state shared by the whole process, so the values found at the start are saved and
// put back at the end, or they would leak into later tests.
class AgentExtension : public ::testing::Test {
protected:
    // The members are built before this body runs, so the values saved here already include
    // whatever short_timings has set, and the assignments that follow override them.
    AgentExtension() {
        saved_supervision = agent::supervision_timings();
        saved_checks = agent::task_check_timings();
        saved_limit = agent::activation_limit();
        agent::supervision_timings().open = 5000ms;
        agent::supervision_timings().retry_unit = 50ms;
        agent::supervision_timings().retry_cap = 200ms;
        agent::task_check_timings().stream_limit = 5000ms;
        agent::task_check_timings().replay_grace = 300ms;
        app.script(tolva_script());
        // The path carries the same "task-1" that enable_request() names; the task is reported as
        // running.
        fake.call({{"op", "route"},
                   {"path", "/api/v1/leafgate/tasks/task-1"},
                   {"json", {{"success", true}, {"data", {{"id", "task-1"}, {"type", "universal_run"}, {"status", "running"}}}}}});
        // One server-sent event for "run-1" saying that no client is connected yet. The blank line
        // at the end of the body is what completes the event.
        fake.call({{"op", "route"},
                   {"path", "/api/v1/leafgate/tasks/task-1/activities/stream"},
                   {"body", "event: browser_state\ndata: {\"taskId\":\"task-1\",\"runId\":\"run-1\",\"connection\":"
                            "{\"clientConnected\":false}}\n\n"}});
        // The "conn-1" given here is the connection_id that the first test expects back from
        // enabling.
        fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-1"}});
    }
    // Assigns through the returned references. This body runs before short_timings is destroyed,
    // so the overrides unwind in the reverse order of their making.
    ~AgentExtension() override {
        agent::supervision_timings() = saved_supervision;
        agent::task_check_timings() = saved_checks;
        agent::activation_limit() = saved_limit;
    }

    // A complete enable request for account "acct-1". Its task and run ids match the routes set up
    // in the constructor, and its origin is the fake maker's.
    agent::AgentRequest enable_request() {
        agent::AgentRequest r;
        r.action = "enable";
        r.account_id = "acct-1";
        r.api_origin = fake.origin();
        r.task_id = "task-1";
        r.run_id = "run-1";
        r.access_token = "tok";
        r.activation_id = "act-1";
        return r;
    }
    // Runs the request with the application's default steps on the state's executor and blocks the
    // test thread until it has finished. The wait is also what keeps the state reference valid for
    // the coroutine. Another thread must be running the executor, or get() would not return.
    std::expected<json, SkillError> control(FerruleState& state, agent::AgentRequest r) {
        return asio::co_spawn(state.executor(), agent_control(state, std::move(r), agent::default_steps(state)), asio::use_future).get();
    }

    agent::SupervisionTimings saved_supervision;
    agent::TaskCheckTimings saved_checks;
    std::chrono::milliseconds saved_limit{};
    ShortTimings short_timings;
    bridge::test::TempHome home;
    FakeMaker fake;
    AppDir app{FAKE_TOLVA_EXE};
};

TEST_F(AgentExtension, EnablingPairsTheExtensionAndRegistersThenDisableCleansUp) {
    // The host process and the extension exist before enabling starts, because the pairing takes
    // place inside the control() call.
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    FerruleState state(app.host());
    auto enabled = control(state, enable_request());
    ASSERT_TRUE(enabled) << enabled.error().to_json_text();
    EXPECT_EQ((*enabled)["transport"], "registered");
    EXPECT_EQ((*enabled)["connection_id"], "conn-1");
    auto connects = extension.calls("browser.connect");
    // Stops the test here on a wrong count, since the next lines index the first call.
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["accountId"], "acct-1");
    EXPECT_EQ(connects[0]["apiOrigin"], fake.origin());

    auto runner = state.agent.current("task-1");
    ASSERT_TRUE(runner);
    {
        std::lock_guard lock(runner->profile_mutex);
        EXPECT_EQ(runner->profile, "Default");
    }
    std::shared_ptr<std::atomic<bool>> flag;
    {
        // The guard lives only for this block, so the runtime lock is free again before the
        // disable request is sent.
        auto guard = run(state, state.runtime_lock.lock());
        ASSERT_TRUE(state.runtime.connection);
        flag = state.runtime.connection->ready;
        // The session registered on the pairing made for this runner, so it is kept at its end.
        ASSERT_TRUE(state.runtime.initial_connection);
        EXPECT_TRUE(state.runtime.initial_connection->load());
    }
    {
        std::lock_guard lock(runner->bound_mutex);
        // Compares the pointers, not the booleans: the runtime, the runner and the health record
        // must share one flag. With separate copies, a health check that clears its flag would not
        // reach the runner.
        EXPECT_EQ(runner->bound_connection, flag);
    }
    {
        std::lock_guard lock(state.agent.health_mutex);
        ASSERT_TRUE(state.agent.connection_health);
        EXPECT_EQ(state.agent.connection_health->account_id, "acct-1");
        EXPECT_EQ(state.agent.connection_health->api_origin, fake.origin());
        EXPECT_EQ(state.agent.connection_health->instance_id, "b-1");
        EXPECT_EQ(state.agent.connection_health->connected, flag);
    }
    EXPECT_TRUE(state.recovery_started.load());

    // Names the same task, account, origin and run as the enabling, but carries no access token or
    // activation id.
    agent::AgentRequest d;
    d.action = "disable";
    d.task_id = "task-1";
    d.account_id = "acct-1";
    d.api_origin = fake.origin();
    d.run_id = "run-1";
    auto disabled = control(state, d);
    ASSERT_TRUE(disabled) << disabled.error().to_json_text();
    EXPECT_EQ((*disabled)["stop_reason"], "user_disabled");
    EXPECT_EQ(fake.recv("bye")["message"]["reason"], "user_disabled");
    EXPECT_TRUE(runner->ended.load());
    EXPECT_FALSE(runner->needs_cleanup());
    // The shutdown coroutine runs through the state, so it has to finish before stop().
    run(state, shutdown(state));
    EXPECT_FALSE(state.runtime.daemon);
    state.stop();
}

TEST_F(AgentExtension, WithoutAnExtensionEnablingTimesOutAndNeverOpensTheControlChannel) {
    // Half of the 5000 ms allowed for opening, so the activation limit is the shorter of the two.
    // The fixture's destructor restores it.
    agent::activation_limit() = 2500ms;
    FerruleState state(app.host());
    auto refused = control(state, enable_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "BROWSER_CONNECT_TIMEOUT");
    // Waits briefly for one connection and expects the count to be still 0, so a channel opened
    // slightly late would be noticed too.
    EXPECT_EQ(fake.call({{"op", "wait_connection"}, {"count", 1}, {"timeout", 0.3}})["connections"], 0);
    {
        std::lock_guard lock(state.agent.health_mutex);
        EXPECT_FALSE(state.agent.connection_health);
    }
    auto runner = state.agent.current("task-1");
    // The refused runner may already be gone from the table or may still be stopping; both are
    // accepted. If it is still there, its end is awaited before the flag is read.
    if (runner) {
        run(state, agent::wait_for_runner_stop(runner));
        EXPECT_TRUE(runner->ended.load());
    }
    run(state, shutdown(state));
    state.stop();
}

TEST_F(AgentExtension, AFailingHostRegistrationRefusesBeforeTheRuntimeIsTouched) {
    auto host = app.host();
    // Replaces the registration step in a local copy of the host settings, so the fixture's app is
    // unchanged.
    host.register_host = []() -> std::expected<void, std::string> { return std::unexpected("Cannot write the host manifest."); };
    FerruleState state(std::move(host));
    auto refused = control(state, enable_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code + " " + refused.error().message, "host_registration_failed Cannot write the host manifest.");
    // With no daemon started and no recovery task running, stop() is enough here and no shutdown
    // is run.
    EXPECT_FALSE(state.runtime.daemon);
    EXPECT_FALSE(state.recovery_started.load());
    state.stop();
}

TEST_F(AgentExtension, PreparePairsAheadOfAnyRunnerAndTakesTheInitialConnectionOver) {
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    FerruleState state(app.host());
    // Prepare names an account and an origin but no task or run, so no runner is involved.
    agent::AgentRequest p;
    p.action = "prepare";
    p.account_id = "acct-1";
    p.api_origin = fake.origin();
    auto prepared = control(state, p);
    ASSERT_TRUE(prepared) << prepared.error().to_json_text();
    EXPECT_EQ(*prepared, (json{{"profile_id", "Default"}, {"browser_id", "b-1"}, {"connected", true}}));
    EXPECT_EQ(extension.calls("browser.connect").size(), 1u);
    {
        auto guard = run(state, state.runtime_lock.lock());
        EXPECT_TRUE(state.runtime.connection);
        // A connection exists without an initial token, because there is no runner that the
        // pairing was made for.
        EXPECT_FALSE(state.runtime.initial_connection);
    }
    // The runner enabled next reuses that pairing: no second connect.
    auto enabled = control(state, enable_request());
    ASSERT_TRUE(enabled) << enabled.error().to_json_text();
    EXPECT_EQ((*enabled)["transport"], "registered");
    // The count is cumulative, so it is still the one connect made by prepare.
    EXPECT_EQ(extension.calls("browser.connect").size(), 1u);
    // Same account, different origin: the existing pairing does not serve it and the request is
    // refused.
    p.api_origin = "http://127.0.0.1:1";
    EXPECT_FALSE(control(state, p));
    run(state, agent::stop_all(state));
    run(state, shutdown(state));
    state.stop();
}

TEST_F(AgentExtension, AMovedCallGenerationCancelsBeforeTheCheckpointIsLoaded) {
    FerruleState state(app.host());
    {
        Runtime saved;
        // Puts a checkpoint on disk through a separate Runtime. Without it, the final check that
        // state.runtime.recovery is empty would hold even if the step had tried to load one.
        saved.recovery = Recovery::make("acct-1", fake.origin(), "Default");
        ASSERT_TRUE(save_recovery(saved, app.paths()));
    }
    auto runner = std::make_shared<Runner>("task-1", "acct-1", fake.origin());
    // The token keeps the generation read here while the runner moves one ahead, so it is already
    // cancelled when connect_extension starts.
    auto generation = runner->call_generation.load();
    runner->call_generation.fetch_add(1);
    auto r = run(state, agent::connect_extension(state, app.paths(), std::nullopt, "acct-1", fake.origin(),
                                                 CancelToken{&runner->call_generation, generation}, runner));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + " " + r.error().message, "cancelled Browser enablement was cancelled.");
    EXPECT_FALSE(state.runtime.recovery);
    state.stop();
}

// Builds an active session on browser "b-1", owned by the given task under "run-1", or without an
// owner if no task is given. Request "r1" gets the session id "s-r1".
Session owned_session(std::string request, std::optional<std::string> task) {
    Session s;
    s.request_id = std::move(request);
    s.browser_id = "b-1";
    s.name = "S";
    s.id = "s-" + s.request_id;
    s.active = true;
    if (task) s.agent_owner = SessionOwner{*task, "run-1"};
    return s;
}

TEST(AgentExtensionRules, WhenACheckpointOfAnotherProfileMayBeSetAside) {
    Runtime rt;
    rt.recovery = Recovery::make("acct", "https://o.test", "p1");
    // Captures rt by reference, so each later change to its sessions or checkpoint counts in the
    // next call. Account and origin are fixed to those of the checkpoint.
    auto releasable = [&](std::optional<std::string> profile, std::optional<std::string> task, bool in_use, bool alive) {
        return agent::recovery_releasable(rt, "acct", "https://o.test", profile, task, in_use, alive);
    };
    EXPECT_TRUE(releasable("p2", std::nullopt, false, false));
    EXPECT_FALSE(releasable("p1", std::nullopt, false, false));  // the same profile
    EXPECT_FALSE(releasable(std::nullopt, std::nullopt, false, false));  // the enable action
    EXPECT_FALSE(releasable("p2", std::nullopt, true, false));
    // Profile "p2" would be releasable, as in the first case, but the checkpoint belongs to
    // another account.
    EXPECT_FALSE(agent::recovery_releasable(rt, "acct-2", "https://o.test", "p2", std::nullopt, false, false));
    rt.sessions.push_back(owned_session("r1", "task-1"));
    EXPECT_TRUE(releasable("p2", std::nullopt, false, false));   // nothing live to lose
    EXPECT_FALSE(releasable("p2", std::nullopt, false, true));   // a live session without a task
    EXPECT_TRUE(releasable("p2", "task-1", false, true));        // only this task's sessions
    rt.sessions.push_back(owned_session("r2", "task-2"));
    EXPECT_FALSE(releasable("p2", "task-1", false, true));       // another task's session would be lost
    rt.recovery.reset();
    // Without a checkpoint there is nothing to release, although no browser is alive and the
    // profile differs.
    EXPECT_FALSE(releasable("p2", "task-1", false, false));

    // A set-aside checkpoint comes back whole.
    agent::DetachedRecovery detached{Recovery::make("acct", "https://o.test", "p1"), {owned_session("r1", "task-1")}, "r1"};
    // Empties the runtime first, so that what is found afterwards can only have come from the
    // detached copy.
    rt.sessions.clear();
    rt.selected.reset();
    agent::restore_recovery(rt, std::move(detached));
    ASSERT_TRUE(rt.recovery);
    EXPECT_EQ(rt.recovery->profile_id, "p1");
    ASSERT_EQ(rt.sessions.size(), 1u);
    // The selection is kept by request id, "r1", not by the session id "s-r1".
    EXPECT_EQ(rt.selected, "r1");
}

TEST(AgentExtensionRules, InitialConnectionTokenAndBoundProfile) {
    Runtime rt;
    auto runner = std::make_shared<Runner>("task-1", "acct", "https://o.test");
    // A new connection gives the runtime and the runner one shared token, which starts as false.
    // In the first test it has become true once the session is registered.
    agent::bind_initial_connection(rt, runner, true);
    auto first = rt.initial_connection;
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->load());
    {
        std::lock_guard lock(runner->initial_mutex);
        EXPECT_EQ(runner->initial_connection, first);
    }
    agent::bind_initial_connection(rt, runner, false);  // the same connection reused: no new token
    EXPECT_EQ(rt.initial_connection, first);
    agent::bind_initial_connection(rt, nullptr, false);  // a pairing without a runner takes it over
    EXPECT_FALSE(rt.initial_connection);
    // The runtime has dropped its pointer, but the runner still holds the same token and now reads
    // true from it.
    EXPECT_TRUE(first->load());

    {
        std::lock_guard lock(runner->profile_mutex);
        runner->profile = "p1";
    }
    // Without a run id, the matching account and origin are enough to get the runner's profile.
    EXPECT_EQ(agent::runner_bound_profile(*runner, "acct", "https://o.test", std::nullopt), "p1");
    EXPECT_EQ(agent::runner_bound_profile(*runner, "acct", "https://o.test", "run-1"), std::nullopt);  // no run yet
    EXPECT_EQ(agent::runner_bound_profile(*runner, "acct-2", "https://o.test", std::nullopt), std::nullopt);
    // The stored profile is still "p1", but a runner asked to stop no longer offers it.
    runner->request_stop_as("finished");
    EXPECT_EQ(agent::runner_bound_profile(*runner, "acct", "https://o.test", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace desktop::automation::test
