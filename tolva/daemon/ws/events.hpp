#pragma once
// The extension's events: heartbeats, dialogs, interrupts and the ends of sessions.

#include <memory>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/frame.hpp"

namespace tolva::daemon::ws {

void handle_event(const protocol::EventFrame& event, const std::shared_ptr<BrowserClient>& client,
                  const std::shared_ptr<DaemonState>& state);

}  // namespace tolva::daemon::ws
