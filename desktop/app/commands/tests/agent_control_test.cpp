// The agent-control command's environment and preview actions through the real command
// dispatcher and the ferrule plugin: the caller check, the scope check's text, a preview with
// no runner behind it, and the two forms of a request.
#include <gtest/gtest.h>

#include "desktop/app/commands/tests/harness_process.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::HarnessProcess;
using testing::TempDir;

constexpr const char* kCmd = "plugin:ferrule|browser_agent_control";
constexpr const char* kOrigin = "https://api.example.test";

json args(json r) { return {{"request", std::move(r)}}; }

json preview() {
    return {{"action", "preview"}, {"taskId", "task-1"},       {"accountId", "acct-1"},      {"apiOrigin", kOrigin},
            {"runId", "run-1"},    {"activationId", "act-1"}, {"connectionId", "conn-1"}, {"revision", 0}};
}

std::string code(const testing::Answer& a) { return a.value.is_object() ? a.value.value("code", "") : a.raw; }

TEST(AgentControl, EnvironmentAndPreviewCheckTheCallerAndTheScope) {
    TempDir data;
    HarnessProcess h(data.path());
    // Refused before anything runs, so no native-host manifest is written for a foreign page.
    json environment = {{"action", "environment"}, {"accountId", "acct-1"}, {"apiOrigin", kOrigin}};
    auto foreign = h.call(kCmd, args(environment), "ext-7");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(code(foreign), "untrusted_caller") << foreign.raw;
    foreign = h.call(kCmd, args(preview()), "ext-7");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(code(foreign), "untrusted_caller") << foreign.raw;

    environment["runId"] = "run-1";  // a run without its task
    auto scope = h.call(kCmd, args(environment));
    EXPECT_FALSE(scope.ok);
    EXPECT_EQ(code(scope), "INVALID_BROWSER_COMMAND") << scope.raw;
    EXPECT_EQ(scope.value.value("message", ""), "Invalid browser environment scope.");

    // No runner serves the task: no frame, and no error either.
    auto none = h.call(kCmd, args(preview()));
    ASSERT_TRUE(none.ok) << none.raw;
    EXPECT_EQ(none.value, nullptr);
    auto listed = h.call(kCmd, args(json::array({"preview", "task-1", "acct-1", kOrigin, "run-1", "act-1", "conn-1", 0})));
    ASSERT_TRUE(listed.ok) << listed.raw;
    EXPECT_EQ(listed.value, nullptr);

    auto short_array = h.call(kCmd, args(json::array({"preview", "task-1"})));
    EXPECT_FALSE(short_array.ok);
    EXPECT_EQ(short_array.value,
              "invalid args `request` for command `browser_agent_control`: invalid length 1, expected struct variant "
              "AgentRequest::Preview with 7 elements");
}

}  // namespace
}  // namespace desktop::app::commands
