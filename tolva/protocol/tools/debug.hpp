#pragma once
// Records of the network-debug tool that describe captures: one capture run, one captured
// request with its bodies, integrity markers and rule intervention, and the busy-session
// activity the daemon reports itself. Unknown members are skipped; each record may also come as
// an array of all its members in order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/debug_rule.hpp"

namespace tolva::protocol::tools {

// A captured body's availability and, when asked for, a slice of its text.
struct DebugBody {
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::string> text;
    std::optional<std::uint64_t> chars;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> next_offset;
    std::optional<bool> redacted;
    std::optional<bool> replay_safe;
    bool operator==(const DebugBody&) const = default;
};

// Whether a request's URL, metadata and response headers were captured whole.
struct DebugRequestIntegrity {
    std::string url;
    std::string metadata;
    std::optional<std::string> response_headers;
    bool operator==(const DebugRequestIntegrity&) const = default;
};

// The mark of a rule that blocked, modified or mocked a request.
struct DebugIntervention {
    std::string rule_id;
    std::string type;
    std::string state;
    std::optional<std::string> error;
    std::optional<std::vector<std::string>> changes;
    bool operator==(const DebugIntervention&) const = default;
};

// One captured network request as the extension reports it.
struct DebugRequest {
    std::string id;
    std::string run_id;
    std::uint64_t sequence = 0;
    double started_at = 0;
    std::optional<double> finished_at;
    std::string method;
    std::string url;
    std::optional<DebugRequestIntegrity> integrity;
    std::string state;
    std::optional<std::string> resource_type;
    std::optional<std::string> frame_id;
    std::optional<std::string> loader_id;
    std::optional<std::uint32_t> status;
    std::optional<std::string> error;
    std::optional<std::string> mime_type;
    std::optional<double> duration_ms;
    std::optional<double> transfer_bytes;
    std::optional<double> decoded_bytes;
    std::optional<bool> from_cache;
    std::optional<bool> from_service_worker;
    std::optional<std::string> redirect_from;
    std::optional<std::string> initiator;
    std::optional<std::map<std::string, std::string>> request_headers;
    std::optional<std::map<std::string, std::string>> response_headers;
    std::optional<std::map<std::string, double>> timing;
    DebugBody request_body;
    DebugBody response_body;
    std::optional<bool> truncated;
    std::optional<DebugIntervention> intervention;
    std::optional<std::string> replay_from;
    std::optional<std::string> replay_id;
    std::optional<bool> pinned;
    bool operator==(const DebugRequest&) const = default;
};

// What a session's tool queue is busy with, as the daemon reports it under "activity".
struct DebugActivity {
    std::string state;
    std::optional<std::string> command_id;
    std::optional<std::string> method;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<bool> wait_complete;
    std::optional<bool> wait_timed_out;
    bool operator==(const DebugActivity&) const = default;
};

// One capture run with its counters.
struct DebugRun {
    std::string id;
    std::string session_id;
    std::int64_t tab_id = 0;
    std::string name;
    std::string url;
    double started_at = 0;
    std::optional<double> stopped_at;
    std::string state;
    std::optional<std::string> stop_reason;
    std::uint64_t requests = 0;
    std::uint64_t operations = 0;
    std::uint64_t errors = 0;
    std::uint64_t dropped_requests = 0;
    std::uint64_t dropped_operations = 0;
    std::uint64_t dropped_console = 0;
    std::vector<std::string> coverage;
    std::uint64_t next_since = 0;
    std::optional<std::uint32_t> active_rules;
    std::optional<double> saved_at;
    std::optional<std::string> storage_error;
    std::optional<nlohmann::json> storage;
    std::optional<std::map<std::string, std::string>> environment;
    bool operator==(const DebugRun&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::DebugBody> {
    using R = tolva::protocol::tools::DebugBody;
    static constexpr std::string_view name = "DebugBody";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("state", &R::state),       optional("reason", &R::reason),
                   optional("text", &R::text),         optional("chars", &R::chars),
                   optional("offset", &R::offset),     optional("next_offset", &R::next_offset),
                   optional("redacted", &R::redacted), optional("replay_safe", &R::replay_safe)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugRequestIntegrity> {
    using R = tolva::protocol::tools::DebugRequestIntegrity;
    static constexpr std::string_view name = "DebugRequestIntegrity";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("url", &R::url), required("metadata", &R::metadata),
                                              optional("response_headers", &R::response_headers)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugIntervention> {
    using R = tolva::protocol::tools::DebugIntervention;
    static constexpr std::string_view name = "DebugIntervention";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("rule_id", &R::rule_id), required("type", &R::type), required("state", &R::state),
                   optional("error", &R::error), optional("changes", &R::changes)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugRequest> {
    using R = tolva::protocol::tools::DebugRequest;
    static constexpr std::string_view name = "DebugRequest";
    // Its array form carries every one of the 32 values; a shorter array is refused even when
    // only optional members are missing.
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("id", &R::id),
                                              required("run_id", &R::run_id),
                                              required("sequence", &R::sequence),
                                              required("started_at", &R::started_at),
                                              optional("finished_at", &R::finished_at),
                                              required("method", &R::method),
                                              required("url", &R::url),
                                              optional("integrity", &R::integrity),
                                              required("state", &R::state),
                                              optional("resource_type", &R::resource_type),
                                              optional("frame_id", &R::frame_id),
                                              optional("loader_id", &R::loader_id),
                                              optional("status", &R::status),
                                              optional("error", &R::error),
                                              optional("mime_type", &R::mime_type),
                                              optional("duration_ms", &R::duration_ms),
                                              optional("transfer_bytes", &R::transfer_bytes),
                                              optional("decoded_bytes", &R::decoded_bytes),
                                              optional("from_cache", &R::from_cache),
                                              optional("from_service_worker", &R::from_service_worker),
                                              optional("redirect_from", &R::redirect_from),
                                              optional("initiator", &R::initiator),
                                              optional("request_headers", &R::request_headers),
                                              optional("response_headers", &R::response_headers),
                                              optional("timing", &R::timing),
                                              required("request_body", &R::request_body),
                                              required("response_body", &R::response_body),
                                              optional("truncated", &R::truncated),
                                              optional("intervention", &R::intervention),
                                              optional("replay_from", &R::replay_from),
                                              optional("replay_id", &R::replay_id),
                                              optional("pinned", &R::pinned)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugActivity> {
    using R = tolva::protocol::tools::DebugActivity;
    static constexpr std::string_view name = "DebugActivity";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("state", &R::state),
                                              optional("command_id", &R::command_id),
                                              optional("method", &R::method),
                                              optional("started_at", &R::started_at),
                                              optional("elapsed_ms", &R::elapsed_ms),
                                              optional("wait_complete", &R::wait_complete),
                                              optional("wait_timed_out", &R::wait_timed_out)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugRun> {
    using R = tolva::protocol::tools::DebugRun;
    static constexpr std::string_view name = "DebugRun";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("id", &R::id),
                                              required("session_id", &R::session_id),
                                              required("tab_id", &R::tab_id),
                                              required("name", &R::name),
                                              required("url", &R::url),
                                              required("started_at", &R::started_at),
                                              optional("stopped_at", &R::stopped_at),
                                              required("state", &R::state),
                                              optional("stop_reason", &R::stop_reason),
                                              required("requests", &R::requests),
                                              required("operations", &R::operations),
                                              required("errors", &R::errors),
                                              required("dropped_requests", &R::dropped_requests),
                                              required("dropped_operations", &R::dropped_operations),
                                              required("dropped_console", &R::dropped_console),
                                              required("coverage", &R::coverage),
                                              required("next_since", &R::next_since),
                                              optional("active_rules", &R::active_rules),
                                              optional("saved_at", &R::saved_at),
                                              optional("storage_error", &R::storage_error),
                                              optional("storage", &R::storage),
                                              optional("environment", &R::environment)};
};

// The codecs of these records are compiled once, in debug.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugBody)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRequestIntegrity)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugIntervention)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRequest)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugActivity)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRun)
