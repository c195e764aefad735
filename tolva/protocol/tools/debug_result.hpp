/*
 * Declares plain value structs for the parts of a debug reply and then, in a second layer, tells
 * the JSON codec how each is read and written. DebugResult is the root; its optional members nest
 * the other records, and each nested type is handled by its own codec. A macro generates the usual
 * Record description from a list of keys, while DebugRule, which merges two records into one flat
 * object, has a hand-written reader and writer. The structs hold no logic beyond comparison:
 * counts, statistics and states are stored, not computed or cross-checked.
 */
#pragma once
// The answer of one network-debug call and the evidence records in it: operations, pages and
// console entries, field-value evidence, duplicate groups, page performance, endpoint
// aggregates with their analysis, installed rules and the export document. All values are the
// browser extension's, carried and written back as received.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/forms.hpp"
#include "tolva/protocol/tools/debug.hpp"

namespace tolva::protocol::tools {

// Key, label and state must be present, while name and value may be missing. A missing value is
// nullopt and stays distinct from a present empty string, so code that shows or compares fields
// should not merge the two.
struct DebugField {
    std::string key;
    std::optional<std::string> name;
    std::string label;
    std::optional<std::string> value;
    // Kept as text rather than an enum, as are the other states, levels and relations here, so a
    // word this code does not know is still carried through.
    std::string state;
    bool operator==(const DebugField&) const = default;
};

// One observation of the captured page.
struct DebugPage {
    // Times are doubles, so a fractional timestamp keeps its fraction.
    double at = 0;
    std::string state;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> text;
    // Three cases: absent, false and true. Writing `if (page.truncated)` tests only presence and
    // is taken for a present false as well; use `value_or(false)` to get the flag itself.
    std::optional<bool> truncated;
    // An absent list and an empty list are different values and compare unequal.
    std::optional<std::vector<DebugField>> fields;
    std::optional<bool> fields_partial;
    std::optional<std::string> navigation;
    // Compares every member, including `at`, exactly and without tolerance. Two observations with
    // the same url, title and text but times 10.0 and 10.5 are therefore unequal, so this is no
    // test for unchanged page content.
    bool operator==(const DebugPage&) const = default;
};

// An entry carries a count and two times, `at` and `last_at`, so one record can stand for a
// message that was repeated. The number of entries in a list is therefore not the number of
// messages; sum `count` for that.
struct DebugConsole {
    std::string id;
    double at = 0;
    std::string level;
    std::string text;
    // The zero shows only in an entry built in code. The key is required when reading, so a parsed
    // entry holds the received number.
    std::uint64_t count = 0;
    double last_at = 0;
    std::optional<std::string> stack;
    std::optional<std::string> source;
    std::optional<std::string> source_url;
    std::optional<std::string> relation;
    bool operator==(const DebugConsole&) const = default;
};

// One browser operation of the captured tab with the evidence attributed to it.
struct DebugOperation {
    // Requests and console entries are referred to by id and not embedded, so the operation stays
    // small and several operations can name the same request.
    std::string id;
    std::string run_id;
    std::uint64_t sequence = 0;
    std::string method;
    std::optional<std::string> target;
    std::optional<std::string> source;
    double started_at = 0;
    // Absent when no finish time was reported. Check it before computing a duration from
    // `started_at`, since reading an empty optional with `*` is undefined behaviour.
    std::optional<double> finished_at;
    std::optional<double> window_end;
    std::string state;
    std::optional<std::string> error;
    // The two page snapshots are independent: either can be missing without the other, so a
    // comparison of before and after has to test both.
    std::optional<DebugPage> before;
    std::optional<DebugPage> after;
    std::optional<std::vector<DebugPage>> observations;
    std::optional<double> observation_end;
    std::optional<bool> observation_limited;
    // Nothing in this record guarantees that the named requests are in the same reply; a lookup by
    // id has to cope with a miss.
    std::vector<std::string> request_ids;
    std::vector<std::string> console_ids;
    // A plain bool, unlike the optional flag of DebugPage: the key must be present in the JSON, so
    // false here was stated and is not merely assumed.
    bool truncated = false;
    bool operator==(const DebugOperation&) const = default;
};

// One observed value of a field-value chain.
struct DebugValue {
    // Only the state is mandatory, so a stage at which nothing was observed is still an object
    // that says so, with value, source and time left empty.
    std::string state;
    std::optional<std::string> value;
    std::optional<std::string> source;
    std::optional<double> at;
    bool operator==(const DebugValue&) const = default;
};

// Follows one field through the stages before, input, submitted, response and later. The single
// stages are required objects, whereas submitted and response are lists that may be empty or hold
// several values, so do not index them without checking the size.
struct DebugFieldTrace {
    std::string key;
    std::string label;
    DebugValue before;
    DebugValue input;
    std::vector<DebugValue> submitted;
    std::vector<DebugValue> response;
    DebugValue later;
    bool operator==(const DebugFieldTrace&) const = default;
};

// Locates one value inside a request by request id, part and path together; no one of the three is
// enough to identify it.
struct DebugPayload {
    std::string request_id;
    std::string part;
    std::string path;
    std::string value;
    // When this is true, `value` may be incomplete, so inequality with another value proves
    // nothing.
    std::optional<bool> truncated;
    bool operator==(const DebugPayload&) const = default;
};

// Pairs a request id with a word for how it is related; the request record itself has to be looked
// up elsewhere.
struct DebugRequestLink {
    std::string request_id;
    std::string relation;
    bool operator==(const DebugRequestLink&) const = default;
};

// One flag covers both lists, so it cannot tell which of them was cut. Two empty lists mean that
// no text changed only when `truncated` is false.
struct DebugTextChanges {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool truncated = false;
    bool operator==(const DebugTextChanges&) const = default;
};

// All members are required, so a section without findings arrives as an empty list, and a missing
// key is a read error. Whether there is evidence at all is expressed one level up, where
// DebugResult holds this record as an optional.
struct DebugEvidence {
    std::vector<DebugFieldTrace> fields;
    std::vector<DebugPayload> payloads;
    std::vector<DebugRequestLink> links;
    // Plain text notes beside the findings; show them with the evidence, so that an empty list
    // elsewhere is not taken as proof of absence.
    std::vector<std::string> gaps;
    DebugTextChanges changes;
    std::vector<DebugPage> observations;
    bool operator==(const DebugEvidence&) const = default;
};

// One group of suspected repeated requests.
struct DebugDuplicate {
    std::string id;
    std::string method;
    std::string url;
    // Use this for the size of the group, not `request_ids.size()`: with `refs_truncated` set, a
    // group of 40 requests may list fewer than 40 ids.
    std::uint64_t count = 0;
    // Stored as received. It is not derived from `count` here, so changing one in code does not
    // adjust the other.
    std::uint64_t extra_requests = 0;
    double started_at = 0;
    double ended_at = 0;
    std::uint64_t overlap_count = 0;
    bool possible_retry = false;
    std::vector<std::string> request_ids;
    std::vector<std::string> operation_ids;
    bool refs_truncated = false;
    bool operator==(const DebugDuplicate&) const = default;
};

// Separates the measurement from its standing: the state and the list of reasons are required even
// when there is no number.
struct DebugMetric {
    // Absent means that no number was reported, which must not be shown as a measured 0.
    std::optional<double> value;
    std::string state;
    std::vector<std::string> reasons;
    bool operator==(const DebugMetric&) const = default;
};

// One visibility state and the time it belongs to; DebugPerformance holds a list of these, with
// its own flag for a shortened list.
struct DebugVisibility {
    double at = 0;
    std::string state;
    bool operator==(const DebugVisibility&) const = default;
};

// The length is in milliseconds by its key. A list of these may be cut, which DebugPerformance
// marks in `long_tasks_truncated`, so a sum over the list can be too low.
struct DebugLongTask {
    double at = 0;
    double duration_ms = 0;
    bool operator==(const DebugLongTask&) const = default;
};

// The loading performance of one main-frame document.
struct DebugPerformance {
    std::string id;
    std::string document_key;
    std::uint64_t sequence = 0;
    // Three separate times are kept, this one, `started_at` and `observed_at`; take care to
    // subtract the intended one when turning an absolute time into an offset.
    double time_origin = 0;
    double started_at = 0;
    double observed_at = 0;
    std::string url;
    std::string navigation;
    std::string state;
    bool early = false;
    std::string scope;
    std::vector<DebugVisibility> visibility;
    bool visibility_truncated = false;
    // Keyed by metric name, so a new metric needs no change to the struct. A std::map iterates in
    // sorted key order, so metrics are written alphabetically whatever order they arrived in.
    std::map<std::string, DebugMetric> metrics;
    std::vector<DebugLongTask> long_tasks;
    bool long_tasks_truncated = false;
    std::vector<std::string> coverage;
    bool operator==(const DebugPerformance&) const = default;
};

// All six numbers are required together, so the block is either complete or absent as a whole. It
// does not carry its sample count: that is `timing_samples` in DebugEndpoint, and it is needed to
// judge how much p95 is worth.
struct DebugDurationStats {
    double min = 0;
    double mean = 0;
    double p50 = 0;
    double p95 = 0;
    double max = 0;
    double total = 0;
    bool operator==(const DebugDurationStats&) const = default;
};

// The requests of one method and endpoint, summed up.
struct DebugEndpoint {
    std::string id;
    std::string method;
    std::string endpoint;
    std::uint64_t count = 0;
    std::uint64_t failed = 0;
    std::uint64_t http_errors = 0;
    std::uint64_t pending = 0;
    std::uint64_t interrupted = 0;
    // JSON object keys are text, so the statuses are strings here and a lookup needs a string, not
    // a number.
    std::map<std::string, std::uint64_t> statuses;
    std::uint64_t slow = 0;
    std::uint64_t timing_samples = 0;
    // Absent when no statistics were reported. Treating that as zeros would make an unmeasured
    // endpoint look like the fastest.
    std::optional<DebugDurationStats> duration_ms;
    // A double represents whole numbers exactly up to 2^53, far beyond a usual byte total. Read it
    // together with `transfer_samples`, which can differ from `count`.
    double transfer_bytes = 0;
    std::uint64_t transfer_samples = 0;
    std::uint64_t cached = 0;
    std::uint64_t service_worker = 0;
    std::uint64_t controlled = 0;
    std::uint64_t replayed = 0;
    // May hold fewer ids than `count` when `refs_truncated` is set, as in DebugDuplicate.
    std::vector<std::string> request_ids;
    bool refs_truncated = false;
    bool operator==(const DebugEndpoint&) const = default;
};

// What a request analysis covered.
struct DebugAnalysis {
    // The counters say how much of the retained material stands behind the aggregates or duplicate
    // groups, and should be read before drawing a conclusion from a short or empty list.
    std::uint64_t retained = 0;
    std::uint64_t matched = 0;
    std::uint64_t included = 0;
    std::uint64_t excluded_controlled = 0;
    std::uint64_t uncomparable = 0;
    std::uint64_t groups = 0;
    std::uint64_t suspected_extra_requests = 0;
    // Optional in DebugParams but required here, as is `slow_ms`, so a caller that sent neither
    // still learns the values reported for the analysis.
    std::uint32_t window_ms = 0;
    std::uint32_t slow_ms = 0;
    std::vector<std::string> coverage;
    std::string semantics;
    bool operator==(const DebugAnalysis&) const = default;
};

// The members an installed rule has beside its definition.
struct DebugRuleStatus {
    // These names must stay distinct from those of DebugRuleSpec. DebugRule inherits from both, so
    // a shared name would be ambiguous in C++ and would collide in the flat JSON object.
    std::string id;
    std::string state;
    std::uint32_t hits = 0;
    std::uint32_t failures = 0;
    double created_at = 0;
    std::optional<std::string> last_error;
    bool operator==(const DebugRuleStatus&) const = default;
};

// An installed rule: its definition's members and its own in one object, read only from an
// object, its own members first, and written definition first.
struct DebugRule : DebugRuleSpec, DebugRuleStatus {
    // Gives the rule as its base type. The writer depends on this, because it picks the member
    // list by static type and DebugRule has no list of its own. The reference lives only as long
    // as the rule.
    const DebugRuleSpec& spec() const { return *this; }
    const DebugRuleStatus& status() const { return *this; }
    // Compares both bases, so two rules with equal definitions but different hit counts are
    // unequal; compare `spec()` to match definitions alone.
    bool operator==(const DebugRule&) const = default;
};

// The export document: one capture run and what the extension retained for it.
struct DebugRecording {
    // Stored and written without being checked here, so code that depends on a certain document
    // version has to test it.
    std::uint32_t version = 0;
    double saved_at = 0;
    DebugRun run;
    std::vector<DebugRequest> requests;
    std::vector<DebugOperation> operations;
    std::vector<DebugConsole> console;
    std::vector<DebugPage> pages;
    // Rules, replays and performance may be missing from a document, unlike the four required
    // lists above. Absent means not stated, and an empty list means stated as none.
    std::optional<std::vector<DebugRule>> rules;
    std::optional<std::vector<DebugReplay>> replays;
    std::optional<std::vector<DebugPerformance>> performance;
    bool operator==(const DebugRecording&) const = default;
};

// Reply of tool.debug: every member but `session_id` may be absent or null.
struct DebugResult {
    // One shape serves the replies to all actions, so test each member before use. The declaration
    // order matters to C++ callers: designated initialisers have to follow it, which puts
    // aggregates, duplicates and analysis ahead of `session_id`.
    std::optional<std::vector<DebugEndpoint>> aggregates;
    std::optional<std::vector<DebugDuplicate>> duplicates;
    std::optional<DebugAnalysis> analysis;
    std::string session_id;
    std::optional<DebugRun> run;
    std::optional<std::vector<DebugRun>> runs;
    std::optional<std::vector<DebugRequest>> requests;
    std::optional<DebugRequest> request;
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
    // Absent means that no cursor was given, which is different from a cursor of 0; do not
    // collapse the two with `value_or(0)` when deciding whether to go on.
    std::optional<std::uint64_t> next_since;
    std::optional<std::uint64_t> next_offset;
    std::optional<bool> truncated;
    // Untyped JSON, so any shape is accepted and its users must check types. In C++ it has two
    // empty forms that compare unequal: nullopt, and an engaged optional holding a JSON null.
    std::optional<nlohmann::json> capabilities;
    std::optional<nlohmann::json> output;
    std::optional<DebugActivity> activity;
    bool operator==(const DebugResult&) const = default;
};

}  // namespace tolva::protocol::tools

