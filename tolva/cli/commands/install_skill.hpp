#pragma once
// `tolva install-skill`: puts the agent skill into agent tools' skills folders. Never talks to
// the daemon.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/skill_install/harness.hpp"

namespace tolva::cli::install_skill {

struct InstallSkillArgs {
    std::vector<std::string> harness;
    bool all = false;
    bool list = false;
    bool yes = false;
    std::optional<std::string> source;
    bool force = false;
};

InstallSkillArgs read_args(const args::Matches& m);

std::expected<std::vector<skill_install::HarnessId>, LocalError> resolve_targets(
    const InstallSkillArgs& args, const std::vector<skill_install::HarnessReport>& reports);

std::expected<void, CliError> dispatch(const InstallSkillArgs& args, bool json);

}  // namespace tolva::cli::install_skill
