#pragma once
// Pieces of the diagnostic renderings of protocol values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolva::protocol::detail {

// A text in double quotes with quotes, backslashes and control characters escaped.
void append_debug_str(std::string& out, std::string_view text);
// A JSON value as compact JSON text.
void append_debug_json(std::string& out, const nlohmann::json& value);
// Some(<json>) or None.
void append_debug_option(std::string& out, const std::optional<nlohmann::json>& value);

}  // namespace tolva::protocol::detail
