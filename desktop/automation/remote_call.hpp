#pragma once
// One remote call of an agent task, from admission to its result message: the per-call task
// that waits for the runtime without queueing on it, takes the native or the live path, turns
// every outcome into a bounded result and uploads a finished download to the task's workspace;
// and the live path that runs tolva inside the task's own browser session.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/error.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/runner.hpp"

namespace desktop::automation {
struct FerruleState;
struct Runtime;
}  // namespace desktop::automation

namespace desktop::automation::agent {

// What a live call hands back: the child's output and the export it recorded, if any.
struct LiveOutput {
    ProcessOutput output;
    std::optional<outputs::RecordedFile> file;
};

// Runs one accepted call (anything but `view`) as a tolva child in the task's browser session.
// The caller holds `state.runtime_lock` for the whole execution; `runtime` is `state.runtime`.
// `start_generation` is the runner's call generation when the call's task started.
boost::asio::awaitable<std::expected<LiveOutput, SkillError>> execute_live(FerruleState& state, Runtime& runtime,
                                                                           Paths paths, std::shared_ptr<Runner> runner,
                                                                           Call call, std::uint64_t start_generation);

// The per-call task: never fails; every failure becomes an error-form `result` message.
// `state` is the application's automation state (its handle for this purpose).
boost::asio::awaitable<nlohmann::json> execute_call(Call call, std::shared_ptr<Runner> runner, FerruleState& state,
                                                    std::string access_token, std::uint64_t start_generation,
                                                    std::optional<std::string> canary);

}  // namespace desktop::automation::agent
