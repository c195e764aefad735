// A runner's life against the fake maker service: enabling reaches "registered" with the
// credentials on the wire, refused and stalled upgrades map to their codes and to a retry or an
// end, the activation deadline, a user stop that says bye and ends the runner, and the cancels of
// enable attempts within their scope.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/disabled.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/reconcile.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/tests/maker_fixture.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::Runner;

asio::awaitable<std::expected<std::string, SkillError>> version_of(std::string v) { co_return v; }
asio::awaitable<std::expected<json, SkillError>> paired(std::optional<std::string>, std::shared_ptr<Runner>, std::uint64_t) {
    co_return json::parse(R"({"profile_id":"profile-9"})");
}
asio::awaitable<json> answer(agent::Call call, std::shared_ptr<Runner>, agent::Credentials, std::uint64_t) {
    co_return agent::result_error(call.call_id, "failed", "COMMAND_NOT_AVAILABLE", "Command is not enabled by this connection.");
}

asio::awaitable<std::expected<std::optional<agent::ObservedRun>, SkillError>> nth_run(std::shared_ptr<std::atomic<int>> calls) {
    // The task checks of the attempt see no run yet; the watcher's later look finds one.
    if (calls->fetch_add(1) == 0) co_return std::optional<agent::ObservedRun>();
    agent::ObservedRun run;
    run.run_id = "run-from-stream";
    co_return std::optional<agent::ObservedRun>(run);
}

agent::AttemptSteps steps(std::string version = "0.4.1") {
    agent::AttemptSteps s;
    s.tolva_version = [version] { return version_of(version); };
    s.connect_extension = [](std::optional<std::string> p, std::shared_ptr<Runner> r, std::uint64_t g) { return paired(p, r, g); };
    s.connection_serves = [](const Runner&) { return true; };
    s.execute = [](agent::Call c, std::shared_ptr<Runner> r, agent::Credentials k, std::uint64_t g) { return answer(c, r, k, g); };
    return s;
}

class Supervise : public ::testing::Test {
protected:
    Supervise() {
        saved = agent::supervision_timings();
        auto& t = agent::supervision_timings();
        t.open = 1500ms;
        t.retry_unit = 50ms;
        t.retry_cap = 250ms;
        t.stop_wait = 20s;
    }
    ~Supervise() override {
        state.stop();
        agent::supervision_timings() = saved;
    }

    struct Enabled {
        std::shared_ptr<Runner> runner;
        std::shared_ptr<agent::Readiness> activation = std::make_shared<agent::Readiness>();
        std::future<void> task;
        std::optional<std::expected<void, SkillError>> answer() {
            for (int i = 0; i < 3000; ++i) {
                if (auto p = activation->poll()) return *p;
                std::this_thread::sleep_for(10ms);
            }
            return std::unexpected(SkillError::make("test", "no answer"));
        }
        bool ended() { return task.wait_for(30s) == std::future_status::ready && runner->ended.load(); }
    };

    Enabled enable(agent::AttemptSteps s, std::chrono::milliseconds deadline = 20s, std::optional<std::string> canary = "grey") {
        Enabled e;
        e.runner = std::make_shared<Runner>("task-7", "acct", fake.origin());
        agent::SupervisionInputs in{e.runner, "secret-token", canary, std::nullopt, std::chrono::steady_clock::now() + deadline,
                                    e.activation};
        e.task = asio::co_spawn(state.executor(), agent::supervise(state, std::move(s), std::move(in)), asio::use_future);
        return e;
    }

    // The test steps with the application's own reconciliation against the fake service.
    agent::AttemptSteps reconciling_steps() {
        auto s = steps();
        s.reconcile_results = [this](std::shared_ptr<Runner> runner, agent::Credentials c, std::shared_ptr<const std::atomic<bool>> stop) {
            return agent::reconcile_results(state, std::move(runner), std::move(c.first), std::move(c.second), std::move(stop));
        };
        return s;
    }

    static std::string text(const std::optional<std::expected<void, SkillError>>& a) {
        if (!a) return "dropped";
        return *a ? "success" : a->error().code + " " + a->error().message;
    }

    agent::SupervisionTimings saved;
    FakeMaker fake;
    AppDir app{FAKE_TOLVA_EXE};
    FerruleState state{app.host()};
};