// Must be used at global scope, because it specialises a template of another namespace by its
// qualified name. The field list is variadic since it contains commas, and `R` lets each entry
// write `&R::member`. `#Type` yields the bare name, such as "DebugField", for messages. The macro
// does not ask for unknown keys to be refused, unlike several request records. It ends with its
// own semicolon, so uses carry none.
#define TOLVA_DEBUG_RECORD(Type, ...)                                      \
    template <>                                                            \
    struct common::json::Record<tolva::protocol::tools::Type> {            \
        using R = tolva::protocol::tools::Type;                            \
        static constexpr std::string_view name = #Type;                    \
        static constexpr bool array_needs_all = true;                      \
        static constexpr auto fields = std::tuple{__VA_ARGS__};            \
    };

// In this and the following lists, `required` goes with plain members and `optional` with
// std::optional ones; keep that pairing. The lists are the only link between struct and JSON: a
// member added to a struct but not here compiles, yet is neither read nor written.
TOLVA_DEBUG_RECORD(DebugField, required("key", &R::key), optional("name", &R::name), required("label", &R::label),
                   optional("value", &R::value), required("state", &R::state))

TOLVA_DEBUG_RECORD(DebugPage, required("at", &R::at), required("state", &R::state), optional("url", &R::url),
                   optional("title", &R::title), optional("text", &R::text), optional("truncated", &R::truncated),
                   optional("fields", &R::fields), optional("fields_partial", &R::fields_partial),
                   optional("navigation", &R::navigation))

