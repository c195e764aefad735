#include "tolva/protocol/wire/session.hpp"

namespace tolva::protocol::tools {

namespace cj = common::json;

void serialize_code_field(nlohmann::json& map, ErrorCode code) { map["code"] = std::string(wire_name(code)); }

void serialize_interaction(nlohmann::json& map, const tools::InteractionPolicy& policy) {
    map["interaction"] = cj::to_value(policy);
}

nlohmann::json serialize(const tools::SessionStartParams& params) { return encode_object(params); }
nlohmann::json serialize(const StopReply& reply) { return encode_object(reply); }
nlohmann::json serialize(const tools::SessionStatusEntry& entry) { return encode_object(entry); }
nlohmann::json serialize(const Sessions& sessions) { return encode_object(sessions); }
nlohmann::json serialize_list(const std::vector<tools::ReturnFailure>& failures) { return cj::to_value(failures); }

std::expected<tools::SessionStatusEntry, cj::Error> deserialize_session_entry(const nlohmann::json& value) {
    return cj::from_value<tools::SessionStatusEntry>(value);
}

std::expected<std::vector<StopFailure>, cj::Error> deserialize_stop_failures(const nlohmann::json& value) {
    return cj::from_value<std::vector<StopFailure>>(value);
}

void write_pretty_list(cj::Writer& writer, const std::vector<tools::SessionStatusEntry>& entries) {
    cj::write_any(writer, entries);
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StopFailure)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StopReply)