TEST_F(Supervise, EnablingRegistersWithTheCredentialsThenAUserStopSaysByeAndEnds) {
    fake.call({{"op", "handshake"}, {"commands", {"status", "navigate"}}, {"connection", "conn-7"}});
    auto e = enable(steps());
    EXPECT_EQ(text(e.answer()), "success");
    auto snap = e.runner->snapshot();
    EXPECT_EQ(snap.transport, "registered");
    EXPECT_EQ(snap.connection_id, "conn-7");
    {
        std::lock_guard lock(e.runner->profile_mutex);
        EXPECT_EQ(e.runner->profile, "profile-9");
    }
    auto log = fake.call({{"op", "log"}})["log"];
    ASSERT_FALSE(log.empty());
    const auto& upgrade = log.back();
    EXPECT_EQ(upgrade["path"], "/api/v1/leafgate/tasks/task-7/browser-control/client");
    EXPECT_EQ(upgrade["headers"]["authorization"], "Bearer secret-token");
    EXPECT_EQ(upgrade["headers"]["sec-websocket-protocol"], "quillary.browser.v1");
    EXPECT_EQ(upgrade["headers"]["x-canary"], "grey");
    EXPECT_EQ(fake.recv("hello")["message"]["tolvaVersion"], "0.4.1");

    e.runner->request_stop_as("user_disabled");
    EXPECT_EQ(fake.recv("bye")["message"]["reason"], "user_disabled");
    EXPECT_TRUE(e.ended());
    auto waited = asio::co_spawn(state.executor(), agent::wait_for_runner_stop(e.runner), asio::use_future);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

TEST_F(Supervise, TheRunWatcherAdoptsTheRunOfARunnerEnabledWithoutOne) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}});
    auto s = steps();
    auto calls = std::make_shared<std::atomic<int>>(0);
    s.current_run = [calls](std::shared_ptr<Runner>, agent::Credentials) { return nth_run(calls); };
    auto e = enable(s);
    EXPECT_EQ(text(e.answer()), "success");
    for (int i = 0; i < 500 && !e.runner->snapshot().run_id; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(e.runner->snapshot().run_id, "run-from-stream");
    EXPECT_EQ(calls->load(), 2);
    e.runner->request_stop_as("finished");
    EXPECT_TRUE(e.ended());
}

TEST_F(Supervise, RefusedUpgradesEndTheRunnerOrRetry) {
    struct Case {
        json upgrade;
        std::string answer;
        std::optional<std::string> stop_reason;
    };
    std::vector<Case> cases = {
        {{{"status", 401}}, "BROWSER_AUTH_EXPIRED Browser service rejected connection (HTTP 401).", std::nullopt},
        {{{"status", 403}}, "BROWSER_TASK_UNAVAILABLE Browser service rejected connection (HTTP 403).", "run_changed"},
        {{{"status", 404}}, "BROWSER_TASK_UNAVAILABLE Browser service rejected connection (HTTP 404).", "run_changed"},
        {{{"subprotocol", nullptr}}, "BROWSER_PROTOCOL_MISMATCH Browser service did not select protocol v1.", std::nullopt},
        {{{"subprotocol", "quillary.browser.v2"}}, "BROWSER_PROTOCOL_MISMATCH Browser service did not select protocol v1.", std::nullopt},
    };
    for (const auto& c : cases) {
        json cmd = c.upgrade;
        cmd["op"] = "upgrade";
        fake.call(cmd);
        auto e = enable(steps());
        EXPECT_EQ(text(e.answer()), c.answer);
        EXPECT_TRUE(e.ended());
        EXPECT_EQ(e.runner->snapshot().stop_reason, c.stop_reason) << c.answer;
        EXPECT_EQ(e.runner->snapshot().error.value_or(json())["code"], c.answer.substr(0, c.answer.find(' ')));
    }

    // A server error and a stalled upgrade are retried until the activation deadline, which
    // stops the runner as "finished".
    for (json upgrade : {json{{"status", 503}}, json{{"stall", true}}}) {
        upgrade["op"] = "upgrade";
        fake.call(upgrade);
        auto before = fake.call({{"op", "log"}})["log"].size();
        auto e = enable(steps(), 2500ms);
        EXPECT_EQ(text(e.answer()),
                  "BROWSER_CONNECT_TIMEOUT Browser activation timed out. Open the browser, enable the Quillary extension, then try again.");
        EXPECT_TRUE(e.ended());
        EXPECT_EQ(e.runner->snapshot().stop_reason, "finished");
        auto after = fake.call({{"op", "log"}})["log"].size();
        EXPECT_GE(after - before, 2u) << upgrade.dump();
    }
}

TEST_F(Supervise, AnIncompatibleToolEndsTheRunnerWithoutContactingTheService) {
    auto before = fake.call({{"op", "log"}})["log"].size();
    auto e = enable(steps("0.4.2"));
    EXPECT_EQ(text(e.answer()), "version_mismatch The packaged Ferrule version is incompatible.");
    EXPECT_TRUE(e.ended());
    EXPECT_EQ(fake.call({{"op", "log"}})["log"].size(), before);
    EXPECT_TRUE(agent::retryable_connection("BROWSER_CONNECT_FAILED"));
    EXPECT_FALSE(agent::retryable_connection("browser_connect_failed"));
    EXPECT_FALSE(agent::retryable_connection("BROWSER_AUTH_EXPIRED"));
}