TOLVA_DEBUG_RECORD(DebugConsole, required("id", &R::id), required("at", &R::at), required("level", &R::level),
                   required("text", &R::text), required("count", &R::count), required("last_at", &R::last_at),
                   optional("stack", &R::stack), optional("source", &R::source),
                   optional("source_url", &R::source_url), optional("relation", &R::relation))

TOLVA_DEBUG_RECORD(DebugOperation, required("id", &R::id), required("run_id", &R::run_id),
                   required("sequence", &R::sequence), required("method", &R::method),
                   optional("target", &R::target), optional("source", &R::source),
                   required("started_at", &R::started_at), optional("finished_at", &R::finished_at),
                   optional("window_end", &R::window_end), required("state", &R::state),
                   optional("error", &R::error), optional("before", &R::before), optional("after", &R::after),
                   optional("observations", &R::observations), optional("observation_end", &R::observation_end),
                   optional("observation_limited", &R::observation_limited),
                   required("request_ids", &R::request_ids), required("console_ids", &R::console_ids),
                   required("truncated", &R::truncated))

TOLVA_DEBUG_RECORD(DebugValue, required("state", &R::state), optional("value", &R::value),
                   optional("source", &R::source), optional("at", &R::at))

TOLVA_DEBUG_RECORD(DebugFieldTrace, required("key", &R::key), required("label", &R::label),
                   required("before", &R::before), required("input", &R::input),
                   required("submitted", &R::submitted), required("response", &R::response),
                   required("later", &R::later))

