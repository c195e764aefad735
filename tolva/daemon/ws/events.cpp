#include "tolva/daemon/ws/events.hpp"

#include "common/log/log.hpp"

namespace tolva::daemon::ws {

namespace {
constexpr std::string_view WS_TARGET = "tolva::daemon::ws";
}

void handle_event(const protocol::EventFrame& event, const std::shared_ptr<BrowserClient>& client,
                  const std::shared_ptr<DaemonState>&) {
    using protocol::EventName;
    switch (event.event) {
        case EventName::SystemHeartbeat: {
            client->arm();
            common::log::debug(WS_TARGET, "heartbeat", {{"browser", client->id}});
            return;
        }
        default:
            common::log::debug(WS_TARGET, "event received (no handler yet)",
                               {{"event", std::string(protocol::wire_name(event.event))}});
            return;
    }
}

}  // namespace tolva::daemon::ws
