#pragma once
// Records of the calls the daemon answers about its own state (system.status, browser.list,
// session.list, cancel) and the payloads of the session.activity and
// session.interaction_changed events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/tools/session.hpp"

namespace tolva::protocol::tools {

// Params of system.status.
struct StatusParams {
    std::optional<std::uint64_t> wait_for_browser_ms;
    bool operator==(const StatusParams&) const = default;
};

// Params of browser.list.
struct BrowserListParams {
    std::optional<std::uint64_t> wait_for_browser_ms;
    bool operator==(const BrowserListParams&) const = default;
};

// One connected browser.
struct BrowserStatusEntry {
    std::string instance_id;
    std::string browser_name;
    std::string browser_version;
    std::string extension_version;
    std::string label;
    std::uint32_t session_count = 0;
    std::int64_t connected_at_ms = 0;
    bool version_skew = false;
    std::string extension_protocol_version;
    bool unresponsive = false;
    bool operator==(const BrowserStatusEntry&) const = default;
};

// One live session.
struct SessionStatusEntry {
    std::optional<InteractionPolicy> interaction;
    std::string session_id;
    std::string browser_instance_id;
    std::optional<std::int64_t> agent_window_id;
    std::int64_t created_at_ms = 0;
    bool operator==(const SessionStatusEntry&) const = default;
};

// A connected browser whose protocol text differs from the daemon's; server_... is the daemon,
// client_... the extension.
struct VersionSkewEntry {
    std::string instance_id;
    std::string browser_name;
    std::string label;
    std::string server_version;
    std::string client_version;
    std::string server_protocol_version;
    std::string client_protocol_version;
    bool operator==(const VersionSkewEntry&) const = default;
};

// Result of system.status.
struct StatusResult {
    std::string daemon_version;
    std::string protocol_version;
    std::uint32_t pid = 0;
    std::uint64_t uptime_secs = 0;
    std::uint16_t ws_port = 0;
    std::string sock_path;
    std::vector<BrowserStatusEntry> browsers;
    std::vector<SessionStatusEntry> sessions;
    std::vector<VersionSkewEntry> version_skew_browsers;
    bool operator==(const StatusResult&) const = default;
};

// Result of browser.list.
struct BrowserListResult {
    std::vector<BrowserStatusEntry> browsers;
    bool operator==(const BrowserListResult&) const = default;
};

// Result of session.list.
struct SessionListResult {
    std::vector<SessionStatusEntry> sessions;
    bool operator==(const SessionListResult&) const = default;
};

// Params of cancel: the id of the request to cancel, as sent in its frame.
struct CancelParams {
    std::string rpc_id;
    bool operator==(const CancelParams&) const = default;
};

// Result of cancel: whether a waiting or in-flight call with that id was found and cancelled.
struct CancelResult {
    bool cancelled = false;
    bool operator==(const CancelResult&) const = default;
};

// Payload of session.activity.
struct Activity {
    std::string session_id;
    bool idle_protected = false;
    bool operator==(const Activity&) const = default;
};

// Payload of session.interaction_changed.
struct Change {
    std::string session_id;
    InteractionPolicy interaction;
    bool operator==(const Change&) const = default;
};

// Params that may be absent or null as a whole read as if no member were given.
template <class T>
std::expected<T, common::json::Error> read_optional_params(const std::optional<nlohmann::json>& params) {
    if (!params || params->is_null()) return T{};
    return common::json::from_value<T>(*params);
}

// Typed views of an event's generic payload; they fail when the frame is another event or the
// payload does not read as the record.
std::expected<Activity, common::json::Error> activity_payload(const EventFrame& frame);
std::expected<Change, common::json::Error> change_payload(const EventFrame& frame);
EventFrame activity_event(const Activity& activity);
EventFrame change_event(const Change& change);

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::StatusParams> {
    using R = tolva::protocol::tools::StatusParams;
    static constexpr std::string_view name = "StatusParams";
    static constexpr auto fields = std::tuple{common::json::optional("wait_for_browser_ms", &R::wait_for_browser_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::BrowserListParams> {
    using R = tolva::protocol::tools::BrowserListParams;
    static constexpr std::string_view name = "BrowserListParams";
    static constexpr auto fields = std::tuple{common::json::optional("wait_for_browser_ms", &R::wait_for_browser_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::BrowserStatusEntry> {
    using R = tolva::protocol::tools::BrowserStatusEntry;
    static constexpr std::string_view name = "BrowserStatusEntry";
    static constexpr auto fields = std::tuple{
        common::json::required("instance_id", &R::instance_id),
        common::json::required("browser_name", &R::browser_name),
        common::json::required("browser_version", &R::browser_version),
        common::json::required("extension_version", &R::extension_version),
        common::json::required("label", &R::label),
        common::json::required("session_count", &R::session_count),
        common::json::defaulted("connected_at_ms", &R::connected_at_ms),
        common::json::defaulted("version_skew", &R::version_skew),
        common::json::defaulted("extension_protocol_version", &R::extension_protocol_version),
        common::json::defaulted("unresponsive", &R::unresponsive)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionStatusEntry> {
    using R = tolva::protocol::tools::SessionStatusEntry;
    static constexpr std::string_view name = "SessionStatusEntry";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{common::json::optional("interaction", &R::interaction),
                                              common::json::required("session_id", &R::session_id),
                                              common::json::required("browser_instance_id", &R::browser_instance_id),
                                              common::json::optional("agent_window_id", &R::agent_window_id),
                                              common::json::required("created_at_ms", &R::created_at_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::VersionSkewEntry> {
    using R = tolva::protocol::tools::VersionSkewEntry;
    static constexpr std::string_view name = "VersionSkewEntry";
    static constexpr auto fields = std::tuple{
        common::json::required("instance_id", &R::instance_id),
        common::json::required("browser_name", &R::browser_name),
        common::json::required("label", &R::label),
        common::json::required("server_version", &R::server_version),
        common::json::required("client_version", &R::client_version),
        common::json::defaulted("server_protocol_version", &R::server_protocol_version),
        common::json::defaulted("client_protocol_version", &R::client_protocol_version)};
};

template <>
struct common::json::Record<tolva::protocol::tools::StatusResult> {
    using R = tolva::protocol::tools::StatusResult;
    static constexpr std::string_view name = "StatusResult";
    static constexpr auto fields = std::tuple{
        common::json::required("daemon_version", &R::daemon_version),
        common::json::required("protocol_version", &R::protocol_version),
        common::json::required("pid", &R::pid),
        common::json::required("uptime_secs", &R::uptime_secs),
        common::json::required("ws_port", &R::ws_port),
        common::json::required("sock_path", &R::sock_path),
        common::json::required("browsers", &R::browsers),
        common::json::required("sessions", &R::sessions),
        common::json::defaulted("version_skew_browsers", &R::version_skew_browsers)};
};

template <>
struct common::json::Record<tolva::protocol::tools::BrowserListResult> {
    using R = tolva::protocol::tools::BrowserListResult;
    static constexpr std::string_view name = "BrowserListResult";
    static constexpr auto fields = std::tuple{common::json::required("browsers", &R::browsers)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SessionListResult> {
    using R = tolva::protocol::tools::SessionListResult;
    static constexpr std::string_view name = "SessionListResult";
    static constexpr auto fields = std::tuple{common::json::required("sessions", &R::sessions)};
};

template <>
struct common::json::Record<tolva::protocol::tools::CancelParams> {
    using R = tolva::protocol::tools::CancelParams;
    static constexpr std::string_view name = "CancelParams";
    static constexpr auto fields = std::tuple{common::json::required("rpc_id", &R::rpc_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::CancelResult> {
    using R = tolva::protocol::tools::CancelResult;
    static constexpr std::string_view name = "CancelResult";
    static constexpr auto fields = std::tuple{common::json::required("cancelled", &R::cancelled)};
};

template <>
struct common::json::Record<tolva::protocol::tools::Activity> {
    using R = tolva::protocol::tools::Activity;
    static constexpr std::string_view name = "Activity";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::required("idle_protected", &R::idle_protected)};
};

template <>
struct common::json::Record<tolva::protocol::tools::Change> {
    using R = tolva::protocol::tools::Change;
    static constexpr std::string_view name = "Change";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::required("interaction", &R::interaction)};
};

// The codecs of these records are compiled once, in status.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StatusParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::BrowserListParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::BrowserStatusEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionStatusEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::VersionSkewEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StatusResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::BrowserListResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SessionListResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::CancelParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::CancelResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::Activity)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::Change)