TEST(CancelInScope, ScopeOwnerAndGenerations) {
    AgentState agent_state;
    auto current = std::make_shared<Runner>("t1", "acct", "https://q.example");
    current->status.run_id = "r1";
    current->status.activation_id = "a1";
    ASSERT_TRUE(agent_state.insert_current("t1", current, agent_state.stop_epoch(), agent_state.task_generation("t1")));

    auto other = agent_state.cancel_in_scope("t1", std::nullopt, "user_disabled", AgentState::Scope{"acct", "https://q.example", "r2"});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "Browser stop belongs to another account or run.");
    EXPECT_FALSE(current->stop_requested.load());
    EXPECT_EQ(agent_state.task_generation("t1"), 0u);

    // Another activation id leaves the current runner alone, and does not move the generation.
    auto none = agent_state.cancel_in_scope("t1", std::string("a9"), "user_disabled", AgentState::Scope{"acct", "https://q.example", "r2"});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(agent_state.task_generation("t1"), 0u);

    // An attempt in progress is cancelled and its runner ended; the current runner is the one to wait for.
    auto provisional = std::make_shared<Runner>("t1", "acct", "https://q.example");
    provisional->status.run_id = "r1";
    auto pending = agent_state.track_activation("t1", std::string("a2"), provisional);
    ASSERT_TRUE(pending);
    auto stopped = agent_state.cancel_in_scope("t1", std::nullopt, "user_disabled", AgentState::Scope{"acct", "https://q.example", "r1"});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, current);
    EXPECT_EQ(current->snapshot().stop_reason, "user_disabled");
    EXPECT_TRUE(provisional->ended.load());
    EXPECT_EQ(agent_state.task_generation("t1"), 1u);
    EXPECT_EQ(pending->check("t1").error().code, "cancelled");
}

TEST_F(Supervise, AWaitingActivationGivesUpWhenCancelled) {
    auto runner = std::make_shared<Runner>("t2", "acct", fake.origin());
    auto pending = state.agent.track_activation("t2", std::string("a1"), runner);
    ASSERT_TRUE(pending);
    auto gate = state.agent.activation_gate("t2");
    auto held = gate->try_lock();
    ASSERT_TRUE(held);
    // The gate is held elsewhere: the wait for it ends with "cancelled" once a disable cancels it.
    auto waited = asio::co_spawn(state.executor(), pending->wait("t2", gate->lock(), std::chrono::steady_clock::now() + 20s),
                                 asio::use_future);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(state.agent.cancel_in_scope("t2", std::string("a1"), "user_disabled", std::nullopt));
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Browser enablement was cancelled.");
}

agent::AgentRequest request(const std::string& action) {
    agent::AgentRequest r;
    r.action = action;
    return r;
}

TEST_F(Supervise, ControlActionsRefuseBadContextsBeforeActing) {
    auto control = [&](agent::AgentRequest r) {
        auto out = asio::co_spawn(state.executor(), agent_control(state, std::move(r), steps()), asio::use_future).get();
        return out ? out->dump() : out.error().code + " " + out.error().message;
    };
    auto enable_request = [&] {
        auto r = request("enable");
        r.account_id = "acct";
        r.api_origin = fake.origin();
        r.task_id = "task-8";
        r.access_token = "tok";
        return r;
    };
    const std::string bad_auth = "INVALID_BROWSER_COMMAND Invalid browser authentication context.";
    auto r = enable_request();
    r.canary = "green";
    EXPECT_EQ(control(r), bad_auth);
    r = enable_request();
    r.access_token = std::string(16385, 'a');
    EXPECT_EQ(control(r), bad_auth);
    r = enable_request();
    r.access_token = "a\tb";
    EXPECT_EQ(control(r), bad_auth);
    r = enable_request();
    r.api_origin = fake.origin() + "/";
    EXPECT_EQ(control(r), "INVALID_BROWSER_COMMAND Use the authenticated Quillary HTTPS API origin and an actual task ID.");

    auto st = request("status");
    st.api_origin = fake.origin();
    EXPECT_EQ(control(st), "INVALID_BROWSER_COMMAND Invalid browser status scope.");
    st = request("status");
    st.run_id = "r1";
    EXPECT_EQ(control(st), "INVALID_BROWSER_COMMAND Invalid browser status run.");
    EXPECT_EQ(control(request("status")), "[]");

    auto d = request("disable");
    d.task_id = "task-8";
    d.reason = "browser_unavailable";
    EXPECT_EQ(control(d), "INVALID_BROWSER_COMMAND Invalid browser cancellation context.");
    d.reason.reset();
    d.account_id = "acct";
    d.api_origin = fake.origin();
    EXPECT_EQ(control(d), "INVALID_BROWSER_COMMAND Invalid browser stop scope.");
    d = request("disable");
    d.task_id = "nobody";
    EXPECT_EQ(control(d), "null");
    EXPECT_EQ(control(request("disable_all")), "null");
}

TEST_F(Supervise, EnableReuseDisableAndTheRestartProtection) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-8"}});
    auto control = [&](agent::AgentRequest r) {
        return asio::co_spawn(state.executor(), agent_control(state, std::move(r), steps()), asio::use_future).get();
    };
    auto r = request("enable");
    r.account_id = "acct";
    r.api_origin = fake.origin();
    r.task_id = "task-8";
    r.access_token = "tok";
    r.run_id = "run-8";
    r.activation_id = "act-1";
    auto enabled = control(r);
    ASSERT_TRUE(enabled) << enabled.error().message;
    EXPECT_EQ((*enabled)["transport"], "registered");
    EXPECT_EQ((*enabled)["run_id"], "run-8");
    EXPECT_EQ((*enabled)["connection_id"], "conn-8");

    // The same run again reuses the registered runner under the new activation.
    r.activation_id = "act-2";
    auto again = control(r);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["activation_id"], "act-2");
    EXPECT_EQ(fake.call({{"op", "wait_connection"}, {"count", 2}, {"timeout", 0.3}})["connections"], 1);

    auto d = request("disable");
    d.task_id = "task-8";
    d.account_id = "acct";
    d.api_origin = fake.origin();
    d.run_id = "run-8";
    auto disabled = control(d);
    ASSERT_TRUE(disabled) << disabled.error().message;
    EXPECT_EQ((*disabled)["stop_reason"], "user_disabled");
    EXPECT_EQ(fake.recv("bye")["message"]["reason"], "user_disabled");

    // The disabled run is refused until the service starts another run.
    r.activation_id = "act-3";
    auto refused = control(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code + " " + refused.error().message, "BROWSER_NOT_READY Browser control was disabled for this run.");
}

