#pragma once
// What `install-skill` shows: the tool listing, the terminal checklist and the results.
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "tolva/skill_install/harness.hpp"
#include "tolva/skill_install/transaction.hpp"

namespace tolva::skill_install {

void print_harness_table(const std::vector<HarnessReport>& reports, std::string_view header, std::FILE* err = stderr);
// The `--list --json` document (pretty-printed, no final line feed), or "encode json".
std::expected<std::string, Error> harness_table_json(const std::vector<HarnessReport>& reports);

std::vector<HarnessReport> interactive_candidates(const std::vector<HarnessReport>& reports);
// The checklist on the terminal: standard input in raw mode, drawn on standard error.
std::expected<std::vector<HarnessId>, Error> run_interactive_prompt(const std::vector<HarnessReport>& reports);
// The same on given descriptors (tests drive it through a pseudo-terminal).
std::expected<std::vector<HarnessId>, Error> run_interactive_prompt_on(const std::vector<HarnessReport>& reports,
                                                                       int in_fd, std::FILE* out);

// The JSON result model: success, exit_code, results, errors (pretty-printed), or "encode json".
std::expected<std::string, Error> to_json_output(const InstallSkillOutput& output);

}  // namespace tolva::skill_install
