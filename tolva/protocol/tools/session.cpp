/*
 * Holds the size check of the session start params and the one instantiation of each session
 * codec.
 */
#include "tolva/protocol/tools/session.hpp"

namespace tolva::protocol::tools {

std::expected<void, std::string> SessionStartParams::validate() const {
    // Both absent passes as well as both present; the values themselves, zero included, are not
    // looked at here.
    if (width.has_value() != height.has_value())
        return std::unexpected(std::string("width and height must be given together"));
    return {};
}

}  // namespace tolva::protocol::tools

// Matches the extern list that closes session.hpp, entry for entry.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::InteractionPolicy)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionStartParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionResumeParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionStopParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionStartResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ReturnFailure)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SessionStopResult)