TEST_F(Supervise, StatusOfARunShowsADisabledAttemptWhoseProtectionIsUnsaved) {
    auto provisional = std::make_shared<Runner>("task-5", "acct", fake.origin());
    provisional->status.run_id = "run-5";
    auto tracked = state.agent.track_activation("task-5", std::string("act-5"), provisional);
    ASSERT_TRUE(tracked);
    std::optional<agent::PendingActivation> pending(std::move(*tracked));
    ASSERT_TRUE(state.agent.cancel_in_scope("task-5", std::nullopt, "user_disabled", AgentState::Scope{"acct", fake.origin(), "run-5"}));
    pending.reset();  // the attempt gives up; its entry stays while the run's record is unsaved
    auto status = [&](std::optional<std::string> account) {
        auto r = request("status");
        r.task_id = "task-5";
        r.run_id = "run-5";
        if (account) {
            r.account_id = account;
            r.api_origin = fake.origin();
        }
        auto out = asio::co_spawn(state.executor(), agent_control(state, std::move(r), steps()), asio::use_future).get();
        EXPECT_TRUE(out);
        return out ? *out : json();
    };
    auto shown = status("acct");
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["error"]["code"], "BROWSER_STOP_UNCONFIRMED");
    EXPECT_EQ(status("other"), json::array());
    EXPECT_EQ(status(std::nullopt), json::array());  // without the account scope only current runners
}

TEST_F(Supervise, DisablingAllRemembersEveryRunAsDisabledByTheUser) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-9"}});
    auto control = [&](agent::AgentRequest r) {
        return asio::co_spawn(state.executor(), agent_control(state, std::move(r), steps()), asio::use_future).get();
    };
    auto r = request("enable");
    r.account_id = "acct";
    r.api_origin = fake.origin();
    r.task_id = "task-9";
    r.access_token = "tok";
    r.run_id = "run-9";
    auto enabled = control(r);
    ASSERT_TRUE(enabled) << enabled.error().message;
    auto runner = state.agent.current("task-9");
    ASSERT_TRUE(runner);

    auto all = control(request("disable_all"));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, nullptr);
    EXPECT_EQ(fake.recv("bye")["message"]["reason"], "user_disabled");
    EXPECT_TRUE(runner->ended.load());
    EXPECT_EQ(runner->snapshot().stop_reason, "user_disabled");
    auto record = disabled::read(app.home(), "acct", fake.origin(), "task-9", "run-9");
    ASSERT_TRUE(record);
    EXPECT_TRUE(*record);

    // A new application on the same data still refuses the run.
    state.stop();
    FerruleState restarted(app.host());
    auto refused = asio::co_spawn(restarted.executor(), agent_control(restarted, r, steps()), asio::use_future).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code + " " + refused.error().message, "BROWSER_NOT_READY Browser control was disabled for this run.");
}

// A task check that holds its enable at the task's gate until the test lets it go, then finds
// the task not running.
asio::awaitable<std::expected<void, SkillError>> held_check(std::shared_ptr<std::atomic<bool>> entered,
                                                             std::shared_ptr<std::atomic<bool>> release) {
    entered->store(true);
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release->load()) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(SkillError::make("BROWSER_TASK_NOT_RUNNING", "not running"));
}

std::string outcome_text(const std::expected<json, SkillError>& r) { return r ? r->dump() : r.error().code + " " + r.error().message; }

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Two enables of one task: the second waits at the gate and is cancelled by a disable, or runs
// out of time, while the first holds it. The first then returns and drops the last reference to
// the gate; the abandoned wait must have left the gate's queue rather than be handed the permit
// of a freed gate. Run under AddressSanitizer, a wait left behind is a use after free.
TEST_F(Supervise, AnAbandonedGateWaitLeavesTheQueueBeforeTheGateGoes) {
    const auto saved_limit = agent::activation_limit();
    for (int round = 0; round < 12; ++round) {
        const bool by_timeout = round % 2 == 1;
        SCOPED_TRACE(by_timeout ? "timed out" : "cancelled");
        agent::activation_limit() = 20s;
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto s = steps();
        s.wait_for_running_task = [entered, release](std::shared_ptr<Runner>, agent::Credentials) { return held_check(entered, release); };
        auto enable_as = [&](std::string activation) {
            auto r = request("enable");
            r.account_id = "acct";
            r.api_origin = fake.origin();
            r.task_id = "task-g";
            r.access_token = "tok";
            r.activation_id = std::move(activation);
            return asio::co_spawn(state.executor(), agent_control(state, std::move(r), s), asio::use_future);
        };
        auto first = enable_as("a1");
        ASSERT_TRUE(eventually([&] { return entered->load(); }));
        if (by_timeout) agent::activation_limit() = 150ms;
        auto second = enable_as("a2");
        ASSERT_TRUE(eventually([&] { return state.agent.activation_gate("task-g")->queued() == 1; }));
        if (!by_timeout) {
            auto d = request("disable");
            d.task_id = "task-g";
            d.activation_id = "a2";
            d.reason = "cancelled";
            ASSERT_TRUE(asio::co_spawn(state.executor(), agent_control(state, std::move(d), s), asio::use_future).get());
        }
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome_text(second.get()), by_timeout ? "BROWSER_CONNECT_TIMEOUT " + std::string(agent::kActivationTimeout)
                                                         : "cancelled Browser enablement was cancelled.");
        // Nothing of the abandoned wait is left in the queue.
        EXPECT_TRUE(eventually([&] { return state.agent.activation_gate("task-g")->queued() == 0; }, 2s));
        release->store(true);
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(outcome_text(first.get()), "BROWSER_TASK_NOT_RUNNING not running");
        // The gate is free for the next enable at once.
        auto gate = state.agent.activation_gate("task-g");
        EXPECT_TRUE(eventually([&] { return !gate->locked(); }, 2s));
    }
    agent::activation_limit() = saved_limit;
}

