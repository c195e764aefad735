/*
 * Appends diagnostic text to a string the caller owns; the debug_string functions for errors and
 * frames build their output from these pieces. The option form writes through the JSON form, and
 * what out already holds is kept.
 */
#include "tolva/protocol/debug.hpp"

#include <nlohmann/json.hpp>

#include "common/json/error.hpp"
#include "common/json/writer.hpp"

namespace tolva::protocol::detail {

void append_debug_str(std::string& out, std::string_view text) {
    // The type error wording already quotes a string the diagnostic way: reuse it.
    std::string quoted = common::json::msg::unexpected_string(text);
    // "string " is 7 characters, so a wording such as string "abc" is appended from offset 7 as
    // "abc" with its quotes. This depends on the wording keeping that exact prefix.
    out.append(quoted, std::string_view("string ").size());
}

void append_debug_json(std::string& out, const nlohmann::json& value) {
    common::json::Writer writer(out);
    writer.value(value);
}

void append_debug_option(std::string& out, const std::optional<nlohmann::json>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug_json(out, *value);
    out += ')';
}

}  // namespace tolva::protocol::detail
