#pragma once
// Recording what a person does on a tab: starting, stopping and awaiting the recorded trace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

// Params of tool.record_start. The booleans are three-state: absent is neither true nor false.
struct RecordStartParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> url;
    std::optional<std::string> purpose;
    std::optional<std::uint32_t> max_page_tokens;
    std::optional<bool> redact_values;
    std::optional<std::uint32_t> trace_version;
    std::optional<bool> supports_tab_switch_steps;
    bool operator==(const RecordStartParams&) const = default;
};

// Result of tool.record_start.
struct RecordStartResult {
    std::int64_t tab_id = 0;
    bool recording = false;
    bool operator==(const RecordStartResult&) const = default;
};

// Params of tool.record_stop.
struct RecordStopParams {
    std::string session_id;
    bool operator==(const RecordStopParams&) const = default;
};

// Params of tool.record_await.
struct RecordAwaitParams {
    std::string session_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const RecordAwaitParams&) const = default;
};

// Results of tool.record_stop and tool.record_await. The trace is kept as its generic value:
// which trace version it is, and whether that version is supported, is the trace model's
// reading, done on this value.
struct RecordStopResult {
    nlohmann::json trace;
    bool operator==(const RecordStopResult&) const = default;
};

struct RecordAwaitResult {
    nlohmann::json trace;
    bool operator==(const RecordAwaitResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::RecordStartParams> {
    using R = tolva::protocol::tools::RecordStartParams;
    static constexpr std::string_view name = "RecordStartParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              optional("tab_id", &R::tab_id),
                                              optional("url", &R::url),
                                              optional("purpose", &R::purpose),
                                              optional("max_page_tokens", &R::max_page_tokens),
                                              optional("redact_values", &R::redact_values),
                                              optional("trace_version", &R::trace_version),
                                              optional("supports_tab_switch_steps", &R::supports_tab_switch_steps)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordStartResult> {
    using R = tolva::protocol::tools::RecordStartResult;
    static constexpr std::string_view name = "RecordStartResult";
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id), required("recording", &R::recording)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordStopParams> {
    using R = tolva::protocol::tools::RecordStopParams;
    static constexpr std::string_view name = "RecordStopParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordAwaitParams> {
    using R = tolva::protocol::tools::RecordAwaitParams;
    static constexpr std::string_view name = "RecordAwaitParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordStopResult> {
    using R = tolva::protocol::tools::RecordStopResult;
    static constexpr std::string_view name = "RecordStopResult";
    static constexpr auto fields = std::tuple{required("trace", &R::trace)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordAwaitResult> {
    using R = tolva::protocol::tools::RecordAwaitResult;
    static constexpr std::string_view name = "RecordAwaitResult";
    static constexpr auto fields = std::tuple{required("trace", &R::trace)};
};