// A runner disabled before its session was ready, whose session then ends cleanly: the enable
// waiting for it learns at once that the activation ended, without holding the gate to its
// deadline.
TEST_F(Supervise, ADisableBeforeReadinessAnswersTheWaitingEnableAtOnce) {
    const auto saved_limit = agent::activation_limit();
    agent::activation_limit() = 15s;
    auto r = request("enable");
    r.account_id = "acct";
    r.api_origin = fake.origin();
    r.task_id = "task-r";
    r.access_token = "tok";
    const auto started = std::chrono::steady_clock::now();
    auto enabled = asio::co_spawn(state.executor(), agent_control(state, r, steps()), asio::use_future);
    // The service takes the socket and says nothing: the session never becomes ready.
    ASSERT_EQ(fake.recv("hello").count("message"), 1u);
    auto d = request("disable");
    d.task_id = "task-r";
    d.reason = "cancelled";
    ASSERT_TRUE(asio::co_spawn(state.executor(), agent_control(state, std::move(d), steps()), asio::use_future).get());
    ASSERT_EQ(enabled.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome_text(enabled.get()), "BROWSER_CONNECT_FAILED Browser activation ended.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    agent::activation_limit() = saved_limit;
}

// The service refuses a result it was sent; with the retained results over their budget every
// new command would be answered busy until the next connection. The runner's reconciliation
// task asks the service what it holds, forgets the result, and the next command is served.
TEST_F(Supervise, AResultTheServiceRefusedIsReconciledAndCommandsAreServedAgain) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-r"}});
    auto s = reconciling_steps();
    Enabled e;
    e.runner = std::make_shared<Runner>("task-7", "acct", fake.origin(), 1);  // one result fills the budget
    agent::SupervisionInputs in{e.runner, "secret-token", std::nullopt, std::nullopt, std::chrono::steady_clock::now() + 20s,
                                e.activation};
    e.task = asio::co_spawn(state.executor(), agent::supervise(state, s, std::move(in)), asio::use_future);
    ASSERT_EQ(text(e.answer()), "success");

    auto command = [&](const std::string& id) {
        fake.send({{"type", "command"},
                   {"callId", id},
                   {"runId", "run-1"},
                   {"argv", {"status"}},
                   {"deadlineAt", rfc3339(std::chrono::system_clock::now() + 60s)}});
        return fake.recv("result")["message"];
    };
    auto first = command("c1");
    ASSERT_EQ(first["callId"], "c1");
    ASSERT_TRUE(e.runner->retained_full());
    fake.call({{"op", "route"},
               {"path", "/api/v1/leafgate/tasks/task-7/browser-control/calls/c1"},
               {"json", {{"success", true}, {"data", {{"callId", "c1"}, {"runId", "run-1"}, {"result", first}}}}}});
    fake.send({{"type", "error"}, {"callId", "c1"}, {"code", "BROWSER_RESULT_REJECTED"}});
    EXPECT_TRUE(eventually([&] { return e.runner->retained_bytes() == 0; }));

    auto second = command("c2");
    EXPECT_EQ(second["callId"], "c2");
    EXPECT_NE(second.value("error", json::object()).value("code", ""), "BROWSER_BUSY") << second.dump();
    auto log = fake.call({{"op", "log"}})["log"];
    std::size_t lookups = 0;
    for (const auto& entry : log) {
        if (entry["path"] != "/api/v1/leafgate/tasks/task-7/browser-control/calls/c1") continue;
        ++lookups;
        EXPECT_EQ(entry["headers"]["authorization"], "Bearer secret-token");
    }
    EXPECT_EQ(lookups, 1u);
    fake.send({{"type", "ack"}, {"callId", "c2"}});
    e.runner->request_stop_as("finished");
    EXPECT_TRUE(e.ended());
}

