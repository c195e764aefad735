/*
 * Defines the error half of a response and the tables that tie it to JSON. The enumerators double
 * as indexes into the wire name table below and the debug name table in error.cpp, so a new code
 * has to be added at the same position in each. The Record specialization then describes how
 * RpcError maps to an object with code, message and optional data.
 */
#pragma once
// The error object of a failed call and its closed list of codes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol {

enum class ErrorCode : std::uint8_t {
    UnknownMethod,
    Unsupported,
    InvalidParams,
    NotFound,
    PermissionDenied,
    Timeout,
    DialogPending,
    CdpFailed,
    ProtocolError,
    Cancelled,
    UserAborted,
    VersionTooOld,
    MultipleBrowsersOnline,
    NoBrowserConnected,
};

// Sizes the debug name table; the wire name table below repeats the number, so both change when a
// code is added.
inline constexpr std::size_t error_code_count = 14;

struct RpcError {
    ErrorCode code = ErrorCode::ProtocolError;
    std::string message;
    std::optional<nlohmann::json> data;

    // Compares data too, so absent data differs from data holding a JSON null.
    bool operator==(const RpcError&) const = default;
};

// Expects a declared enumerator: the value is used as an array index without a range check.
std::string_view wire_name(ErrorCode code);
std::string_view debug_name(ErrorCode code);
std::expected<ErrorCode, common::json::Error> parse_error_code(std::string_view text);
nlohmann::json to_json(ErrorCode code);

// RpcError { code: Timeout, message: "x", data: None }
std::string debug_string(const RpcError& error);

}  // namespace tolva::protocol

template <>
struct common::json::Enum<tolva::protocol::ErrorCode> {
    using E = tolva::protocol::ErrorCode;
    static constexpr std::string_view name = "ErrorCode";
    // Entry n must belong to the enumerator with value n, because wire_name reads by position and
    // ignores the first member of the pair.
    static constexpr std::array<std::pair<E, std::string_view>, 14> values{{
        {E::UnknownMethod, "unknown_method"},
        {E::Unsupported, "unsupported"},
        {E::InvalidParams, "invalid_params"},
        {E::NotFound, "not_found"},
        {E::PermissionDenied, "permission_denied"},
        {E::Timeout, "timeout"},
        {E::DialogPending, "dialog_pending"},
        {E::CdpFailed, "cdp_failed"},
        {E::ProtocolError, "protocol_error"},
        {E::Cancelled, "cancelled"},
        {E::UserAborted, "user_aborted"},
        {E::VersionTooOld, "version_too_old"},
        {E::MultipleBrowsersOnline, "multiple_browsers_online"},
        {E::NoBrowserConnected, "no_browser_connected"},
    }};
};

template <>
struct common::json::Record<tolva::protocol::RpcError> {
    using R = tolva::protocol::RpcError;
    static constexpr std::string_view name = "RpcError";
    static constexpr auto fields = std::tuple{common::json::required("code", &R::code),
                                              common::json::required("message", &R::message),
                                              common::json::optional("data", &R::data)};
};

// The codecs of these records are compiled once, in error.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::RpcError)
