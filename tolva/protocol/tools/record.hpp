/*
 * Defines the messages that start, stop and await a recording, the trace they carry in either
 * version, and the tables that tie these structs to their JSON form. The structs are plain data
 * compared member by member; reading and writing live in the specializations of
 * common::json::Record, Enum and Codec further down. A stop or await result holds a RecordedTrace,
 * whose codec passes the generic value to classify_value and so ends up in TraceV2 or TraceV3.
 * Their steps then go through the step codecs of the two included headers.
 */
#pragma once
// Recording what a person does on a tab: starting, stopping and awaiting the recorded trace, and
// the trace itself in its two versions. Version 2 lists the pages visited; version 3 carries the
// observed page states inline, who recorded them and why the recording stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/record_v2.hpp"
#include "tolva/protocol/tools/record_v3.hpp"

namespace tolva::protocol::tools {

// Where the recording began.
struct TraceEntry {
    std::string start_url;
    bool operator==(const TraceEntry&) const = default;
};

// Who recorded a version-3 trace; both values are the recorder's and carried unchanged.
struct RecorderInfo {
    std::string tolva;
    // The 0 is only the in-memory start value; the member is required in JSON.
    std::uint32_t vom = 0;
    bool operator==(const RecorderInfo&) const = default;
};

// A page that version-2 steps refer to through StepCommonV2::page. classify_value does not compare
// the two, so code that looks up a page has to deal with an id that matches none.
struct PageRefV2 {
    std::string id;
    std::string url;
    std::optional<std::string> title;
    bool operator==(const PageRefV2&) const = default;
};

// One observed page state; `body` is the observation text, carried inline.
struct TraceStateV3 {
    // The id that StepCommonV3::state and StepResultV3::state refer to. classify_value does not
    // check that such a state exists or that ids are unique.
    std::string id;
    std::string url;
    std::optional<std::string> title;
    std::string body;
    // A plain bool, unlike the optional title: a missing member and an explicit false are the same
    // once read.
    bool truncated = false;
    bool operator==(const TraceStateV3&) const = default;
};

// The wire text comes from the Enum table below, not from these names or their numbers.
enum class StoppedBy : std::uint8_t { UserFinish, CliStop };

// Has no version member. classify_value recognises this form by pages being present with neither
// states nor a usable version number.
struct TraceV2 {
    std::string recorded_at;
    // Optional here and in TraceV3, while recorded_at is required in both.
    std::optional<std::string> started_at;
    std::optional<std::string> purpose;
    TraceEntry entry;
    std::vector<PageRefV2> pages;
    std::vector<StepV2> steps;
    bool operator==(const TraceV2&) const = default;
};

// Unlike TraceV2 it carries its version number, and its pages are replaced by states that include
// the observed text.
struct TraceV3 {
    // The default lets a trace built in code be written with the number classify_value asks for;
    // with any other number the written trace would be refused when read back.
    std::uint32_t version = 3;
    std::optional<std::string> purpose;
    std::optional<std::string> started_at;
    std::string recorded_at;
    // Required in JSON, so this default is seen only in a trace built in code.
    StoppedBy stopped_by = StoppedBy::UserFinish;
    TraceEntry entry;
    RecorderInfo recorder;
    std::vector<TraceStateV3> states;
    std::vector<StepV3> steps;
    bool operator==(const TraceV3&) const = default;
};

// A recorded trace of either version. It is read only through classify_value, wherever it
// stands (a reply member, a file), and written as the object of its version.
struct RecordedTrace {
    // The held alternative is the version; no separate tag is kept. A default-constructed
    // RecordedTrace holds an empty TraceV2, and traces of different versions never compare equal.
    std::variant<TraceV2, TraceV3> value;
    bool operator==(const RecordedTrace&) const = default;

    // Which version the generic value is, and its decoding; the error is one text without a
    // position. The value is only read.
    static std::expected<RecordedTrace, std::string> classify_value(const nlohmann::json& value);
};

// Params of tool.record_start. The booleans are three-state: absent is neither true nor false.
struct RecordStartParams {
    std::string session_id;
    // Absent stays distinct from every number, 0 included; the same goes for the other optional
    // numbers of these params.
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
    // No value and a timeout of 0 are different requests and stay distinguishable here.
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const RecordAwaitParams&) const = default;
};

// Results of tool.record_stop and tool.record_await.
struct RecordStopResult {
    RecordedTrace trace;
    bool operator==(const RecordStopResult&) const = default;
};

// Same shape as RecordStopResult but a type of its own, so that each has its own Record entry and
// name.
struct RecordAwaitResult {
    RecordedTrace trace;
    bool operator==(const RecordAwaitResult&) const = default;
};

}  // namespace tolva::protocol::tools