// Three runners that never end: the stop of all runners gives up on all of them after one stop
// wait, not one wait each.
TEST_F(Supervise, StoppingAllWaitsForEveryRunnerWithinOneDeadline) {
    agent::supervision_timings().stop_wait = 1500ms;
    std::vector<std::shared_ptr<Runner>> stuck;
    for (int i = 0; i < 3; ++i) {
        auto runner = std::make_shared<Runner>("stuck-" + std::to_string(i), "acct", fake.origin());
        ASSERT_TRUE(state.agent.insert_current("stuck-" + std::to_string(i), runner, state.agent.stop_epoch(), 0));
        stuck.push_back(runner);
    }
    const auto epoch = state.agent.stop_epoch();
    const auto started = std::chrono::steady_clock::now();
    run(state, agent::stop_all(state));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 2800ms);
    EXPECT_EQ(state.agent.stop_epoch(), epoch + 1);
    for (const auto& r : stuck) EXPECT_EQ(r->snapshot().stop_reason, "finished");
}

asio::awaitable<void> slow_end(std::shared_ptr<std::atomic<bool>> ending) {
    ending->store(true);
    asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
    co_await t.async_wait(asio::use_awaitable);
}

// The application's exit waits for every runner to end before it takes the runtime and stops
// the daemon.
TEST_F(Supervise, ExitWaitsForTheRunnersToEnd) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}});
    auto s = steps();
    auto ending = std::make_shared<std::atomic<bool>>(false);
    s.release_initial_connection = [ending](std::shared_ptr<Runner>) { return slow_end(ending); };
    auto e = enable(s);
    ASSERT_EQ(text(e.answer()), "success");
    ASSERT_TRUE(state.agent.insert_current("task-7", e.runner, state.agent.stop_epoch(), 0));
    run(state, shutdown(state));
    EXPECT_TRUE(ending->load());
    EXPECT_TRUE(e.runner->ended.load());
    EXPECT_TRUE(state.exit_ready.load());
}

asio::awaitable<void> endless_cleanup(std::shared_ptr<std::atomic<bool>> abandoned) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (...) {
        abandoned->store(true);
        throw;
    }
}

// The previous run's cleanup that never ends holds the enable only to its deadline, and is
// abandoned there.
TEST_F(Supervise, ThePreviousRunsCleanupIsBoundByTheEnablesDeadline) {
    const auto saved_limit = agent::activation_limit();
    agent::activation_limit() = 1500ms;
    auto old = std::make_shared<Runner>("task-c", "acct", fake.origin());
    old->status.run_id = "run-old";
    old->session_claims["s-old"] = "q-old";
    old->ended = true;
    ASSERT_TRUE(state.agent.insert_current("task-c", old, state.agent.stop_epoch(), 0));
    auto s = steps();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    s.cleanup_with_retry = [abandoned](std::shared_ptr<Runner>, bool) { return endless_cleanup(abandoned); };
    auto r = request("enable");
    r.account_id = "acct";
    r.api_origin = fake.origin();
    r.task_id = "task-c";
    r.access_token = "tok";
    r.run_id = "run-new";
    auto enabled = asio::co_spawn(state.executor(), agent_control(state, r, s), asio::use_future);
    ASSERT_EQ(enabled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome_text(enabled.get()), "BROWSER_CONNECT_TIMEOUT " + std::string(agent::kActivationTimeout));
    EXPECT_TRUE(eventually([&] { return abandoned->load(); }, 2s));
    EXPECT_EQ(state.agent.current("task-c"), old);
    agent::activation_limit() = saved_limit;
}

