/*
 * Maps error codes to their wire and debug names and renders an RpcError for diagnostics. Both
 * name lookups use the numeric value of the code as an index, so the tables must follow the
 * enumerator order.
 */
#include "tolva/protocol/error.hpp"

#include "tolva/protocol/debug.hpp"

namespace tolva::protocol {

namespace {
// Indexed by ErrorCode: Timeout has value 5 and must stay the sixth entry.
constexpr std::array<std::string_view, error_code_count> k_debug{
    "UnknownMethod", "Unsupported", "InvalidParams", "NotFound",  "PermissionDenied",
    "Timeout",       "DialogPending", "CdpFailed",   "ProtocolError", "Cancelled",
    "UserAborted",   "VersionTooOld", "MultipleBrowsersOnline", "NoBrowserConnected"};
}  // namespace

std::string_view wire_name(ErrorCode code) {
    return common::json::Enum<ErrorCode>::values[static_cast<std::size_t>(code)].second;
}
std::string_view debug_name(ErrorCode code) { return k_debug[static_cast<std::size_t>(code)]; }

std::expected<ErrorCode, common::json::Error> parse_error_code(std::string_view text) {
    return common::json::parse_enum<ErrorCode>(text);
}

// The view is copied into a std::string, so the JSON value owns its text.
nlohmann::json to_json(ErrorCode code) { return std::string(wire_name(code)); }

std::string debug_string(const RpcError& error) {
    std::string out = "RpcError { code: ";
    out += debug_name(error.code);
    out += ", message: ";
    detail::append_debug_str(out, error.message);
    out += ", data: ";
    detail::append_debug_option(out, error.data);
    out += " }";
    return out;
}

}  // namespace tolva::protocol

// Pairs with COMMON_JSON_EXTERN_CODEC in the header.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::RpcError)
