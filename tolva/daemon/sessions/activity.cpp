/*
 * Keeps a clock and a protection flag for each session in one mutex-guarded map, and picks out the
 * sessions that have been quiet too long. The idle query also changes the map: it prunes ended
 * sessions and seeds new ones.
 */
#include "tolva/daemon/sessions/activity.hpp"

#include <algorithm>

namespace tolva::daemon::sessions {

void SessionActivity::touch(const std::string& session, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An unknown id gets an unprotected entry here, while a known one keeps its protection.
    entries_[session].last_activity = now;
}

void SessionActivity::update(const std::string& session, bool idle_protected, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    entries_[session] = Entry{now, idle_protected};
}

void SessionActivity::forget(const std::string& session) {
    std::lock_guard lock(mutex_);
    entries_.erase(session);
}

std::vector<std::string> SessionActivity::idle_ids_at(const std::vector<std::string>& live, Duration idle,
                                                      Clock::time_point now) {
    std::vector<std::string> out;
    if (idle == Duration::zero()) return out;
    std::lock_guard lock(mutex_);
    // Entries of sessions that ended are dropped here, so the map never outgrows the live set.
    std::erase_if(entries_, [&](const auto& e) { return std::find(live.begin(), live.end(), e.first) == live.end(); });
    for (const auto& id : live) {
        auto [it, fresh] = entries_.try_emplace(id, Entry{now, false});
        if (fresh || it->second.idle_protected) continue;
        // A touch later than the caller's `now` counts as no quiet time instead of a negative one.
        auto quiet = now > it->second.last_activity ? now - it->second.last_activity : Clock::duration::zero();
        if (quiet >= idle) out.push_back(id);
    }
    return out;
}

}  // namespace tolva::daemon::sessions
