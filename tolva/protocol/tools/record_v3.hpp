/*
 * Models one version-3 step as shared members, which name the state before and the state after it,
 * plus a variant with the members of its kind. Reading and writing go through the Codec of StepV3,
 * which hands both halves to the same trace_form helpers as version 2, with StepOpV3 as the set of
 * kinds. As in version 2 the kind is known only from the variant's alternative, so StepOpV3,
 * StepV3::Op, the Enum table and v3_kinds in record.cpp have to agree. Types that look like
 * version-2 ones are separate, because their JSON rules differ.
 */
#pragma once
// Steps of a version-3 recorded trace: eight kinds of user action, each tied to the observed
// page state it was taken on and the state that followed it.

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

// Read and written through the Enum table below. The member using it is also in v3_words in
// record.cpp, as it holds a word.
enum class NavigationCauseV3 : std::uint8_t { UserTyped, Link, FormSubmit, Reload, History, Script, Browser };
// Like the cause of a navigation, this is a required word in JSON and is listed in v3_words.
enum class FillCommitV3 : std::uint8_t { Enter, Suggestion, Blur };

// Every member may be missing: an empty descriptor is valid.
struct TargetDescriptorV3 {
    std::optional<std::string> ref;
    std::optional<std::string> role;
    std::optional<std::string> name;
    std::optional<std::string> ctx;
    // A missing member reads as false, so absent and false cannot be told apart afterwards.
    bool unmatched = false;
    bool operator==(const TargetDescriptorV3&) const = default;
};

// Same members as SelectedOptionV2, but its Record does not demand all of them in the array form.
struct SelectedOptionV3 {
    std::string value;
    std::optional<std::string> label;
    bool operator==(const SelectedOptionV3&) const = default;
};

// The page state observed after the step.
struct StepResultV3 {
    // Holds the id of a TraceStateV3, not the observation text.
    std::string state;
    bool operator==(const StepResultV3&) const = default;
};

// A step links two states: state is the one it was taken on, result.state the one that followed. A
// step from s1 that leads to s2 has state "s1" and result {"state": "s2"}.
struct StepCommonV3 {
    std::uint32_t id = 0;
    std::string state;
    // Not optional, unlike the effect in version 2: a step without a following state cannot be
    // read.
    StepResultV3 result;
    bool operator==(const StepCommonV3&) const = default;
};

// Numbered in the order of StepV3::Op. SwitchTab sits at 1, so later numbers differ from version
// 2: Click is 2 here and 1 in StepOpV2. Never carry a number or variant index from one version to
// the other.
enum class StepOpV3 : std::uint8_t { Navigate, SwitchTab, Click, Hover, Fill, Select, Press, Scroll };

// The kinds of step, each with its own members (the common ones are StepCommonV3's).
namespace step_v3 {
struct Navigate {
    std::string to;
    // Applies only to steps built in code; reading requires the member, so a missing cause is an
    // error and does not become UserTyped.
    NavigationCauseV3 cause = NavigationCauseV3::UserTyped;
    bool operator==(const Navigate&) const = default;
};
// Has no members of its own: all it says is in StepCommonV3, where state and result show the
// change. Any two values are equal, so steps of this kind differ only in their shared members.
struct SwitchTab {
    bool operator==(const SwitchTab&) const = default;
};
struct Click {
    TargetDescriptorV3 target;
    bool operator==(const Click&) const = default;
};
struct Hover {
    TargetDescriptorV3 target;
    bool operator==(const Hover&) const = default;
};
struct Fill {
    TargetDescriptorV3 target;
    std::string value;
    // As with the cause, this default never stands in for a missing member when reading.
    FillCommitV3 commit = FillCommitV3::Enter;
    // Two-state, so a missing member means not redacted; version 2 keeps absent apart from false.
    bool redacted = false;
    bool operator==(const Fill&) const = default;
};
struct Select {
    TargetDescriptorV3 target;
    // May be missing in JSON and is then empty, so a missing list and an empty one are the same
    // once read.
    std::vector<SelectedOptionV3> selection;
    bool operator==(const Select&) const = default;
};
struct Press {
    std::string key;
    // Here absent and empty do stay distinct, since the list is wrapped in an optional.
    std::optional<std::vector<KeyModifier>> modifiers;
    // A press without an element leaves this empty, which differs from an empty descriptor: that
    // is present but has no members set.
    std::optional<TargetDescriptorV3> target;
    bool operator==(const Press&) const = default;
};
// Empty like SwitchTab, yet a distinct type, which is what lets the variant tell the two kinds
// apart.
struct Scroll {
    bool operator==(const Scroll&) const = default;
};
}  // namespace step_v3

