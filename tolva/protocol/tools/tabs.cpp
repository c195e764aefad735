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
