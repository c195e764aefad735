/*
 * Models one version-2 step as the members shared by all kinds plus a variant holding the members
 * of its own kind. The records and their tables describe the JSON of the parts; the Codec of
 * StepV2 joins them by passing both halves to the trace_form helpers. The kind itself is not
 * stored: it is the alternative the variant holds, tied to StepOpV2 by position. StepOpV2,
 * StepV2::Op, the Enum table and the list of kinds in record.cpp therefore have to change
 * together.
 */
#pragma once
// Steps of a version-2 recorded trace: six kinds of user action, each on a page of the trace's
// `pages` list, on an element described the way the recorder saw it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/interaction.hpp"
#include "tolva/protocol/tools/trace_form.hpp"

namespace tolva::protocol::tools {

// The element a step acted on. Its array form holds all six members.
struct TargetDescriptorV2 {
    std::optional<std::string> role;
    std::optional<std::string> name;
    // The one member that must be present; the others are empty when they are not in the JSON.
    std::string tag;
    // Kept apart from name: both may be set and they have separate JSON keys.
    std::optional<std::string> name_attr;
    std::optional<std::string> placeholder;
    std::optional<std::string> nearby_label;
    bool operator==(const TargetDescriptorV2&) const = default;

    // The error is the bare message of the failed decoding.
    static std::expected<TargetDescriptorV2, std::string> deserialize(const nlohmann::json& value);
};

// One entry of Select::selection. The label may be missing, the value may not.
struct SelectedOptionV2 {
    std::string value;
    std::optional<std::string> label;
    bool operator==(const SelectedOptionV2&) const = default;
};

// What a step caused.
struct StepEffectV2 {
    std::string navigated_to;
    bool operator==(const StepEffectV2&) const = default;
};

// Members each step has whatever its kind. They are kept outside the variant so that code can read
// them without knowing the kind.
struct StepCommonV2 {
    std::uint32_t id = 0;
    // Holds the id of a PageRefV2, not a URL.
    std::string page;
    // Empty when no effect was recorded for the step, which differs from an effect with an empty
    // navigated_to.
    std::optional<StepEffectV2> effect;
    bool operator==(const StepCommonV2&) const = default;
};

// Numbered from 0 in the order of StepV2::Op, so the variant index and the enumerator agree: Press
// is 5 in both.
enum class StepOpV2 : std::uint8_t { Navigate, Click, Hover, Fill, Select, Press };

// The kinds of step, each with its own members (the common ones are StepCommonV2's).
namespace step_v2 {
// The kinds sit in a namespace of their own because version 3 has structs with the same names and
// other members.
struct Navigate {
    std::string to;
    bool operator==(const Navigate&) const = default;
};
struct Click {
    TargetDescriptorV2 target;
    bool operator==(const Click&) const = default;
};
struct Hover {
    TargetDescriptorV2 target;
    bool operator==(const Hover&) const = default;
};
struct Fill {
    TargetDescriptorV2 target;
    std::string value;
    // Three-state: absent, false and true stay distinct after reading. Version 3 uses a plain bool
    // instead.
    std::optional<bool> redacted;
    bool operator==(const Fill&) const = default;
};
struct Select {
    TargetDescriptorV2 target;
    // The member is required in JSON, but the list itself may be empty.
    std::vector<SelectedOptionV2> selection;
    bool operator==(const Select&) const = default;
};
struct Press {
    std::string key;
    // An absent member and an empty list are different values here, and equality tells them apart.
    std::optional<std::vector<KeyModifier>> modifiers;
    // Optional because a key can be pressed without an element being described; Click, Hover, Fill
    // and Select require theirs.
    std::optional<TargetDescriptorV2> target;
    bool operator==(const Press&) const = default;
};
}  // namespace step_v2

struct StepV2 {
    using Navigate = step_v2::Navigate;
    using Click = step_v2::Click;
    using Hover = step_v2::Hover;
    using Fill = step_v2::Fill;
    using Select = step_v2::Select;
    using Press = step_v2::Press;
    // In the order of StepOpV2.
    using Op = std::variant<Navigate, Click, Hover, Fill, Select, Press>;

    StepCommonV2 common;
    // A default-constructed step holds a Navigate with an empty to, so look at the alternative
    // only after a successful read.
    Op op;
    bool operator==(const StepV2&) const = default;