struct StepV3 {
    using Navigate = step_v3::Navigate;
    using SwitchTab = step_v3::SwitchTab;
    using Click = step_v3::Click;
    using Hover = step_v3::Hover;
    using Fill = step_v3::Fill;
    using Select = step_v3::Select;
    using Press = step_v3::Press;
    using Scroll = step_v3::Scroll;
    // In the order of StepOpV3.
    using Op = std::variant<Navigate, SwitchTab, Click, Hover, Fill, Select, Press, Scroll>;

    StepCommonV3 common;
    // Starts as a Navigate with an empty to and the cause UserTyped, so a default-constructed step
    // looks like a real one.
    Op op;
    bool operator==(const StepV3&) const = default;

    // One element of a version-3 `steps` array; the error is the whole trace's.
    static std::expected<StepV3, std::string> deserialize(const nlohmann::json& value);
    // Appends the step in the pretty layout of a trace file, as the next element of the array
    // the writer has open.
    static void write_pretty(common::json::Writer& writer, const StepV3& step);
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::NavigationCauseV3> {
    using E = tolva::protocol::tools::NavigationCauseV3;
    static constexpr std::string_view name = "NavigationCauseV3";
    // The pairs are explicit, so the texts do not depend on the enum's order. Multi-word names use
    // underscores: FormSubmit is "form_submit".
    static constexpr std::array<std::pair<E, std::string_view>, 7> values{{{E::UserTyped, "user_typed"},
                                                                            {E::Link, "link"},
                                                                            {E::FormSubmit, "form_submit"},
                                                                            {E::Reload, "reload"},
                                                                            {E::History, "history"},
                                                                            {E::Script, "script"},
                                                                            {E::Browser, "browser"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::FillCommitV3> {
    using E = tolva::protocol::tools::FillCommitV3;
    static constexpr std::string_view name = "FillCommitV3";
    // A new enumerator needs an entry here and a larger array size, or it has no text.
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::Enter, "enter"}, {E::Suggestion, "suggestion"}, {E::Blur, "blur"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::StepOpV3> {
    using E = tolva::protocol::tools::StepOpV3;
    static constexpr std::string_view name = "StepOpV3";
    // Wire names, as opposed to the capitalised names in v3_kinds: SwitchTab is "switch_tab" here
    // and "SwitchTab" there.
    static constexpr std::array<std::pair<E, std::string_view>, 8> values{{{E::Navigate, "navigate"},
                                                                            {E::SwitchTab, "switch_tab"},
                                                                            {E::Click, "click"},
                                                                            {E::Hover, "hover"},
                                                                            {E::Fill, "fill"},
                                                                            {E::Select, "select"},
                                                                            {E::Press, "press"},
                                                                            {E::Scroll, "scroll"}}};
};

// Leaves out array_needs_all, which the version-2 descriptor sets, because here no member is
// required.
template <>
struct common::json::Record<tolva::protocol::tools::TargetDescriptorV3> {
    using R = tolva::protocol::tools::TargetDescriptorV3;
    static constexpr std::string_view name = "TargetDescriptorV3";
    static constexpr bool array_in_sequence = true;
    // The four optional members become empty when missing, while the sparse one falls back to the
    // struct's default.
    static constexpr auto fields = std::tuple{optional("ref", &R::ref), optional("role", &R::role),
                                              optional("name", &R::name), optional("ctx", &R::ctx),
                                              sparse("unmatched", &R::unmatched)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SelectedOptionV3> {
    using R = tolva::protocol::tools::SelectedOptionV3;
    static constexpr std::string_view name = "SelectedOptionV3";
    static constexpr bool array_in_sequence = true;
    static constexpr auto fields = std::tuple{required("value", &R::value), optional("label", &R::label)};
};

template <>
struct common::json::Record<tolva::protocol::tools::StepResultV3> {
    using R = tolva::protocol::tools::StepResultV3;
    static constexpr std::string_view name = "StepResultV3";
    static constexpr bool array_in_sequence = true;
    // Required, so an empty object is not a valid result even though the record has just this one
    // member.
    static constexpr auto fields = std::tuple{required("state", &R::state)};
};

// Only the shared half of a step; the step codec adds the kind and its members.
template <>
struct common::json::Record<tolva::protocol::tools::StepCommonV3> {
    using R = tolva::protocol::tools::StepCommonV3;
    static constexpr std::string_view name = "StepCommonV3";
    static constexpr auto fields =
        std::tuple{required("id", &R::id), required("state", &R::state), required("result", &R::result)};
};

// From here on there is one table per kind, each named like its entry in v3_kinds. The names
// repeat those of version 2, but the specializations are for different types and do not clash.
template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Navigate> {
    using R = tolva::protocol::tools::step_v3::Navigate;
    static constexpr std::string_view name = "Navigate";
    static constexpr auto fields = std::tuple{required("to", &R::to), required("cause", &R::cause)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::SwitchTab> {
    static constexpr std::string_view name = "SwitchTab";
    // An empty table is still needed: the variant's alternatives are handled alike, and each must
    // have a Record. There is no alias for the struct because no member pointer is taken.
    static constexpr auto fields = std::tuple{};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Click> {
    using R = tolva::protocol::tools::step_v3::Click;
    static constexpr std::string_view name = "Click";
    static constexpr auto fields = std::tuple{required("target", &R::target)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Hover> {
    using R = tolva::protocol::tools::step_v3::Hover;
    static constexpr std::string_view name = "Hover";
    static constexpr auto fields = std::tuple{required("target", &R::target)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Fill> {
    using R = tolva::protocol::tools::step_v3::Fill;
    static constexpr std::string_view name = "Fill";
    // commit must be given for each fill, but redacted may be left out and then stays false.
    static constexpr auto fields = std::tuple{required("target", &R::target), required("value", &R::value),
                                              required("commit", &R::commit), sparse("redacted", &R::redacted)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Select> {
    using R = tolva::protocol::tools::step_v3::Select;
    static constexpr std::string_view name = "Select";
    // sparse on a vector: a select step with only a target is valid and has an empty selection.
    static constexpr auto fields = std::tuple{required("target", &R::target), sparse("selection", &R::selection)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Press> {
    using R = tolva::protocol::tools::step_v3::Press;
    static constexpr std::string_view name = "Press";
    static constexpr auto fields =
        std::tuple{required("key", &R::key), optional("modifiers", &R::modifiers), optional("target", &R::target)};
};

template <>
struct common::json::Record<tolva::protocol::tools::step_v3::Scroll> {
    static constexpr std::string_view name = "Scroll";
    // Adds nothing to the shared members, as for SwitchTab.
    static constexpr auto fields = std::tuple{};
};

// Hand-written for the same reason as in version 2: which members belong to a step depends on its
// kind.
template <>
struct common::json::Codec<tolva::protocol::tools::StepV3> {
    using R = tolva::protocol::tools::StepV3;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        // The same helper serves both versions; the type of out makes it a version-3 read.
        return tolva::protocol::tools::trace_form::read_step_from(src, out);
    }
    // StepV3::write_pretty comes through here as well, so the members written are the same in a
    // trace file and in a reply; only the sink differs.
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        // Naming StepOpV3 selects the version-3 wire names. The version-2 enum would not fit, as
        // it has six enumerators for eight alternatives.
        tolva::protocol::tools::trace_form::write_step<tolva::protocol::tools::StepOpV3>(sink, v.common, v.op);
    }
};

// The codecs of these records are compiled once, in record_v3.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TargetDescriptorV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SelectedOptionV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepResultV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepCommonV3)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Navigate)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::SwitchTab)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Click)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Hover)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Fill)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Select)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Press)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::step_v3::Scroll)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StepV3)
