#pragma once
// When each session was last used, and whether its extension asked to keep it from being reaped
// for idleness. Tool calls touch the clock when they start and when they end; the extension's
// session.activity event sets the clock and the protection.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tolva/daemon/options.hpp"

namespace tolva::daemon::sessions {

using Clock = std::chrono::steady_clock;

class SessionActivity {
public:
    void touch(const std::string& session, Clock::time_point now = Clock::now());
    void update(const std::string& session, bool idle_protected, Clock::time_point now = Clock::now());
    void forget(const std::string& session);
    // Of the live sessions, those idle for at least `idle`: unprotected and untouched that long.
    // A live session seen for the first time starts its clock now. A zero `idle` finds none.
    std::vector<std::string> idle_ids_at(const std::vector<std::string>& live, Duration idle, Clock::time_point now);

private:
    struct Entry {
        Clock::time_point last_activity;
        bool idle_protected = false;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tolva::daemon::sessions
