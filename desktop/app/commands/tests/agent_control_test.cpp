// The agent-control command's environment and preview actions through the real command
// dispatcher and the ferrule plugin: the caller check, the scope check's text, a preview with
// no runner behind it, the two forms of a request, and an exit while one runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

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

// The harness and the browser host side by side in a folder of their own (hard links where the
// file system allows), as the application finds the host beside itself.
std::string program_beside_host(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    for (auto [from, name] : {std::pair{QUILLARY_COMMAND_HARNESS, "quillary_command_harness"},
                              std::pair{QUILLARY_BROWSER_HOST_EXE, "quillary-browser-host"}}) {
        std::error_code ec;
        fs::create_hard_link(from, dir / name, ec);
        if (ec) fs::copy_file(from, dir / name, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    return (dir / "quillary_command_harness").string();
}

TEST(AgentControl, AnExitWhileTheEnvironmentIsDiscoveredEndsTheProcessCleanly) {
    TempDir data;
    auto program = program_beside_host(data.path() / "bin");
    std::vector<std::string> env = {"HOME=" + data.path().string(),
                                    "XDG_CACHE_HOME=" + (data.path() / "cache").string()};
    // The discovery outlasts the test by far: the exit always meets it running.
    HarnessProcess h(data.path(), {"--environment-window-ms", "600000"}, program, env);
    json environment = {{"action", "environment"}, {"accountId", "acct-1"}, {"apiOrigin", kOrigin}};
    int running = h.post(kCmd, args(environment));
    // The host manifest is written just before the discovery starts.
    auto manifests = data.path() / ".config" / "google-chrome" / "NativeMessagingHosts";
    auto written = [&] {
        std::error_code ec;
        return std::filesystem::exists(manifests, ec) && !std::filesystem::is_empty(manifests, ec);
    };
    for (int i = 0; i < 3000 && !written(); ++i) ::usleep(10'000);
    ASSERT_TRUE(written()) << h.error_text();

    EXPECT_TRUE(h.op("exit").ok);
    // The call still running is answered as it is dropped, and nothing it uses is gone by then.
    auto dropped = h.wait(running);
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.value, "command plugin:ferrule|browser_agent_control ended without an answer");
    EXPECT_EQ(h.finish(), 0) << h.error_text();
}

}  // namespace
}  // namespace desktop::app::commands
