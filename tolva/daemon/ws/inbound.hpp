#pragma once
// One text message an extension sent after its handshake: a response to one of our calls, one
// of the few requests an extension may make, or an event.

#include <memory>
#include <string_view>

#include "tolva/daemon/state.hpp"

namespace tolva::daemon::ws {

void handle_inbound_text(std::string_view text, const std::shared_ptr<BrowserClient>& client,
                         const std::shared_ptr<DaemonState>& state);

}  // namespace tolva::daemon::ws