// Each Record specialization lists the JSON key and the member pointer of every field it maps. It
// has to follow the complete struct, because the member pointers need it, and come before the
// first use of the codec.
template <>
struct common::json::Record<tolva::protocol::tools::TraceEntry> {
    using R = tolva::protocol::tools::TraceEntry;
    static constexpr std::string_view name = "TraceEntry";
    static constexpr auto fields = std::tuple{required("start_url", &R::start_url)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecorderInfo> {
    using R = tolva::protocol::tools::RecorderInfo;
    static constexpr std::string_view name = "RecorderInfo";
    static constexpr auto fields = std::tuple{required("tolva", &R::tolva), required("vom", &R::vom)};
};

template <>
struct common::json::Record<tolva::protocol::tools::PageRefV2> {
    using R = tolva::protocol::tools::PageRefV2;
    static constexpr std::string_view name = "PageRefV2";
    static constexpr auto fields =
        std::tuple{required("id", &R::id), required("url", &R::url), optional("title", &R::title)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TraceStateV3> {
    using R = tolva::protocol::tools::TraceStateV3;
    static constexpr std::string_view name = "TraceStateV3";
    // The truncated member is sparse: it may be missing, and the struct's default of false then
    // stands.
    static constexpr auto fields = std::tuple{required("id", &R::id), required("url", &R::url),
                                              optional("title", &R::title), required("body", &R::body),
                                              sparse("truncated", &R::truncated)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::StoppedBy> {
    using E = tolva::protocol::tools::StoppedBy;
    static constexpr std::string_view name = "StoppedBy";
    // Pairs each enumerator with its text explicitly, so reordering the enum changes nothing on
    // the wire. A new enumerator needs an entry here and a larger array size.
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::UserFinish, "user_finish"}, {E::CliStop, "cli_stop"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::TraceV2> {
    using R = tolva::protocol::tools::TraceV2;
    static constexpr std::string_view name = "TraceV2";
    static constexpr auto fields =
        std::tuple{required("recorded_at", &R::recorded_at), optional("started_at", &R::started_at),
                   optional("purpose", &R::purpose),         required("entry", &R::entry),
                   required("pages", &R::pages),             required("steps", &R::steps)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TraceV3> {
    using R = tolva::protocol::tools::TraceV3;
    static constexpr std::string_view name = "TraceV3";
    // Set for version 3 only: a member not in the table below is an error. A leftover pages member
    // would fall under this too, but classify_value catches it earlier with a text of its own.
    static constexpr bool deny_unknown = true;
    // version is required as well, which fits classify_value: it decodes into this record only
    // after finding the number 3.
    static constexpr auto fields =
        std::tuple{required("version", &R::version),       optional("purpose", &R::purpose),
                   optional("started_at", &R::started_at), required("recorded_at", &R::recorded_at),
                   required("stopped_by", &R::stopped_by), required("entry", &R::entry),
                   required("recorder", &R::recorder),     required("states", &R::states),
                   required("steps", &R::steps)};
};

// Read through classification from the member's generic value; a bad trace fails the read with
// the classification's text.
template <>
struct common::json::Codec<tolva::protocol::tools::RecordedTrace> {
    using R = tolva::protocol::tools::RecordedTrace;
    // Written by hand because a field table describes one fixed struct, while the type to fill
    // here is known only after looking at the value.
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // The lambda hands over classify_value's expected unchanged, so its value is what lands in
        // out and its text is what the error is made from.
        return tolva::protocol::tools::trace_form::read_generic(
            src, out, [](const nlohmann::json& value) { return R::classify_value(value); });
    }
    // Writes the held trace itself, with no wrapper naming the version. Reading it back therefore
    // relies on the version member of TraceV3 and on pages in TraceV2.
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        std::visit([&](const auto& trace) { write_any(sink, trace); }, v.value);
    }
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordStartParams> {
    using R = tolva::protocol::tools::RecordStartParams;
    static constexpr std::string_view name = "RecordStartParams";
    // The array form of these params has to hold all eight members, the optional ones included.
    // The result records do not set this.
    static constexpr bool array_needs_all = true;
    // Only session_id is required; {"session_id": "s"} leaves the seven other members empty.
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
    // Kept in line with the other params records, although there is just one member and it is
    // required.
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordAwaitParams> {
    using R = tolva::protocol::tools::RecordAwaitParams;
    static constexpr std::string_view name = "RecordAwaitParams";
    static constexpr bool array_needs_all = true;
    // With array_needs_all the array form has two elements even when no timeout is meant; the
    // object form can simply leave timeout_ms out.
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordStopResult> {
    using R = tolva::protocol::tools::RecordStopResult;
    static constexpr std::string_view name = "RecordStopResult";
    // The trace goes through the RecordedTrace codec above, so a trace that cannot be classified
    // makes the whole result fail to read.
    static constexpr auto fields = std::tuple{required("trace", &R::trace)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RecordAwaitResult> {
    using R = tolva::protocol::tools::RecordAwaitResult;
    static constexpr std::string_view name = "RecordAwaitResult";
    static constexpr auto fields = std::tuple{required("trace", &R::trace)};
};

// The codecs of these records are compiled once, in record.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TraceEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecorderInfo)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::PageRefV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TraceStateV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TraceV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TraceV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordedTrace)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordStartParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordStartResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordStopParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordAwaitParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordStopResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RecordAwaitResult)