TOLVA_DEBUG_RECORD(DebugPayload, required("request_id", &R::request_id), required("part", &R::part),
                   required("path", &R::path), required("value", &R::value), optional("truncated", &R::truncated))

TOLVA_DEBUG_RECORD(DebugRequestLink, required("request_id", &R::request_id), required("relation", &R::relation))

TOLVA_DEBUG_RECORD(DebugTextChanges, required("added", &R::added), required("removed", &R::removed),
                   required("truncated", &R::truncated))

TOLVA_DEBUG_RECORD(DebugEvidence, required("fields", &R::fields), required("payloads", &R::payloads),
                   required("links", &R::links), required("gaps", &R::gaps), required("changes", &R::changes),
                   required("observations", &R::observations))

TOLVA_DEBUG_RECORD(DebugDuplicate, required("id", &R::id), required("method", &R::method), required("url", &R::url),
                   required("count", &R::count), required("extra_requests", &R::extra_requests),
                   required("started_at", &R::started_at), required("ended_at", &R::ended_at),
                   required("overlap_count", &R::overlap_count), required("possible_retry", &R::possible_retry),
                   required("request_ids", &R::request_ids), required("operation_ids", &R::operation_ids),
                   required("refs_truncated", &R::refs_truncated))

TOLVA_DEBUG_RECORD(DebugMetric, optional("value", &R::value), required("state", &R::state),
                   required("reasons", &R::reasons))

