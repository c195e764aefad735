#include "tolva/protocol/wire/params.hpp"

namespace tolva::protocol::tools {

namespace cj = common::json;

nlohmann::json serialize(const tools::NavigateParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::NavigateHistoryParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::ReloadParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::WaitForNavigationParams& params) { return encode_object(params); }

void serialize_wait_until_field(nlohmann::json& map, tools::WaitUntil value) {
    map["wait_until"] = std::string(cj::wire_name(value));
}

}  // namespace tolva::protocol::tools
