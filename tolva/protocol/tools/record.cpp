/*
 * Decodes recorded traces and their steps from generic JSON values into typed records, and reduces
 * decoding errors to plain text. RecordedTrace::classify_value picks the version from the members
 * present, then hands the whole value to the decoding of TraceV2 or TraceV3. The deserialize
 * methods of the two step types give trace_form::read_step the kinds and words of their version.
 * with_unit_content rewrites one spelling of a word, a single-member object with empty content,
 * into the form with null content.
 */
#include "tolva/protocol/tools/record.hpp"

#include <array>

namespace tolva::protocol::tools {

namespace cj = common::json;

namespace trace_form {

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    cj::ValueSource source(found);
    return source.invalid_type(expected).message;
}

namespace {

// True for {"x": {}} alone; "x", {"x": null}, {} and {"x": {}, "y": {}} all give false. The size
// test must come before begin(), which has no element to read in an empty object.
bool empty_unit(const nlohmann::json& word) {
    if (!word.is_object() || word.size() != 1) return false;
    const auto& content = word.begin().value();
    return content.is_object() && content.empty();
}

}  // namespace

// Returns nullopt when there is nothing to rewrite, so the caller can go on with its own value and
// no copy is made. A step that is not an object also gives nullopt, because find then returns
// end().
std::optional<nlohmann::json> with_unit_content(const nlohmann::json& step, std::span<const std::string_view> words) {
    auto needs = [&](const nlohmann::json& object) {
        for (auto key : words) {
            auto it = object.find(key);
            if (it == object.end()) continue;
            // This member is a list, so the words are its elements; a value that is not an array
            // is left as it is.
            if (key == "modifiers") {
                if (it->is_array())
                    for (const auto& m : *it)
                        if (empty_unit(m)) return true;
            } else if (empty_unit(*it)) {
                return true;
            }
        }
        return false;
    };
    if (!needs(step)) return std::nullopt;
    nlohmann::json copy = step;
    // Keeps the key and replaces only the content: {"x": {}} becomes {"x": null}.
    auto settle = [](nlohmann::json& word) {
        if (empty_unit(word)) word.begin().value() = nullptr;
    };
    // This walk must treat each key exactly as needs does, or a copy could come back unchanged.
    for (auto key : words) {
        auto it = copy.find(key);
        if (it == copy.end()) continue;
        if (key == "modifiers") {
            if (it->is_array())
                for (auto& m : *it) settle(m);
        } else {
            settle(*it);
        }
    }
    return copy;
}

}  // namespace trace_form

namespace {

// Same names and order as the enumerators of StepOpV2 and the alternatives of StepV2::Op, not the
// lower-case wire text.
constexpr std::array<std::string_view, 6> v2_kinds{"Navigate", "Click", "Hover", "Fill", "Select", "Press"};
constexpr std::array<std::string_view, 8> v3_kinds{"Navigate", "SwitchTab", "Click", "Hover",
                                                   "Fill",     "Select",    "Press", "Scroll"};
constexpr std::array<std::string_view, 1> v2_words{"modifiers"};
// Step members whose values are words rather than free text: cause and commit are enums, modifiers
// is a list of KeyModifier.
constexpr std::array<std::string_view, 3> v3_words{"cause", "commit", "modifiers"};

constexpr std::string_view ambiguous = "ambiguous or unparseable trace";

}  // namespace

std::expected<TargetDescriptorV2, std::string> TargetDescriptorV2::deserialize(const nlohmann::json& value) {
    auto target = cj::from_value<TargetDescriptorV2>(value);
    if (!target) return std::unexpected(std::move(target.error().message));
    return std::move(*target);
}

std::expected<StepV2, std::string> StepV2::deserialize(const nlohmann::json& value) {
    // Starts out holding an empty Navigate; a failed read drops the whole step, so no half-filled
    // one gets out.
    StepV2 step;
    auto r = trace_form::read_step<StepOpV2>(value, "StepV2", v2_kinds, v2_words, step.common, step.op);
    if (!r) return std::unexpected(std::move(r.error()));
    return step;
}

std::expected<StepV3, std::string> StepV3::deserialize(const nlohmann::json& value) {
    StepV3 step;
    auto r = trace_form::read_step<StepOpV3>(value, "StepV3", v3_kinds, v3_words, step.common, step.op);
    if (!r) return std::unexpected(std::move(r.error()));
    return step;
}

void StepV3::write_pretty(cj::Writer& writer, const StepV3& step) { cj::write_any(writer, step); }

// The order of the checks decides which error is reported. {"version": 2, "pages": []} fails as
// unsupported version 2, while {"version": "3", "pages": []} goes on to be decoded as version 2.
std::expected<RecordedTrace, std::string> RecordedTrace::classify_value(const nlohmann::json& value) {
    if (!value.is_object() || value.empty()) return std::unexpected(std::string(ambiguous));
    // Only a non-negative integer counts as a version; 3.0, -3 and "3" are no version at all.
    auto version = value.find("version");
    // The unsigned test comes first because a value above the int64 range would turn negative in
    // the signed read: 18446744073709551615 would become -1. The signed read serves values stored
    // as signed, such as one built in code from the int 3.
    if (version != value.end() && version->is_number_integer() &&
        (version->is_number_unsigned() || version->get<std::int64_t>() >= 0)) {
        auto number = version->get<std::uint64_t>();
        if (number != 3) return std::unexpected("unsupported trace version " + std::to_string(number));
        // Only the key counts here, so even "pages": null is refused.
        if (value.contains("pages")) return std::unexpected(std::string("trace v3 must not include legacy pages[]"));
        auto trace = cj::from_value<TraceV3>(value);
        if (!trace) return std::unexpected(std::move(trace.error().message));
        return RecordedTrace{std::move(*trace)};
    }
    // From here on there is no usable version number, and states is refused even when pages is
    // present too.
    if (value.contains("states"))
        return std::unexpected(std::string("trace v2 must not include states[]; set version: 3 for Trace v3"));
    if (!value.contains("pages")) return std::unexpected(std::string(ambiguous));
    auto trace = cj::from_value<TraceV2>(value);
    if (!trace) return std::unexpected(std::move(trace.error().message));
    return RecordedTrace{std::move(*trace)};
}

}  // namespace tolva::protocol::tools

// Each line pairs with a COMMON_JSON_EXTERN_CODEC line in the header, so a new record needs both.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TraceEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecorderInfo)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::PageRefV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TraceStateV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TraceV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TraceV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordedTrace)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordStartParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordStartResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordStopParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordAwaitParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordStopResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RecordAwaitResult)