    // One element of a version-2 `steps` array; the error is the whole trace's.
    static std::expected<StepV2, std::string> deserialize(const nlohmann::json& value);
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::TargetDescriptorV2> {
    using R = tolva::protocol::tools::TargetDescriptorV2;
    static constexpr std::string_view name = "TargetDescriptorV2";
    // Makes the optional members count in the array form as well: an array for this record has six
    // elements, not just the required tag.
    static constexpr bool array_needs_all = true;
    static constexpr bool array_in_sequence = true;
    static constexpr auto fields = std::tuple{optional("role", &R::role),
                                              optional("name", &R::name),
                                              required("tag", &R::tag),
                                              optional("name_attr", &R::name_attr),
                                              optional("placeholder", &R::placeholder),
                                              optional("nearby_label", &R::nearby_label)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SelectedOptionV2> {
    using R = tolva::protocol::tools::SelectedOptionV2;
    static constexpr std::string_view name = "SelectedOptionV2";
    static constexpr bool array_needs_all = true;
    static constexpr bool array_in_sequence = true;
    // With array_needs_all set, the array form has two elements even for an option without a
    // label.
    static constexpr auto fields = std::tuple{required("value", &R::value), optional("label", &R::label)};
};

template <>
struct common::json::Record<tolva::protocol::tools::StepEffectV2> {
    using R = tolva::protocol::tools::StepEffectV2;
    static constexpr std::string_view name = "StepEffectV2";
    static constexpr bool array_needs_all = true;
    static constexpr bool array_in_sequence = true;
    static constexpr auto fields = std::tuple{required("navigated_to", &R::navigated_to)};
};

// Covers only the shared half of a step. The kind and its own members are added by the step codec,
// so this table alone does not describe a step.
template <>
struct common::json::Record<tolva::protocol::tools::StepCommonV2> {
    using R = tolva::protocol::tools::StepCommonV2;
    static constexpr std::string_view name = "StepCommonV2";
    static constexpr auto fields =
        std::tuple{required("id", &R::id), required("page", &R::page), optional("effect", &R::effect)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::StepOpV2> {
    using E = tolva::protocol::tools::StepOpV2;
    static constexpr std::string_view name = "StepOpV2";
    // These lower-case texts are the wire names, while the Record names and v2_kinds use the
    // capitalised form: "click" here, "Click" there. An added kind needs an entry here and a
    // larger array size.
    static constexpr std::array<std::pair<E, std::string_view>, 6> values{{{E::Navigate, "navigate"},
                                                                            {E::Click, "click"},
                                                                            {E::Hover, "hover"},
                                                                            {E::Fill, "fill"},
                                                                            {E::Select, "select"},
                                                                            {E::Press, "press"}}};
};

// One table per kind follows, listing just the members of that kind. The name equals the matching
// entry of v2_kinds in record.cpp.
template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Navigate> {
    using R = tolva::protocol::tools::step_v2::Navigate;
    static constexpr std::string_view name = "Navigate";
    static constexpr auto fields = std::tuple{required("to", &R::to)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Click> {
    using R = tolva::protocol::tools::step_v2::Click;
    static constexpr std::string_view name = "Click";
    static constexpr auto fields = std::tuple{required("target", &R::target)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Hover> {
    using R = tolva::protocol::tools::step_v2::Hover;
    static constexpr std::string_view name = "Hover";
    static constexpr auto fields = std::tuple{required("target", &R::target)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Fill> {
    using R = tolva::protocol::tools::step_v2::Fill;
    static constexpr std::string_view name = "Fill";
    // redacted is optional rather than sparse, in line with the three-state member.
    static constexpr auto fields =
        std::tuple{required("target", &R::target), required("value", &R::value), optional("redacted", &R::redacted)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Select> {
    using R = tolva::protocol::tools::step_v2::Select;
    static constexpr std::string_view name = "Select";
    // selection is required here, whereas the version-3 table lets it be missing.
    static constexpr auto fields = std::tuple{required("target", &R::target), required("selection", &R::selection)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v2::Press> {
    using R = tolva::protocol::tools::step_v2::Press;
    static constexpr std::string_view name = "Press";
    static constexpr auto fields =
        std::tuple{required("key", &R::key), optional("modifiers", &R::modifiers), optional("target", &R::target)};
};

// A step needs its own codec because the members it may have depend on its kind, which one fixed
// field table cannot express.
template <>
struct common::json::Codec<tolva::protocol::tools::StepV2> {
    using R = tolva::protocol::tools::StepV2;
    // Works for any source type; the version is picked by the type of out.
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        return tolva::protocol::tools::trace_form::read_step_from(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        // The enum has to be named explicitly because it cannot be deduced from the arguments:
        // they carry only the shared members and the variant.
        tolva::protocol::tools::trace_form::write_step<tolva::protocol::tools::StepOpV2>(sink, v.common, v.op);
    }
};

// The codecs of these records are compiled once, in record_v2.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TargetDescriptorV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SelectedOptionV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepEffectV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepCommonV2)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Navigate)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Click)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Hover)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Fill)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Select)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v2::Press)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepV2)
