#include "tolva/protocol/wire/context.hpp"

namespace tolva::protocol {

std::expected<void, std::string> insert_context_keys(nlohmann::json& params, const CallContext& context) {
    if (context.observation_id) {
        auto it = params.find("observation_id");
        if (it != params.end() && !(it->is_string() && it->get_ref<const std::string&>() == *context.observation_id))
            return std::unexpected("--observation conflicts with the action's observation_id");
    }
    if (context.context_id) {
        params["context_id"] = *context.context_id;
        if (!context.depends_on.empty()) params["depends_on"] = context.depends_on;
    }
    if (context.observation_id) params["observation_id"] = *context.observation_id;
    if (context.expect) params["expect"] = *context.expect;
    return {};
}

}  // namespace tolva::protocol