TOLVA_DEBUG_RECORD(DebugVisibility, required("at", &R::at), required("state", &R::state))

TOLVA_DEBUG_RECORD(DebugLongTask, required("at", &R::at), required("duration_ms", &R::duration_ms))

TOLVA_DEBUG_RECORD(DebugPerformance, required("id", &R::id), required("document_key", &R::document_key),
                   required("sequence", &R::sequence), required("time_origin", &R::time_origin),
                   required("started_at", &R::started_at), required("observed_at", &R::observed_at),
                   required("url", &R::url), required("navigation", &R::navigation), required("state", &R::state),
                   required("early", &R::early), required("scope", &R::scope),
                   required("visibility", &R::visibility),
                   required("visibility_truncated", &R::visibility_truncated), required("metrics", &R::metrics),
                   required("long_tasks", &R::long_tasks),
                   required("long_tasks_truncated", &R::long_tasks_truncated), required("coverage", &R::coverage))

TOLVA_DEBUG_RECORD(DebugDurationStats, required("min", &R::min), required("mean", &R::mean),
                   required("p50", &R::p50), required("p95", &R::p95), required("max", &R::max),
                   required("total", &R::total))

TOLVA_DEBUG_RECORD(DebugEndpoint, required("id", &R::id), required("method", &R::method),
                   required("endpoint", &R::endpoint), required("count", &R::count), required("failed", &R::failed),
                   required("http_errors", &R::http_errors), required("pending", &R::pending),
                   required("interrupted", &R::interrupted), required("statuses", &R::statuses),
                   required("slow", &R::slow), required("timing_samples", &R::timing_samples),
                   optional("duration_ms", &R::duration_ms), required("transfer_bytes", &R::transfer_bytes),
                   required("transfer_samples", &R::transfer_samples), required("cached", &R::cached),
                   required("service_worker", &R::service_worker), required("controlled", &R::controlled),
                   required("replayed", &R::replayed), required("request_ids", &R::request_ids),
                   required("refs_truncated", &R::refs_truncated))

