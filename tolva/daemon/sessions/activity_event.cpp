/*
 * Checks the shape of an activity payload, then restarts the named session's clock and replaces
 * its protection flag.
 */
#include "tolva/daemon/sessions/activity_event.hpp"

namespace tolva::daemon::sessions {

void on_activity_event(const nlohmann::json& payload, const BrowserId& sender, DaemonState& state) {
    if (!payload.is_object()) return;
    auto id = payload.find("session_id");
    auto flag = payload.find("idle_protected");
    if (id == payload.end() || !id->is_string() || flag == payload.end() || !flag->is_boolean()) return;
    auto session = state.sessions->get(id->get<std::string>());
    // Without the owner check one browser could keep another browser's session alive.
    if (!session || session->browser_id != sender) return;
    state.session_activity->update(session->session_id, flag->get<bool>());
}

}  // namespace tolva::daemon::sessions
