#include "tolva/protocol/tools/tabs.hpp"

namespace tolva::protocol::tools {

std::expected<void, std::string> strip_borrow_confirm(nlohmann::json& params) {
    if (!params.is_object()) return {};
    auto it = params.find("confirm");
    if (it == params.end()) return {};
    if (!it->is_boolean() && !it->is_null()) return std::unexpected(std::string("confirm must be a boolean"));
    params.erase(it);
    return {};
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabInfo)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabListParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabCreateParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabCloseParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabSelectParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabBorrowParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabReturnParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WindowResizeParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabListResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabCreateResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabCloseResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabSelectResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabBorrowResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TabReturnResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WindowResizeResult)