TOLVA_DEBUG_RECORD(DebugAnalysis, required("retained", &R::retained), required("matched", &R::matched),
                   required("included", &R::included), required("excluded_controlled", &R::excluded_controlled),
                   required("uncomparable", &R::uncomparable), required("groups", &R::groups),
                   required("suspected_extra_requests", &R::suspected_extra_requests),
                   required("window_ms", &R::window_ms), required("slow_ms", &R::slow_ms),
                   required("coverage", &R::coverage), required("semantics", &R::semantics))

TOLVA_DEBUG_RECORD(DebugRuleStatus, required("id", &R::id), required("state", &R::state), required("hits", &R::hits),
                   required("failures", &R::failures), required("created_at", &R::created_at),
                   optional("last_error", &R::last_error))

TOLVA_DEBUG_RECORD(DebugRecording, required("version", &R::version), required("saved_at", &R::saved_at),
                   required("run", &R::run), required("requests", &R::requests),
                   required("operations", &R::operations), required("console", &R::console),
                   required("pages", &R::pages), optional("rules", &R::rules), optional("replays", &R::replays),
                   optional("performance", &R::performance))

TOLVA_DEBUG_RECORD(DebugResult, optional("aggregates", &R::aggregates), optional("duplicates", &R::duplicates),
                   optional("analysis", &R::analysis), required("session_id", &R::session_id),
                   optional("run", &R::run), optional("runs", &R::runs), optional("requests", &R::requests),
                   optional("request", &R::request), optional("operations", &R::operations),
                   optional("operation", &R::operation), optional("console", &R::console),
                   optional("pages", &R::pages), optional("recording", &R::recording),
                   optional("evidence", &R::evidence), optional("rules", &R::rules),
                   optional("replays", &R::replays), optional("performance", &R::performance),
                   optional("replay", &R::replay), optional("next_since", &R::next_since),
                   optional("next_offset", &R::next_offset), optional("truncated", &R::truncated),
                   optional("capabilities", &R::capabilities), optional("output", &R::output),
                   optional("activity", &R::activity))

#undef TOLVA_DEBUG_RECORD

