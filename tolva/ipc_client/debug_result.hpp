#pragma once
// The reply of the network-debug tool and the records nested in it. Only their key sets and
// which keys are required are fixed here; values are kept as received JSON until the debug
// model gives them their types.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/debug.hpp"

namespace tolva::ipc_client {

struct DebugEndpoint {
    nlohmann::json id;
    nlohmann::json method;
    nlohmann::json endpoint;
    nlohmann::json count;
    nlohmann::json failed;
    nlohmann::json http_errors;
    nlohmann::json pending;
    nlohmann::json interrupted;
    nlohmann::json statuses;
    nlohmann::json slow;
    nlohmann::json timing_samples;
    std::optional<nlohmann::json> duration_ms;
    nlohmann::json transfer_bytes;
    std::optional<nlohmann::json> transfer_samples;
    std::optional<nlohmann::json> cached;
    std::optional<nlohmann::json> service_worker;
    std::optional<nlohmann::json> controlled;
    std::optional<nlohmann::json> replayed;
    std::optional<nlohmann::json> request_ids;
    nlohmann::json refs_truncated;
    bool operator==(const DebugEndpoint&) const = default;
};

struct DebugDuplicate {
    nlohmann::json id;
    nlohmann::json method;
    nlohmann::json url;
    nlohmann::json count;
    nlohmann::json extra_requests;
    nlohmann::json started_at;
    nlohmann::json ended_at;
    nlohmann::json overlap_count;
    nlohmann::json possible_retry;
    nlohmann::json request_ids;
    nlohmann::json operation_ids;
    nlohmann::json refs_truncated;
    bool operator==(const DebugDuplicate&) const = default;
};

struct DebugAnalysis {
    nlohmann::json coverage;
    nlohmann::json groups;
    nlohmann::json retained;
    nlohmann::json matched;
    nlohmann::json included;
    nlohmann::json excluded_controlled;
    nlohmann::json uncomparable;
    nlohmann::json suspected_extra_requests;
    nlohmann::json window_ms;
    nlohmann::json slow_ms;
    nlohmann::json semantics;
    bool operator==(const DebugAnalysis&) const = default;
};

struct DebugRun {
    nlohmann::json id;
    nlohmann::json session_id;
    nlohmann::json tab_id;
    nlohmann::json name;
    nlohmann::json url;
    nlohmann::json started_at;
    std::optional<nlohmann::json> stopped_at;
    nlohmann::json state;
    std::optional<nlohmann::json> stop_reason;
    nlohmann::json requests;
    nlohmann::json operations;
    nlohmann::json errors;
    nlohmann::json dropped_requests;
    std::optional<nlohmann::json> dropped_operations;
    std::optional<nlohmann::json> dropped_console;
    std::optional<nlohmann::json> coverage;
    std::optional<nlohmann::json> next_since;
    std::optional<nlohmann::json> active_rules;
    std::optional<nlohmann::json> saved_at;
    std::optional<nlohmann::json> storage_error;
    std::optional<nlohmann::json> storage;
    std::optional<nlohmann::json> environment;
    bool operator==(const DebugRun&) const = default;
};

struct DebugOperation {
    nlohmann::json id;
    nlohmann::json run_id;
    nlohmann::json sequence;
    nlohmann::json method;
    std::optional<nlohmann::json> target;
    std::optional<nlohmann::json> source;
    nlohmann::json started_at;
    std::optional<nlohmann::json> finished_at;
    std::optional<nlohmann::json> window_end;
    nlohmann::json state;
    std::optional<nlohmann::json> error;
    std::optional<nlohmann::json> before;
    std::optional<nlohmann::json> after;
    std::optional<nlohmann::json> observation_end;
    std::optional<nlohmann::json> observation_limited;
    std::optional<nlohmann::json> observations;
    nlohmann::json request_ids;
    nlohmann::json console_ids;
    nlohmann::json truncated;
    bool operator==(const DebugOperation&) const = default;
};

struct DebugConsole {
    nlohmann::json id;
    nlohmann::json at;
    nlohmann::json level;
    nlohmann::json text;
    nlohmann::json count;
    nlohmann::json last_at;
    std::optional<nlohmann::json> stack;
    std::optional<nlohmann::json> source_url;
    std::optional<nlohmann::json> source;
    std::optional<nlohmann::json> relation;
    bool operator==(const DebugConsole&) const = default;
};

struct DebugPage {
    nlohmann::json at;
    nlohmann::json state;
    std::optional<nlohmann::json> url;
    std::optional<nlohmann::json> title;
    std::optional<nlohmann::json> text;
    std::optional<nlohmann::json> truncated;
    std::optional<nlohmann::json> fields;
    std::optional<nlohmann::json> fields_partial;
    std::optional<nlohmann::json> navigation;
    bool operator==(const DebugPage&) const = default;
};

struct DebugRecording {
    nlohmann::json version;
    nlohmann::json saved_at;
    nlohmann::json run;
    nlohmann::json requests;
    std::optional<nlohmann::json> operations;
    std::optional<nlohmann::json> console;
    std::optional<nlohmann::json> pages;
    std::optional<nlohmann::json> rules;
    std::optional<nlohmann::json> replays;
    std::optional<nlohmann::json> performance;
    bool operator==(const DebugRecording&) const = default;
};

struct DebugEvidence {
    nlohmann::json fields;
    nlohmann::json payloads;
    nlohmann::json links;
    nlohmann::json gaps;
    nlohmann::json changes;
    nlohmann::json observations;
    bool operator==(const DebugEvidence&) const = default;
};

struct DebugReplay {
    nlohmann::json id;
    nlohmann::json key;
    nlohmann::json source_request_id;
    std::optional<nlohmann::json> request_id;
    nlohmann::json state;
    std::optional<nlohmann::json> error;
    bool operator==(const DebugReplay&) const = default;
};

struct DebugPerformance {
    nlohmann::json id;
    nlohmann::json document_key;
    nlohmann::json sequence;
    nlohmann::json time_origin;
    nlohmann::json started_at;
    nlohmann::json observed_at;
    nlohmann::json url;
    nlohmann::json navigation;
    nlohmann::json early;
    nlohmann::json visibility;
    nlohmann::json visibility_truncated;
    nlohmann::json long_tasks;
    nlohmann::json long_tasks_truncated;
    nlohmann::json metrics;
    nlohmann::json scope;
    nlohmann::json coverage;
    nlohmann::json state;
    bool operator==(const DebugPerformance&) const = default;
};

// A rule's request match: exactly these three keys, any other is refused.
struct DebugRuleMatch {
    std::optional<nlohmann::json> url;
    std::optional<nlohmann::json> method;
    std::optional<nlohmann::json> resource_type;
    bool operator==(const DebugRuleMatch&) const = default;
};

// A rule definition; keys beside these belong to whatever holds it and are skipped.
struct DebugRuleSpec {
    std::optional<nlohmann::json> name;
    std::optional<DebugRuleMatch> match;
    std::optional<nlohmann::json> effect;
    std::optional<nlohmann::json> times;
    bool operator==(const DebugRuleSpec&) const = default;
};

// An installed rule: its own keys and, in the same object, those of its definition.
struct DebugRule {
    nlohmann::json id;
    nlohmann::json state;
    nlohmann::json hits;
    nlohmann::json failures;
    nlohmann::json created_at;
    std::optional<nlohmann::json> last_error;
    std::optional<nlohmann::json> name;
    std::optional<DebugRuleMatch> match;
    std::optional<nlohmann::json> effect;
    std::optional<nlohmann::json> times;
    DebugRuleSpec spec() const { return {name, match, effect, times}; }
    bool operator==(const DebugRule&) const = default;
};

// Reply of tool.debug: every key but `session_id` may be absent or null.
struct DebugResult {
    std::optional<std::vector<DebugEndpoint>> aggregates;
    std::optional<std::vector<DebugDuplicate>> duplicates;
    std::optional<DebugAnalysis> analysis;
    std::string session_id;
    std::optional<DebugRun> run;
    std::optional<std::vector<DebugRun>> runs;
    std::optional<std::vector<protocol::tools::DebugRequest>> requests;
    std::optional<protocol::tools::DebugRequest> request;
    std::optional<std::vector<DebugOperation>> operations;
    std::optional<DebugOperation> operation;
    std::optional<std::vector<DebugConsole>> console;
    std::optional<std::vector<DebugPage>> pages;
    std::optional<DebugRecording> recording;
    std::optional<DebugEvidence> evidence;
    std::optional<std::vector<DebugRule>> rules;
    std::optional<std::vector<DebugReplay>> replays;
    std::optional<std::vector<DebugPerformance>> performance;
    std::optional<DebugReplay> replay;
    std::optional<std::uint64_t> next_since;
    std::optional<std::uint64_t> next_offset;
    std::optional<bool> truncated;
    std::optional<nlohmann::json> capabilities;
    std::optional<nlohmann::json> output;
    std::optional<protocol::tools::DebugActivity> activity;
    bool operator==(const DebugResult&) const = default;
};

}  // namespace tolva::ipc_client

