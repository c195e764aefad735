#pragma once
// Keeping the agent skill that earlier versions installed into AI coding-agent tools in step
// with the one built into this executable. The per-tool file work arrives with the skill
// installer; until then no tool is visited, so the report is always empty and nothing is
// installed or changed.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolva::skill_install::sync {

// The identifier of one AI coding-agent tool, as the installer names it.
using HarnessId = std::string;

enum class PauseReason : unsigned char {
    UntrackedDiffers,
    LegacyNoBaseline,
    LocalChanges,
    InvalidMarker,
    ForeignPendingUpdate,
};

std::string_view pause_reason_text(PauseReason reason);

struct SyncReport {
    std::vector<HarnessId> synced;
    std::vector<HarnessId> up_to_date;
    std::vector<HarnessId> custom;
    std::vector<std::pair<HarnessId, PauseReason>> paused;
    std::vector<std::pair<HarnessId, std::vector<std::string>>> pause_details;
    std::vector<HarnessId> busy;
    std::vector<std::pair<HarnessId, std::string>> failed;
};

// Never fails as a whole: every problem is recorded against the tool concerned.
SyncReport sync_installed_skills(const std::filesystem::path& home);

}  // namespace tolva::skill_install::sync