namespace tolva::protocol::tools::debug_rule_form {

// Reads a rule: its own members as they come, the definition's set aside and read after the
// own members are all present.
template <class Src>
std::expected<void, common::json::Error> read(Src& src, DebugRule& out) {
    namespace cj = common::json;
    // Names and presences are parallel arrays computed at compile time: index i means the same
    // member in both, and in `seen` below. The two name lists do not overlap, so each known key
    // belongs to exactly one side.
    static constexpr auto own_names = cj::detail::field_names<DebugRuleStatus>();
    static constexpr auto own_presence = cj::detail::field_presences<DebugRuleStatus>();
    static constexpr auto spec_names = cj::detail::field_names<DebugRuleSpec>();
    // Looks at the kind before consuming anything, so an array or a scalar is refused with an
    // error that names DebugRule. A rule has no array form.
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != cj::Kind::Object) return std::unexpected(src.invalid_type("struct DebugRule"));
    if (auto r = src.begin_object(); !r) return r;
    // Refers to the base inside `out`, so own members are stored as they are read. If a later step
    // fails, `out` is left partly filled and the caller must discard it.
    DebugRuleStatus& status = out;
    std::array<bool, own_names.size()> seen{};
    // Collects the definition's keys and values while own members may be interleaved with them, as
    // in id, match, hits, effect. They become one object again after the loop.
    cj::forms::SetAside definition;
    std::string_view key;
    for (;;) {
        // Yields an error, true with the next key, or false at the end of the object. After each
        // key exactly one value has to be consumed, by reading, setting aside or skipping it;
        // otherwise the next call would start in the middle of a value.
        auto more = src.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // A name that is not found gives the size of the list, so `index < size` means that the
        // key is an own member.
        std::size_t index = cj::detail::find_name(own_names, key);
        if (index < own_names.size()) {
            // Checked before the value is read: for {"id":"a","id":"b"} the second id fails and
            // the first is not overwritten.
            if (seen[index]) return std::unexpected(src.error(cj::msg::duplicate_field(own_names[index])));
            seen[index] = true;
            std::expected<void, cj::Error> r;
            // Turns the runtime index into a typed member pointer. The lambda stores its outcome
            // in `r`, declared outside, because that is how a failed read gets back to this
            // function.
            cj::detail::visit_field<DebugRuleStatus>(index,
                                                     [&](const auto& f) { r = cj::read_into(src, status.*(f.member)); });
            if (!r) return r;
            continue;
        }
        // A key known to neither side is tolerated, but its value must still be skipped to keep
        // the source in step.
        if (cj::detail::find_name(spec_names, key) == spec_names.size()) {
            if (auto r = src.skip_value(); !r) return r;
            continue;
        }
        // Not parsed yet, so a fault inside the definition may only surface after the check for
        // missing own members.
        if (auto r = definition.take(src, key); !r) return r;
    }
    // Runs in the order of the field list, so an empty object reports `id` first. `last_error` is
    // optional and simply stays nullopt.
    for (std::size_t i = 0; i < own_names.size(); ++i)
        if (!seen[i] && own_presence[i] == cj::Presence::Required)
            return std::unexpected(src.error(cj::msg::missing_field(own_names[i])));
    // Reads the regrouped members with the ordinary DebugRuleSpec codec, so its rules apply
    // unchanged: a missing `match` or `effect` is found here, and an unknown key inside `match` is
    // refused.
    auto spec = cj::from_text<DebugRuleSpec>(definition.object_text());
    // The definition was parsed from a separate text, so only the message is taken over and the
    // error is raised again through the original source.
    if (!spec) return std::unexpected(src.error(std::move(spec.error().message)));
    // Assigns only the definition base; the status members filled in the loop stay as they are.
    static_cast<DebugRuleSpec&>(out) = std::move(*spec);
    return {};
}

}  // namespace tolva::protocol::tools::debug_rule_form

// DebugRule has no Record, so this specialisation supplies both directions. It has to be declared
// before anything instantiates the codec, hence its place ahead of the extern lines.
template <>
struct common::json::Codec<tolva::protocol::tools::DebugRule> {
    using R = tolva::protocol::tools::DebugRule;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        return tolva::protocol::tools::debug_rule_form::read(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        // Both member lists go between one begin and one end, which gives a single flat object:
        // name, match, effect and times are handed over first, then id and the other status
        // members. The reader accepts the members in any order.
        sink.begin_object();
        write_members(sink, v.spec());
        write_members(sink, v.status());
        sink.end_object();
    }
};

// The codecs of these records are compiled once, in debug_result.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRule)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugField)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugPage)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugConsole)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugOperation)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugValue)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugFieldTrace)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugPayload)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRequestLink)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugTextChanges)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugEvidence)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugDuplicate)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugMetric)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugVisibility)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugLongTask)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugPerformance)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugDurationStats)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugEndpoint)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugAnalysis)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRuleStatus)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugRecording)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DebugResult)
