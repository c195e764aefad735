#pragma once
// Runs the user disabled: one small record per run in the automation home, so the decision
// outlives the runner and a restart, with the browser cleanup that was still owed.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"

namespace desktop::automation {
struct Session;
namespace agent {
class Runner;
struct AgentStatus;
}  // namespace agent
}  // namespace desktop::automation

namespace desktop::automation::disabled {

namespace fs = std::filesystem;

inline constexpr std::size_t kRecordLimit = 262144;

SkillError state_error();

struct Cleanup {
    std::optional<std::string> activation_id;
    std::optional<std::string> profile_id;
    std::map<std::string, std::string> sessions;
    std::set<std::string> pending_requests;
    bool operator==(const Cleanup&) const = default;
};

struct DisabledRun {
    std::string account_id, api_origin, task_id, run_id;
    std::optional<Cleanup> cleanup;
    std::string to_text() const;  // compact, keys in table order
};

std::string hash(const std::vector<std::string_view>& parts);
fs::path path(const fs::path& home, std::string_view account, std::string_view origin, std::string_view task, std::string_view run);
std::expected<std::optional<DisabledRun>, SkillError> read_path(const fs::path& file);
std::expected<std::optional<DisabledRun>, SkillError> read(const fs::path& home, std::string_view account, std::string_view origin,
                                                           std::string_view task, std::string_view run);
std::expected<void, SkillError> remember(const fs::path& home, agent::Runner& runner);
std::expected<std::shared_ptr<agent::Runner>, SkillError> restore(const fs::path& home, std::string_view account,
                                                                   std::string_view origin, std::string_view task,
                                                                   std::string_view run,
                                                                   const std::optional<std::string>& activation_id);
std::expected<std::optional<agent::AgentStatus>, SkillError> status(const fs::path& home, std::string_view account,
                                                                     std::string_view origin, std::string_view task,
                                                                     std::string_view run);
// Marks checkpoint sessions of disabled runs as neither active nor waiting for a resume.
std::expected<void, SkillError> suppress_recovery(const fs::path& home, std::string_view account, std::string_view origin,
                                                  std::string_view profile, std::vector<Session>& sessions);

}  // namespace desktop::automation::disabled
