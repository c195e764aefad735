#include "tolva/protocol/tools/status.hpp"

#include <fmt/format.h>

namespace tolva::protocol::tools {

namespace {

template <class T>
std::expected<T, common::json::Error> typed_payload(const EventFrame& frame, EventName expected) {
    if (frame.event != expected)
        return std::unexpected(common::json::Error{
            fmt::format("event `{}` does not carry a `{}` payload", wire_name(frame.event), wire_name(expected))});
    return common::json::from_value<T>(frame.payload);
}

}  // namespace

std::expected<Activity, common::json::Error> activity_payload(const EventFrame& frame) {
    return typed_payload<Activity>(frame, EventName::SessionActivity);
}

std::expected<Change, common::json::Error> change_payload(const EventFrame& frame) {
    return typed_payload<Change>(frame, EventName::SessionInteractionChanged);
}

EventFrame activity_event(const Activity& activity) {
    return EventFrame{EventName::SessionActivity, common::json::to_value(activity)};
}

EventFrame change_event(const Change& change) {
    return EventFrame{EventName::SessionInteractionChanged, common::json::to_value(change)};
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StatusParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::BrowserListParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::BrowserStatusEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionStatusEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VersionSkewEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StatusResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::BrowserListResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionListResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::CancelParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::CancelResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::Activity)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::Change)