// The enable's deadline passes while the session is not ready, and the runner's own report
// lands right after the enable's wait ended: either the supervisor's timeout, or a success. The
// enable answers the timeout and asks the runner to stop; it never answers that the activation
// ended while leaving the runner running.
TEST_F(Supervise, AReportAtTheEnablesDeadlineNeverGivesAWrongAnswer) {
    const auto saved_limit = agent::activation_limit();
    agent::activation_limit() = 2000ms;
    struct Case {
        const char* name;
        std::function<void(agent::Readiness&)> hook;
    };
    const std::vector<Case> cases = {
        {"the supervisor's report",
         [](agent::Readiness& r) {
             // The runner's own timeout report arrives while the enable has not answered yet.
             for (int i = 0; i < 1000 && !r.poll(); ++i) std::this_thread::sleep_for(10ms);
         }},
        {"a success", [](agent::Readiness& r) { r.report({}); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent::enable_deadline_hook() = c.hook;
        auto r = request("enable");
        r.account_id = "acct";
        r.api_origin = fake.origin();
        r.task_id = "task-d" + std::to_string(++n);
        r.access_token = "tok";
        // The service takes the socket and says nothing: the session is never ready in time.
        auto enabled = asio::co_spawn(state.executor(), agent_control(state, r, steps()), asio::use_future);
        ASSERT_EQ(enabled.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(outcome_text(enabled.get()), "BROWSER_CONNECT_TIMEOUT " + std::string(agent::kActivationTimeout));
        auto runner = state.agent.current(*r.task_id);
        ASSERT_TRUE(runner);
        EXPECT_TRUE(runner->stop_requested.load());
        EXPECT_EQ(runner->snapshot().stop_reason, "finished");
        EXPECT_TRUE(eventually([&] { return runner->ended.load(); }, 20s));
    }
    agent::enable_deadline_hook() = nullptr;
    agent::activation_limit() = saved_limit;
}

// A new connection attempt starts by asking about 20 retained results, and the service takes
// 4 s to answer each: a disable stops the asking, and the runner ends well within the stop wait.
TEST_F(Supervise, ADisableEndsARunnerWhoseAttemptReconcilesWithASlowService) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-s"}});
    auto s = reconciling_steps();
    auto r = request("enable");
    r.account_id = "acct";
    r.api_origin = fake.origin();
    r.task_id = "task-s";
    r.access_token = "tok";
    r.run_id = "run-s";
    auto enabled = asio::co_spawn(state.executor(), agent_control(state, r, s), asio::use_future).get();
    ASSERT_TRUE(enabled) << enabled.error().message;
    auto runner = state.agent.current("task-s");
    ASSERT_TRUE(runner);

    const std::string calls = "/api/v1/leafgate/tasks/task-s/browser-control/calls/";
    for (int i = 0; i < 20; ++i) {
        const std::string id = "c" + std::to_string(i);
        fake.call({{"op", "route"}, {"path", calls + id}, {"stall", 4}, {"json", {{"success", false}}}});
        fake.send({{"type", "command"},
                   {"callId", id},
                   {"runId", "run-s"},
                   {"argv", {"status"}},
                   {"deadlineAt", rfc3339(std::chrono::system_clock::now() + 60s)}});
        ASSERT_EQ(fake.recv("result")["message"]["callId"], id);
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(runner->results_mutex);
        return runner->pending_results.size() == 20;
    }));
    auto lookups = [&] {
        std::size_t n = 0;
        const auto log = fake.call({{"op", "log"}});
        for (const auto& entry : log["log"]) n += entry["path"].get<std::string>().starts_with(calls);
        return n;
    };
    // The connection drops; the next attempt reconciles before it opens the channel again.
    fake.call({{"op", "send"}, {"drop", true}});
    ASSERT_TRUE(eventually([&] { return lookups() >= 1; }, 20s));

    auto d = request("disable");
    d.task_id = "task-s";
    const auto asked = std::chrono::steady_clock::now();
    auto disabled = asio::co_spawn(state.executor(), agent_control(state, std::move(d), s), asio::use_future);
    ASSERT_EQ(disabled.wait_for(30s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    auto out = disabled.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(runner->ended.load());
    EXPECT_EQ((*out)["stop_reason"], "user_disabled");
    EXPECT_LT(took, 12s);
    // Nothing more is asked once the runner has ended.
    const auto seen = lookups();
    EXPECT_LE(seen, 3u);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(lookups(), seen);
}

// A restart asked on one of the runtime's own threads (here while the exit cleanup cannot take
// the runtime) does not wait there for the cleanup: it is held, the runners stop, and the restart
// is asked for again once the cleanup is done.
TEST_F(Supervise, ARestartAskedOnARuntimeThreadIsHeldInsteadOfWaitedFor) {
    fake.call({{"op", "handshake"}, {"commands", {"status"}}});
    const auto saved = timings();
    timings().exit_budget = 30s;
    auto e = enable(steps());
    ASSERT_EQ(text(e.answer()), "success");
    ASSERT_TRUE(state.agent.insert_current("task-7", e.runner, state.agent.stop_epoch(), 0));
    std::atomic<int> exits{0};
    std::atomic<int> code{-1};
    state.host.exit_app = [&](int c) {
        code = c;
        ++exits;
    };
    auto guard = state.runtime_lock.try_lock();  // an operation that holds the runtime meanwhile
    ASSERT_TRUE(guard);
    std::atomic<int> prevented{0};
    std::promise<bool> answered;
    asio::post(state.executor(), [&] { answered.set_value(request_exit(state, [&] { ++prevented; }, kRestartExitCode)); });
    auto held = answered.get_future();
    const bool at_once = held.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the runtime's thread waits for the cleanup";
    if (at_once) {
        EXPECT_TRUE(held.get());
        EXPECT_EQ(prevented.load(), 1);
        EXPECT_TRUE(e.ended());
        EXPECT_EQ(exits.load(), 0);
    }
    guard->release();
    if (!at_once) ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return exits.load() == 1; }, 20s));
    EXPECT_EQ(code.load(), kRestartExitCode);
    EXPECT_TRUE(state.exit_ready.load());
    // The restart asked for again passes.
    EXPECT_FALSE(request_exit(state, [&] { ++prevented; }, kRestartExitCode));
    EXPECT_EQ(prevented.load(), 1);
    timings() = saved;
}

}  // namespace
}  // namespace desktop::automation::test

