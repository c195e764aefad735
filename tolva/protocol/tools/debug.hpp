#pragma once
// Records of the network-debug tool fixed by the protocol: one captured request, one edit of a
// JSON body in a "modify" rule, and the busy-session activity the daemon writes. The capture's
// nested integrity, body and intervention records belong to the network-debug model and are
// carried here as their generic values.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

// One captured network request as the extension reports it.
struct DebugRequest {
    std::string id;
    std::string run_id;
    std::uint64_t sequence = 0;
    double started_at = 0;
    std::optional<double> finished_at;
    std::string method;
    std::string url;
    std::optional<nlohmann::json> integrity;  // DebugRequestIntegrity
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
    nlohmann::json request_body = nlohmann::json::object();   // DebugBody
    nlohmann::json response_body = nlohmann::json::object();  // DebugBody
    std::optional<bool> truncated;
    std::optional<nlohmann::json> intervention;  // DebugIntervention
    std::optional<std::string> replay_from;
    std::optional<std::string> replay_id;
    std::optional<bool> pinned;
    bool operator==(const DebugRequest&) const = default;

    // The nested records must at least be objects: "invalid type: <found>, expected struct <Name>".
    static std::expected<void, std::string> check_nested(const DebugRequest& request);
};

// One edit of a JSON body inside a "modify" rule; any other key is refused.
struct DebugJsonEdit {
    std::optional<std::map<std::string, nlohmann::json>> set;
    std::optional<std::vector<std::string>> remove;
    std::optional<std::map<std::string, std::string>> rename;
    bool operator==(const DebugJsonEdit&) const = default;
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

}  // namespace tolva::protocol::tools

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
                                              defaulted("url", &R::url),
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
    static std::expected<void, std::string> validate(const R& value) { return R::check_nested(value); }
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugJsonEdit> {
    using R = tolva::protocol::tools::DebugJsonEdit;
    static constexpr std::string_view name = "DebugJsonEdit";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields =
        std::tuple{optional("set", &R::set), optional("remove", &R::remove), optional("rename", &R::rename)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DebugActivity> {
    using R = tolva::protocol::tools::DebugActivity;
    static constexpr std::string_view name = "DebugActivity";
    static constexpr auto fields = std::tuple{required("state", &R::state),
                                              optional("command_id", &R::command_id),
                                              optional("method", &R::method),
                                              optional("started_at", &R::started_at),
                                              optional("elapsed_ms", &R::elapsed_ms),
                                              optional("wait_complete", &R::wait_complete),
                                              optional("wait_timed_out", &R::wait_timed_out)};
};
