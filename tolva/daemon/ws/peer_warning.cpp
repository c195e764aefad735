/*
 * Decides under a mutex whether an occurrence becomes a warning or only adds to a count, and logs
 * it after the lock is released.
 */
#include "tolva/daemon/ws/peer_warning.hpp"

#include <vector>

namespace tolva::daemon::ws {

std::optional<std::uint64_t> PeerWarning::due(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && (now < *last_ || now - *last_ < spacing_)) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    // After three held-back calls the next due one returns 3; a first call returns 0, not nothing.
    auto held = held_back_;
    held_back_ = 0;
    return held;
}

void PeerWarning::note(std::string_view target, common::log::Fields detail) {
    auto held = due(Clock::now());
    if (!held) {
        common::log::debug(target, message_, detail);
        return;
    }
    std::vector<common::log::Field> fields(detail.begin(), detail.end());
    if (*held > 0) fields.push_back({"suppressed", *held});
    common::log::event(common::log::Level::Warn, target, message_, fields);
}

}  // namespace tolva::daemon::ws
