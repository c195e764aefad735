#pragma once
// The twelve agent tools tolva installs its skill into: ids, display names, skills folders and
// how their presence on this computer is detected.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/skill_install/error.hpp"

namespace tolva::skill_install {

enum class HarnessId {
    Codex,
    CodexInternal,
    ClaudeCode,
    ClaudeCodeInternal,
    Cursor,
    Openclaw,
    OpenclawInternal,
    Kelvane,
    Quennet,
    PiAgent,
    Hermes,
    KimiCode,
};

inline constexpr std::array<HarnessId, 12> all_harnesses = {
    HarnessId::Codex,   HarnessId::CodexInternal,    HarnessId::ClaudeCode, HarnessId::ClaudeCodeInternal,
    HarnessId::Cursor,  HarnessId::Openclaw,         HarnessId::OpenclawInternal, HarnessId::Kelvane,
    HarnessId::Quennet, HarnessId::PiAgent,          HarnessId::Hermes,     HarnessId::KimiCode,
};

std::string_view as_str(HarnessId id);           // canonical id
std::string_view serialized_id(HarnessId id);    // the `--list --json` id
std::string_view display_name(HarnessId id);
std::filesystem::path skills_dir_for_home(HarnessId id, const std::filesystem::path& home);

struct HarnessReport {
    HarnessId harness;
    std::filesystem::path skills_dir;
    bool detected = false;
    std::optional<std::string> detection;
    bool installed = false;
};

HarnessReport report_for_home(HarnessId id, const std::filesystem::path& home);

namespace harness {

std::expected<HarnessId, Error> parse_harness_id(std::string_view text);
// Whether an executable named `name` lies in one of the folders of PATH.
bool command_on_path(std::string_view name);
// The user's home folder: HOME when set and non-empty, else the user database.
std::optional<std::filesystem::path> home_dir();
std::expected<std::vector<HarnessReport>, Error> all_harness_reports();

}  // namespace harness

}  // namespace tolva::skill_install