template <>
struct common::json::Record<tolva::ipc_client::DebugEndpoint> {
    using R = tolva::ipc_client::DebugEndpoint;
    static constexpr std::string_view name = "DebugEndpoint";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("method", &R::method),
        common::json::required("endpoint", &R::endpoint),
        common::json::required("count", &R::count),
        common::json::required("failed", &R::failed),
        common::json::required("http_errors", &R::http_errors),
        common::json::required("pending", &R::pending),
        common::json::required("interrupted", &R::interrupted),
        common::json::required("statuses", &R::statuses),
        common::json::required("slow", &R::slow),
        common::json::required("timing_samples", &R::timing_samples),
        common::json::optional("duration_ms", &R::duration_ms),
        common::json::required("transfer_bytes", &R::transfer_bytes),
        common::json::optional("transfer_samples", &R::transfer_samples),
        common::json::optional("cached", &R::cached),
        common::json::optional("service_worker", &R::service_worker),
        common::json::optional("controlled", &R::controlled),
        common::json::optional("replayed", &R::replayed),
        common::json::optional("request_ids", &R::request_ids),
        common::json::required("refs_truncated", &R::refs_truncated)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugDuplicate> {
    using R = tolva::ipc_client::DebugDuplicate;
    static constexpr std::string_view name = "DebugDuplicate";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("method", &R::method),
        common::json::required("url", &R::url),
        common::json::required("count", &R::count),
        common::json::required("extra_requests", &R::extra_requests),
        common::json::required("started_at", &R::started_at),
        common::json::required("ended_at", &R::ended_at),
        common::json::required("overlap_count", &R::overlap_count),
        common::json::required("possible_retry", &R::possible_retry),
        common::json::required("request_ids", &R::request_ids),
        common::json::required("operation_ids", &R::operation_ids),
        common::json::required("refs_truncated", &R::refs_truncated)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugAnalysis> {
    using R = tolva::ipc_client::DebugAnalysis;
    static constexpr std::string_view name = "DebugAnalysis";
    static constexpr auto fields = std::tuple{
        common::json::required("coverage", &R::coverage),
        common::json::required("groups", &R::groups),
        common::json::required("retained", &R::retained),
        common::json::required("matched", &R::matched),
        common::json::required("included", &R::included),
        common::json::required("excluded_controlled", &R::excluded_controlled),
        common::json::required("uncomparable", &R::uncomparable),
        common::json::required("suspected_extra_requests", &R::suspected_extra_requests),
        common::json::required("window_ms", &R::window_ms),
        common::json::required("slow_ms", &R::slow_ms),
        common::json::required("semantics", &R::semantics)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugRun> {
    using R = tolva::ipc_client::DebugRun;
    static constexpr std::string_view name = "DebugRun";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("session_id", &R::session_id),
        common::json::required("tab_id", &R::tab_id),
        common::json::required("name", &R::name),
        common::json::required("url", &R::url),
        common::json::required("started_at", &R::started_at),
        common::json::optional("stopped_at", &R::stopped_at),
        common::json::required("state", &R::state),
        common::json::optional("stop_reason", &R::stop_reason),
        common::json::required("requests", &R::requests),
        common::json::required("operations", &R::operations),
        common::json::required("errors", &R::errors),
        common::json::required("dropped_requests", &R::dropped_requests),
        common::json::optional("dropped_operations", &R::dropped_operations),
        common::json::optional("dropped_console", &R::dropped_console),
        common::json::optional("coverage", &R::coverage),
        common::json::optional("next_since", &R::next_since),
        common::json::optional("active_rules", &R::active_rules),
        common::json::optional("saved_at", &R::saved_at),
        common::json::optional("storage_error", &R::storage_error),
        common::json::optional("storage", &R::storage),
        common::json::optional("environment", &R::environment)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugOperation> {
    using R = tolva::ipc_client::DebugOperation;
    static constexpr std::string_view name = "DebugOperation";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("run_id", &R::run_id),
        common::json::required("sequence", &R::sequence),
        common::json::required("method", &R::method),
        common::json::optional("target", &R::target),
        common::json::optional("source", &R::source),
        common::json::required("started_at", &R::started_at),
        common::json::optional("finished_at", &R::finished_at),
        common::json::optional("window_end", &R::window_end),
        common::json::required("state", &R::state),
        common::json::optional("error", &R::error),
        common::json::optional("before", &R::before),
        common::json::optional("after", &R::after),
        common::json::optional("observation_end", &R::observation_end),
        common::json::optional("observation_limited", &R::observation_limited),
        common::json::optional("observations", &R::observations),
        common::json::required("request_ids", &R::request_ids),
        common::json::required("console_ids", &R::console_ids),
        common::json::required("truncated", &R::truncated)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugConsole> {
    using R = tolva::ipc_client::DebugConsole;
    static constexpr std::string_view name = "DebugConsole";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("at", &R::at),
        common::json::required("level", &R::level),
        common::json::required("text", &R::text),
        common::json::required("count", &R::count),
        common::json::required("last_at", &R::last_at),
        common::json::optional("stack", &R::stack),
        common::json::optional("source_url", &R::source_url),
        common::json::optional("source", &R::source),
        common::json::optional("relation", &R::relation)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugPage> {
    using R = tolva::ipc_client::DebugPage;
    static constexpr std::string_view name = "DebugPage";
    static constexpr auto fields = std::tuple{
        common::json::required("at", &R::at),
        common::json::required("state", &R::state),
        common::json::optional("url", &R::url),
        common::json::optional("title", &R::title),
        common::json::optional("text", &R::text),
        common::json::optional("truncated", &R::truncated),
        common::json::optional("fields", &R::fields),
        common::json::optional("fields_partial", &R::fields_partial),
        common::json::optional("navigation", &R::navigation)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugRecording> {
    using R = tolva::ipc_client::DebugRecording;
    static constexpr std::string_view name = "DebugRecording";
    static constexpr auto fields = std::tuple{
        common::json::required("version", &R::version),
        common::json::required("saved_at", &R::saved_at),
        common::json::required("run", &R::run),
        common::json::required("requests", &R::requests),
        common::json::optional("operations", &R::operations),
        common::json::optional("console", &R::console),
        common::json::optional("pages", &R::pages),
        common::json::optional("rules", &R::rules),
        common::json::optional("replays", &R::replays),
        common::json::optional("performance", &R::performance)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugEvidence> {
    using R = tolva::ipc_client::DebugEvidence;
    static constexpr std::string_view name = "DebugEvidence";
    static constexpr auto fields = std::tuple{
        common::json::required("fields", &R::fields),
        common::json::required("payloads", &R::payloads),
        common::json::required("links", &R::links),
        common::json::required("gaps", &R::gaps),
        common::json::required("changes", &R::changes),
        common::json::required("observations", &R::observations)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugReplay> {
    using R = tolva::ipc_client::DebugReplay;
    static constexpr std::string_view name = "DebugReplay";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("key", &R::key),
        common::json::required("source_request_id", &R::source_request_id),
        common::json::optional("request_id", &R::request_id),
        common::json::required("state", &R::state),
        common::json::optional("error", &R::error)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugPerformance> {
    using R = tolva::ipc_client::DebugPerformance;
    static constexpr std::string_view name = "DebugPerformance";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),
        common::json::required("document_key", &R::document_key),
        common::json::required("sequence", &R::sequence),
        common::json::required("time_origin", &R::time_origin),
        common::json::required("started_at", &R::started_at),
        common::json::required("observed_at", &R::observed_at),
        common::json::required("url", &R::url),
        common::json::required("navigation", &R::navigation),
        common::json::required("early", &R::early),
        common::json::required("visibility", &R::visibility),
        common::json::required("visibility_truncated", &R::visibility_truncated),
        common::json::required("long_tasks", &R::long_tasks),
        common::json::required("long_tasks_truncated", &R::long_tasks_truncated),
        common::json::required("metrics", &R::metrics),
        common::json::required("scope", &R::scope),
        common::json::required("coverage", &R::coverage),
        common::json::required("state", &R::state)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugRuleMatch> {
    using R = tolva::ipc_client::DebugRuleMatch;
    static constexpr std::string_view name = "DebugRuleMatch";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{common::json::optional("url", &R::url),
                                              common::json::optional("method", &R::method),
                                              common::json::optional("resource_type", &R::resource_type)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugRuleSpec> {
    using R = tolva::ipc_client::DebugRuleSpec;
    static constexpr std::string_view name = "DebugRuleSpec";
    static constexpr auto fields =
        std::tuple{common::json::optional("name", &R::name), common::json::optional("match", &R::match),
                   common::json::optional("effect", &R::effect), common::json::optional("times", &R::times)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugRule> {
    using R = tolva::ipc_client::DebugRule;
    static constexpr std::string_view name = "DebugRule";
    static constexpr auto fields = std::tuple{
        common::json::required("id", &R::id),           common::json::required("state", &R::state),
        common::json::required("hits", &R::hits),       common::json::required("failures", &R::failures),
        common::json::required("created_at", &R::created_at), common::json::optional("last_error", &R::last_error),
        common::json::optional("name", &R::name),       common::json::optional("match", &R::match),
        common::json::optional("effect", &R::effect),   common::json::optional("times", &R::times)};
};

template <>
struct common::json::Record<tolva::ipc_client::DebugResult> {
    using R = tolva::ipc_client::DebugResult;
    static constexpr std::string_view name = "DebugResult";
    static constexpr auto fields = std::tuple{
        common::json::optional("aggregates", &R::aggregates),
        common::json::optional("duplicates", &R::duplicates),
        common::json::optional("analysis", &R::analysis),
        common::json::required("session_id", &R::session_id),
        common::json::optional("run", &R::run),
        common::json::optional("runs", &R::runs),
        common::json::optional("requests", &R::requests),
        common::json::optional("request", &R::request),
        common::json::optional("operations", &R::operations),
        common::json::optional("operation", &R::operation),
        common::json::optional("console", &R::console),
        common::json::optional("pages", &R::pages),
        common::json::optional("recording", &R::recording),
        common::json::optional("evidence", &R::evidence),
        common::json::optional("rules", &R::rules),
        common::json::optional("replays", &R::replays),
        common::json::optional("performance", &R::performance),
        common::json::optional("replay", &R::replay),
        common::json::optional("next_since", &R::next_since),
        common::json::optional("next_offset", &R::next_offset),
        common::json::optional("truncated", &R::truncated),
        common::json::optional("capabilities", &R::capabilities),
        common::json::optional("output", &R::output),
        common::json::optional("activity", &R::activity)};
};