namespace desktop::automation::test {
namespace {

TEST(TaskChecks, BrowserStateEvents) {
    auto event = [](std::string block) {
        auto r = agent::current_run_event(block, "t1");
        if (!r) return r.error().code + " " + r.error().message;
        if (!*r) return std::string("none");
        return (*r)->run_id + " " + ((*r)->client_connected ? (*(*r)->client_connected ? "connected" : "disconnected") : "unreported");
    };
    EXPECT_EQ(event("event: replay_complete\ndata: {}"), "none");
    EXPECT_EQ(event("id: 4\r\nevent: browser_state\r\ndata: {\"taskId\":\"t1\",\"runId\":\" r1 \",\r\ndata: \"connection\":{\"clientConnected\":true}}"),
              " r1  connected");
    EXPECT_EQ(event("event:browser_state\ndata:{\"taskId\":\"t1\",\"runId\":\"r1\",\"connection\":{\"clientConnected\":\"yes\"}}"),
              "r1 unreported");
    EXPECT_EQ(event("event: browser_state\ndata: {\"taskId\":\"t2\",\"runId\":\"r1\"}"),
              "INVALID_BROWSER_COMMAND Browser state belongs to another task.");
    EXPECT_EQ(event("event: browser_state\ndata: {\"taskId\":\"t1\",\"runId\":\"r1\",\"error\":{}}"),
              "BROWSER_CONTROL_UNAVAILABLE Current browser state could not be confirmed.");
    EXPECT_EQ(event("event: browser_state\ndata: {\"taskId\":\"t1\",\"runId\":\"  \"}"), "RUN_NOT_ACTIVE No active browser run is available.");
    EXPECT_EQ(event("event: browser_state\ndata: {nope"), "INVALID_BROWSER_COMMAND Invalid browser state snapshot.");
}

class TaskChecksService : public ::testing::Test {
protected:
    TaskChecksService() {
        saved = agent::task_check_timings();
        agent::task_check_timings().pending_wait = 600ms;
        agent::task_check_timings().pending_pause = 50ms;
        agent::task_check_timings().stream_limit = 3000ms;
        agent::task_check_timings().replay_grace = 300ms;
        agent::use_task_checks(steps, state);
        runner = std::make_shared<Runner>("t1", "acct", fake.origin());
    }
    ~TaskChecksService() override {
        state.stop();
        agent::task_check_timings() = saved;
    }
    std::string running() {
        auto r = asio::co_spawn(state.executor(), steps.wait_for_running_task(runner, {"tok", "grey"}), asio::use_future).get();
        return r ? "running" : r.error().code + " " + r.error().message;
    }
    std::string run() {
        auto r = asio::co_spawn(state.executor(), steps.current_run(runner, {"tok", std::nullopt}), asio::use_future).get();
        if (!r) return r.error().code + " " + r.error().message;
        return *r ? (*r)->run_id : "none";
    }
    void task(json route) {
        route["op"] = "route";
        route["path"] = "/api/v1/leafgate/tasks/t1";
        fake.call(route);
    }
    void stream(json route) {
        route["op"] = "route";
        route["path"] = "/api/v1/leafgate/tasks/t1/activities/stream";
        fake.call(route);
    }

    agent::TaskCheckTimings saved;
    FakeMaker fake;
    AppDir app{FAKE_TOLVA_EXE};
    FerruleState state{app.host()};
    agent::AttemptSteps steps;
    std::shared_ptr<Runner> runner;
};

TEST_F(TaskChecksService, TaskRecordAndCurrentRun) {
    auto record = [](std::string status, std::string type = "universal_run") {
        return json{{"success", true}, {"data", {{"id", "t1"}, {"type", type}, {"status", status}}}};
    };
    task({{"json", record("running")}});
    EXPECT_EQ(running(), "running");
    auto log = fake.call({{"op", "log"}})["log"];
    EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer tok");
    EXPECT_EQ(log.back()["headers"]["x-canary"], "grey");
    task({{"json", record("pending")}});
    EXPECT_EQ(running(), "BROWSER_TASK_NOT_RUNNING The Agent task is not running; resume it before enabling browser control.");
    task({{"json", record("running", "chat")}});
    EXPECT_EQ(running(), "BROWSER_TASK_UNAVAILABLE Browser control requires an authenticated universal_run task.");
    task({{"body", "not json"}});
    EXPECT_EQ(running(), "INVALID_BROWSER_COMMAND Invalid Agent task response.");
    for (auto [status, text] : std::vector<std::pair<int, std::string>>{
             {401, "BROWSER_AUTH_EXPIRED Agent task verification failed (HTTP 401)."},
             {503, "BROWSER_CONTROL_UNAVAILABLE Agent task verification failed (HTTP 503)."},
             {404, "BROWSER_TASK_UNAVAILABLE Agent task verification failed (HTTP 404)."}}) {
        task({{"status", status}, {"body", "{}"}});
        EXPECT_EQ(running(), text);
    }
    // A redirect is never followed, so the token never travels to another place.
    auto before = fake.call({{"op", "log"}})["log"].size();
    task({{"status", 302}, {"headers", {{"location", "/elsewhere"}}}});
    EXPECT_EQ(running(), "BROWSER_TASK_UNAVAILABLE Agent task verification failed (HTTP 302).");
    EXPECT_EQ(fake.call({{"op", "log"}})["log"].size(), before + 1);

    stream({{"body", "event: hello\r\ndata: {}\r\n\r\nevent: browser_state\r\ndata: {\"taskId\":\"t1\",\"runId\":\"r7\"}\r\n\r\n"}});
    EXPECT_EQ(run(), "r7");
    stream({{"status", 401}});
    EXPECT_EQ(run(), "BROWSER_AUTH_EXPIRED Current browser state is unavailable.");
    stream({{"status", 403}});
    EXPECT_EQ(run(), "RUN_NOT_ACTIVE Current browser state is unavailable.");
    stream({{"body", "event: replay_complete\n\n"}});
    EXPECT_EQ(run(), "BROWSER_CONTROL_UNAVAILABLE The current browser state stream ended.");
}

}  // namespace
}  // namespace desktop::automation::test
