#pragma once
// The interfaces of the remote agent runner, agent control and the tool catalogue that the
// runtime calls. The runner, agent control and the full catalogue are not part of this build:
// these are small stand-ins with the final signatures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"

namespace desktop::automation {

struct Session;
struct FerruleState;

struct SessionOwner {
    std::string task_id;
    std::string run_id;
    bool operator==(const SessionOwner&) const = default;
};

// The agent runners' shared state. No runner registers in this build; the registry stays
// empty, so reconciling changes nothing.
class AgentState {
public:
    void reconcile_sessions(const nlohmann::json& published, const std::vector<Session>& current);
    std::uint64_t advance();

private:
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
};

namespace agent {
// Advances the agent counter and the runtime's generation and waits for every runner to stop.
void stop_all(FerruleState& state);
// One health pass over the agent's extension connection (none in this build).
void check_health(FerruleState& state);
bool valid_file_reference(std::string_view text);
}  // namespace agent

namespace browser_tools {
struct Operation {
    std::vector<std::string> args;
    std::uint64_t timeout = 0;  // whole seconds
};
nlohmann::json catalog();
std::expected<Operation, SkillError> operation(std::string_view name, const nlohmann::json& params,
                                               std::string_view session);
}  // namespace browser_tools

namespace disabled {
// Marks saved sessions of runs the user disabled as inactive. No disabled-run records are
// written in this build: a missing folder changes nothing, a folder that cannot be read fails.
std::expected<void, SkillError> suppress_recovery(const std::filesystem::path& home, std::string_view account,
                                                  std::string_view origin, std::string_view profile,
                                                  std::vector<Session>& sessions);
}  // namespace disabled

}  // namespace desktop::automation
