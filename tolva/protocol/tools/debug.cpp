#include "tolva/protocol/tools/debug.hpp"

namespace tolva::protocol::tools {

namespace {

// How a generic value is named in a type error, as the reader names it in text.
std::string describe(const nlohmann::json& value) {
    namespace msg = common::json::msg;
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return msg::unexpected_bool(value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return msg::unexpected_unsigned(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return msg::unexpected_signed(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return msg::unexpected_float(value.get<double>());
        case nlohmann::json::value_t::string: return msg::unexpected_string(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::expected<void, std::string> must_be_object(const nlohmann::json& value, std::string_view record) {
    if (value.is_object()) return {};
    return std::unexpected(common::json::msg::invalid_type(describe(value), std::string("struct ") + std::string(record)));
}

}  // namespace

std::expected<void, std::string> DebugRequest::check_nested(const DebugRequest& request) {
    if (request.integrity)
        if (auto r = must_be_object(*request.integrity, "DebugRequestIntegrity"); !r) return r;
    if (auto r = must_be_object(request.request_body, "DebugBody"); !r) return r;
    if (auto r = must_be_object(request.response_body, "DebugBody"); !r) return r;
    if (request.intervention)
        if (auto r = must_be_object(*request.intervention, "DebugIntervention"); !r) return r;
    return {};
}

}  // namespace tolva::protocol::tools
