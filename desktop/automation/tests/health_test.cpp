// The recovery task's health check of the agent's extension connection, against the fake tolva:
// which daemon browser lists keep the connection, that a cleared flag stays cleared and stops
// the bound runner, and when a cycle starts no child at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Health : public ::testing::Test {
protected:
    // A recorded connection of instance "b-1" with a fresh flag.
    std::shared_ptr<std::atomic<bool>> record_connection(FerruleState& state) {
        auto flag = std::make_shared<std::atomic<bool>>(true);
        std::lock_guard lock(state.agent.health_mutex);
        state.agent.connection_health = agent::ConnectionHealth{"acct-1", "https://api.example.test", "b-1", flag};
        return flag;
    }
    void browsers(const json& behaviour) {
        json b = behaviour;
        b["record"] = true;
        app.script({{"--json browsers", b}});
    }
    int calls() {
        std::ifstream in(app.home() / "calls.log");
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find("browsers") != std::string::npos;
        return n;
    }
    void prepare_home() { std::filesystem::create_directories(app.home()); }

    ShortTimings short_timings;
    AppDir app{FAKE_TOLVA_EXE};
};

TEST_F(Health, TheDaemonsBrowserListDecidesWhetherTheConnectionStays) {
    prepare_home();
    struct Case {
        const char* name;
        json behaviour;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"responsive entry", {{"stdout", R"([{"instance_id":"b-1","unresponsive":false}])"}}, true},
        {"entry without unresponsive", {{"stdout", R"([{"instance_id":"b-1"}])"}}, true},
        {"non-boolean unresponsive", {{"stdout", R"([{"instance_id":"b-1","unresponsive":"yes"}])"}}, true},
        {"unresponsive then responsive",
         {{"stdout", R"([{"instance_id":"b-1","unresponsive":true},{"instance_id":"b-1","unresponsive":false}])"}},
         true},
        {"only unresponsive", {{"stdout", R"([{"instance_id":"b-1","unresponsive":true}])"}}, false},
        {"another instance", {{"stdout", R"([{"instance_id":"b-2"}])"}}, false},
        {"id of another type", {{"stdout", R"([{"instance_id":1}])"}}, false},
        {"not an array", {{"stdout", R"({"instance_id":"b-1"})"}}, false},
        {"empty list", {{"stdout", "[]"}}, false},
        {"not JSON", {{"stdout", "b-1 responsive"}}, false},
        {"daemon refuses", {{"stdout", R"([{"instance_id":"b-1"}])"}, {"exit", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browsers(c.behaviour);
        FerruleState state(app.host());
        auto flag = record_connection(state);
        run(state, agent::check_health(state));
        EXPECT_EQ(flag->load(), c.kept);
    }
}

TEST_F(Health, ASilentDaemonClearsTheFlagForGoodAndTheBoundRunnerRefusesCalls) {
    prepare_home();
    timings().health_limit = 300ms;
    browsers({{"stdout", R"([{"instance_id":"b-1"}])"}, {"sleep_ms", 5000}});
    FerruleState state(app.host());
    auto flag = record_connection(state);
    auto runner = std::make_shared<agent::Runner>("task-1", "acct-1", "https://api.example.test");
    {
        std::lock_guard lock(runner->bound_mutex);
        runner->bound_connection = flag;
    }
    EXPECT_TRUE(runner->executable());
    run(state, agent::check_health(state));
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(runner->executable());
    EXPECT_EQ(calls(), 1);

    // The daemon answers again, but nothing sets a cleared flag back: later checks start no child.
    browsers({{"stdout", R"([{"instance_id":"b-1"}])"}});
    run(state, agent::check_health(state));
    run(state, agent::check_health(state));
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(calls(), 1);
}

TEST_F(Health, WithoutARecordedConnectionNoChildStarts) {
    prepare_home();
    browsers({{"stdout", "[]"}});
    FerruleState state(app.host());
    run(state, agent::check_health(state));
    EXPECT_EQ(calls(), 0);
}

TEST_F(Health, TheRecoveryTaskChecksEvenWhileACommandHoldsTheRuntimeButNotWhileExiting) {
    prepare_home();
    browsers({{"stdout", "[]"}});
    {
        FerruleState state(app.host());
        state.exiting.store(true);
        auto flag = record_connection(state);
        start_recovery(state);
        std::this_thread::sleep_for(1s);  // several cycles of 200 ms
        EXPECT_TRUE(flag->load());
        EXPECT_EQ(calls(), 0);
    }
    FerruleState state(app.host());
    auto flag = record_connection(state);
    auto held = state.runtime_lock.try_lock();
    ASSERT_TRUE(held);
    start_recovery(state);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(flag->load());
    EXPECT_GE(calls(), 1);
}

// Starts the real daemon on a loopback port that was free a moment ago. Tests running alongside
// can take that port before the daemon binds it: the port is then found busy, or the daemon
// ends before it is ready, and another free port is tried.
std::expected<json, SkillError> start_real_daemon(FerruleState& state, const AppDir& app) {
    std::expected<json, SkillError> started = std::unexpected(SkillError::make("test", "not started"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        started = run(state, connect_at(state.runtime, app.paths(), free_port(), false, state.token()));
        if (started || (started.error().code != "port_unavailable" && started.error().code != "not_connected")) break;
    }
    return started;
}

// The real tolva's browser list, from a running daemon that no browser has joined, and from no
// daemon at all: either way the recorded browser is not confirmed.
TEST(HealthWithTheRealTolva, ABrowserTheDaemonDoesNotListIsNotConfirmed) {
    ShortTimings short_timings;
    timings().readiness = std::chrono::seconds(30);  // a daemon starting on a loaded machine
    AppDir app(REAL_TOLVA_EXE);
    FerruleState state(app.host());
    auto record = [&] {
        auto flag = std::make_shared<std::atomic<bool>>(true);
        std::lock_guard lock(state.agent.health_mutex);
        state.agent.connection_health = agent::ConnectionHealth{"acct-1", "https://api.example.test", "b-1", flag};
        return flag;
    };
    auto no_daemon = record();
    run(state, agent::check_health(state));
    EXPECT_FALSE(no_daemon->load());

    auto started = start_real_daemon(state, app);
    ASSERT_TRUE(started) << started.error().to_json_text();
    auto listed = run(state, tolva_json(app.paths(), words("browsers"), std::chrono::seconds(10), std::nullopt));
    ASSERT_TRUE(listed) << listed.error().to_json_text();
    EXPECT_EQ(*listed, nlohmann::json::array());
    auto unlisted = record();
    run(state, agent::check_health(state));
    EXPECT_FALSE(unlisted->load());
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
}

}  // namespace
}  // namespace desktop::automation::test
