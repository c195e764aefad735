#pragma once
// Brings every installed copy of the built-in skill up to this executable's version, never
// overwriting content the user wrote or changed. Prints nothing; returns a report.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva/skill_install/harness.hpp"

namespace tolva::skill_install {

enum class PauseReason { UntrackedDiffers, LegacyNoBaseline, LocalChanges, InvalidMarker, ForeignPendingUpdate };
std::string_view pause_reason_text(PauseReason r);

struct SyncReport {
    std::vector<HarnessId> synced;
    std::vector<HarnessId> up_to_date;
    std::vector<HarnessId> custom;
    std::vector<std::pair<HarnessId, PauseReason>> paused;
    std::vector<std::pair<HarnessId, std::vector<std::string>>> pause_details;
    std::vector<HarnessId> busy;
    std::vector<std::pair<HarnessId, std::string>> failed;

    bool empty() const {
        return synced.empty() && up_to_date.empty() && custom.empty() && paused.empty() && busy.empty() && failed.empty();
    }
};

namespace sync {
SyncReport sync_installed_skills(const std::filesystem::path& home);
}  // namespace sync

}  // namespace tolva::skill_install
