#include "tolva/protocol/wire/params.hpp"

namespace tolva::protocol::tools {

namespace cj = common::json;

nlohmann::json serialize(const tools::NavigateParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::NavigateHistoryParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::ReloadParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::WaitForNavigationParams& params) { return encode_object(params); }

nlohmann::json serialize(const tools::ClickParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::HoverParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::FocusParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::BlurParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::FillParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::PressParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::SelectParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::DragParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::WheelParams& params) { return encode_object(params); }
nlohmann::json serialize(const tools::ScrollToParams& params) { return encode_object(params); }

void serialize_button_field(nlohmann::json& map, tools::MouseButton button) {
    map["button"] = std::string(cj::wire_name(button));
}

void serialize_modifiers_list(nlohmann::json& map, const std::optional<std::vector<tools::KeyModifier>>& modifiers) {
    map["modifiers"] = cj::to_value(modifiers);
}

nlohmann::json serialize_target(const tools::DragTarget& target) { return encode_object(target); }

void serialize_point(nlohmann::json& map, std::string_view key, const std::optional<tools::DragPoint>& point) {
    map[std::string(key)] = cj::to_value(point);
}

void serialize_wait_until_field(nlohmann::json& map, tools::WaitUntil value) {
    map["wait_until"] = std::string(cj::wire_name(value));
}

}  // namespace tolva::protocol::tools
