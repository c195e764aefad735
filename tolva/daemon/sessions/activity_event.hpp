#pragma once
// The extension's session.activity event: a session it owns was used, and whether it must be
// kept from idle reaping.

#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"

namespace tolva::daemon::sessions {

// A payload that does not read as {session_id: text, idle_protected: bool}, or a session the
// sender does not own, is ignored without a log.
void on_activity_event(const nlohmann::json& payload, const BrowserId& sender, DaemonState& state);

}  // namespace tolva::daemon::sessions
