#include "tolva/cli/commands/skill_sync.hpp"

namespace tolva::skill_install::sync {

std::string_view pause_reason_text(PauseReason reason) {
    switch (reason) {
        case PauseReason::UntrackedDiffers: return "untracked installation differs from the bundled skill";
        case PauseReason::LegacyNoBaseline: return "older bundled installation has no content baseline";
        case PauseReason::LocalChanges: return "local changes detected";
        case PauseReason::InvalidMarker: return "unrecognized or damaged source marker";
        case PauseReason::ForeignPendingUpdate:
            return "another skill version has an unfinished update; reinstall with --force";
    }
    return "";
}

SyncReport sync_installed_skills(const std::filesystem::path&) { return {}; }

}  // namespace tolva::skill_install::sync
