// The agent-control environment action: its scope checks and the caller check, the browser rows
// and the profiles the real quillary-browser-host reports (or none, after the discovery window),
// and the profile a task's run is bound to, from its runner or from the saved checkpoint.
#include <gtest/gtest.h>

#include "browser_host/tests/support.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://api.example.test";

class Environment : public ::testing::Test {
protected:
    Environment() {
        timings().environment_window = 800ms;
        timings().environment_pause = 100ms;
    }

    static agent::AgentRequest request(std::optional<std::string> task = std::nullopt, std::optional<std::string> run = std::nullopt) {
        agent::AgentRequest r;
        r.action = "environment";
        r.account_id = "acct-1";
        r.api_origin = kOrigin;
        r.task_id = std::move(task);
        r.run_id = std::move(run);
        return r;
    }
    std::expected<json, SkillError> control(FerruleState& st, agent::AgentRequest r, std::string label = "app",
                                            std::string url = "quillary://localhost/index.html") {
        return run(st, browser_agent_control(st, std::move(label), std::move(url), std::move(r)));
    }
    static std::string text(const std::expected<json, SkillError>& out) {
        return out ? out->dump() : out.error().code + " " + out.error().message;
    }

    ShortTimings short_timings;
    bridge::test::TempHome home;
    AppDir app{FAKE_TOLVA_EXE};
};

TEST_F(Environment, TheCallerAndTheScopeAreCheckedBeforeAnythingIsRegistered) {
    int registered = 0;
    Host host = app.host();
    host.register_host = [&]() -> std::expected<void, std::string> {
        ++registered;
        return {};
    };
    FerruleState state(host);
    const std::string scope = "INVALID_BROWSER_COMMAND Invalid browser environment scope.";
    EXPECT_EQ(control(state, request(), "app", "https://evil.example/").error().code, "untrusted_caller");
    auto r = request();
    r.account_id = "acct 1";
    EXPECT_EQ(text(control(state, r)), scope);
    EXPECT_EQ(text(control(state, request(std::nullopt, "run-1"))), scope);  // a run needs its task
    EXPECT_EQ(text(control(state, request("task-1", "run\n1"))), scope);
    EXPECT_EQ(text(control(state, request("task-1", "   "))), scope);
    r = request("task 1");
    EXPECT_EQ(text(control(state, r)), "INVALID_BROWSER_COMMAND " + agent::files::socket_url(kOrigin, "task 1").error().message);
    r = request();
    r.api_origin = "http://api.example.test";
    EXPECT_EQ(text(control(state, r)), "INVALID_BROWSER_COMMAND " + agent::files::socket_url(*r.api_origin, "environment").error().message);
    EXPECT_EQ(registered, 0);

    host.register_host = []() -> std::expected<void, std::string> { return std::unexpected(std::string("Cannot write the manifest.")); };
    FerruleState refusing(host);
    EXPECT_EQ(text(control(refusing, request())), "host_registration_failed Cannot write the manifest.");
}

TEST_F(Environment, WithoutAHostTheSearchEndsCompleteAndEmpty) {
    FerruleState state(app.host());
    auto out = control(state, request("task-1"));
    ASSERT_TRUE(out) << text(out);
    EXPECT_EQ((*out)["profiles"], json::array());
    EXPECT_EQ((*out)["discoveryComplete"], true);
    EXPECT_EQ((*out)["boundProfileId"], nullptr);
    ASSERT_EQ((*out)["browsers"].size(), 2u);
    EXPECT_EQ((*out)["browsers"][0]["browser"], "chrome");
    EXPECT_EQ((*out)["browsers"][1]["browser"], "edge");
    for (const auto& row : (*out)["browsers"]) {
        EXPECT_EQ(row.size(), 3u);
        for (const char* key : {"installation", "extension"}) {
            const std::string state_text = row[key];
            EXPECT_TRUE(state_text == "detected" || state_text == "not_detected" || state_text == "unknown") << state_text;
        }
    }
}

TEST_F(Environment, AnAnsweringBrowserIsDetectedWhateverItsFoldersSay) {
    bridge::test::HostProcess host(home.path(), {bridge::test::trusted()});
    BridgeExtension extension(host);
    FerruleState state(app.host());
    auto out = control(state, request());
    ASSERT_TRUE(out) << text(out);
    ASSERT_EQ((*out)["profiles"].size(), 1u);
    EXPECT_EQ((*out)["profiles"][0]["browserName"], "Chrome");
    EXPECT_EQ((*out)["discoveryComplete"], true);
    EXPECT_EQ((*out)["browsers"][0], (json{{"browser", "chrome"}, {"installation", "detected"}, {"extension", "detected"}}));
}

TEST_F(Environment, TheBoundProfileComesFromTheRunnerElseFromTheCheckpoint) {
    // The checkpoint of an earlier run: a session of task-1's run-1 in "Profile 2".
    {
        Runtime rt;
        rt.recovery = Recovery::make("acct-1", kOrigin, "Profile 2");
        Session s;
        s.request_id = "q-1";
        s.browser_id = "b-1";
        s.name = "Agent task-1";
        s.id = "s-1";
        s.agent_owner = SessionOwner{"task-1", "run-1"};
        rt.sessions.push_back(s);
        std::filesystem::create_directories(app.home());
        ASSERT_TRUE(save_recovery(rt, app.paths()));
    }
    FerruleState state(app.host());
    auto bound = [&](std::optional<std::string> task, std::optional<std::string> run) {
        auto out = control(state, request(std::move(task), std::move(run)));
        EXPECT_TRUE(out) << text(out);
        return out ? (*out)["boundProfileId"] : json("failed");
    };
    EXPECT_EQ(bound("task-1", "run-1"), "Profile 2");
    EXPECT_EQ(bound("task-1", "run-2"), nullptr);
    EXPECT_EQ(bound("task-2", "run-1"), nullptr);
    EXPECT_EQ(bound("task-1", std::nullopt), nullptr);  // without a run the checkpoint is not read

    // The task's current runner of the same account and run answers first.
    auto runner = std::make_shared<agent::Runner>("task-1", "acct-1", kOrigin);
    runner->status.run_id = "run-1";
    {
        std::lock_guard lock(runner->profile_mutex);
        runner->profile = "Profile 9";
    }
    ASSERT_TRUE(state.agent.insert_current("task-1", runner, state.agent.stop_epoch(), state.agent.task_generation("task-1")));
    EXPECT_EQ(bound("task-1", "run-1"), "Profile 9");
    EXPECT_EQ(bound("task-1", std::nullopt), "Profile 9");
    // A runner asked to stop is bound to nothing; the checkpoint answers again.
    runner->request_stop_as("finished");
    EXPECT_EQ(bound("task-1", "run-1"), "Profile 2");

    // A command holding the runtime is not waited for.
    auto held = state.runtime_lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(bound("task-1", "run-1"), nullptr);
}

}  // namespace
}  // namespace desktop::automation::test
