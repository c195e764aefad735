#pragma once
// Tool parameters to the JSON object sent on the wire, and back where the program reads them.
// Every writer yields an object whose keys come out sorted; absent optional members are left
// out; encoding cannot fail.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/interaction.hpp"
#include "tolva/protocol/tools/navigation.hpp"
#include "tolva/protocol/wire/encode.hpp"

namespace tolva::protocol::tools {

nlohmann::json serialize(const tools::NavigateParams& params);
nlohmann::json serialize(const tools::NavigateHistoryParams& params);
nlohmann::json serialize(const tools::ReloadParams& params);
nlohmann::json serialize(const tools::WaitForNavigationParams& params);

nlohmann::json serialize(const tools::ClickParams& params);
nlohmann::json serialize(const tools::HoverParams& params);
nlohmann::json serialize(const tools::FocusParams& params);
nlohmann::json serialize(const tools::BlurParams& params);
nlohmann::json serialize(const tools::FillParams& params);
nlohmann::json serialize(const tools::PressParams& params);
nlohmann::json serialize(const tools::SelectParams& params);
nlohmann::json serialize(const tools::DragParams& params);
nlohmann::json serialize(const tools::WheelParams& params);
nlohmann::json serialize(const tools::ScrollToParams& params);

// "button": "left", "middle" or "right".
void serialize_button_field(nlohmann::json& map, tools::MouseButton button);
// "modifiers": the words in the list's own order, repeats kept; null for no list (callers
// leave the key out instead).
void serialize_modifiers_list(nlohmann::json& map, const std::optional<std::vector<tools::KeyModifier>>& modifiers);
// The nested object of a drag source or target.
nlohmann::json serialize_target(const tools::DragTarget& target);
// `key`: {"x": .., "y": ..}, or null for no point (callers leave the key out instead).
void serialize_point(nlohmann::json& map, std::string_view key, const std::optional<tools::DragPoint>& point);

// "wait_until": the word of the value.
void serialize_wait_until_field(nlohmann::json& map, tools::WaitUntil value);

// Reads a tool's parameter object into its record and writes it again: the object forwarded
// holds exactly the record's keys that have values, sorted. The failure is the reader's text.
template <class P>
std::expected<nlohmann::json, common::json::Error> parse_params(nlohmann::json value) {
    auto record = common::json::from_value<P>(value);
    if (!record) return std::unexpected(std::move(record.error()));
    return serialize(*record);
}

}  // namespace tolva::protocol::tools
