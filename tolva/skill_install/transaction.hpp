#pragma once
// Writing the skill into agent tools' skill folders: per-tool decision (skip, refuse, write)
// under the folder's lock, and the crash-safe write of the built-in skill.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolva/skill_install/bundle.hpp"
#include "tolva/skill_install/harness.hpp"

namespace tolva::skill_install {

enum class InstallStatus { Installed, Updated, Skipped };
std::string_view status_json(InstallStatus s);
std::string_view status_text(InstallStatus s);

struct InstallResult {
    std::string harness;
    std::filesystem::path path;
    InstallStatus status;
};
struct InstallError {
    std::string harness;
    std::string message;
};

struct InstallSkillOutput {
    std::vector<InstallResult> results;
    std::vector<InstallError> errors;
};

struct InstallRequest {
    std::optional<std::filesystem::path> home;
    std::vector<HarnessId> harnesses;
    SkillBundle bundle;
    bool custom = false;
    bool force = false;
};

InstallSkillOutput install_to_harnesses_at_home(const std::filesystem::path& home, const InstallRequest& request);
// Resolves the home folder (the request's, else the user's) and installs.
InstallSkillOutput install_to_harnesses(const InstallRequest& request);

bool already_installed(const std::filesystem::path& skill_md, bool force, const std::filesystem::path& marker);

namespace transaction {
// The caller holds the folder's lock.
std::expected<void, Error> write_bundle(const std::filesystem::path& skill_dir, const SkillBundle& bundle,
                                        const std::set<std::string>& retired);
}  // namespace transaction

}  // namespace tolva::skill_install
