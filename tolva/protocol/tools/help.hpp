#pragma once
// Asking the person at the browser to finish a step inside the page: the request, the
// conditions under which it completes by itself, and how it ended.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

// An element to point at: a snapshot reference or a CSS selector.
struct HelpTarget {
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    bool operator==(const HelpTarget&) const = default;
};

// A `--target` value: "e" and digits, with or without a leading "@", is a reference kept as
// given; anything else is a selector.
HelpTarget help_target_from_arg(std::string_view value);

struct HelpCompletionCondition {
    std::optional<std::string> url_contains;
    std::optional<std::string> url_matches;
    std::optional<std::string> selector_exists;
    std::optional<std::string> selector_missing;
    std::optional<std::string> text_exists;
    std::optional<std::string> text_missing;
    bool operator==(const HelpCompletionCondition&) const = default;
};

struct HelpCompletionCriteria {
    std::optional<std::vector<HelpCompletionCondition>> any;
    std::optional<std::vector<HelpCompletionCondition>> all;
    std::optional<std::uint32_t> stable_for_ms;
    bool operator==(const HelpCompletionCriteria&) const = default;
};

// Params of tool.request_help.
struct RequestHelpParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::string prompt;
    std::optional<std::string> title;
    std::optional<std::vector<HelpTarget>> targets;
    std::optional<HelpCompletionCriteria> completion_criteria;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const RequestHelpParams&) const = default;
};

enum class HelpOutcome : std::uint8_t {
    Continued,  // the person finished and continued
    Cancelled,  // the person refused
    TimedOut,
    Completed,
    Navigated,  // a navigation of the tab ended the request
    Disabled,   // help is switched off; no human action was confirmed
};

// Who completed a request; the system is the only one named.
enum class HelpCompletedBy : std::uint8_t { System };

struct ResolvedTarget {
    std::optional<std::string> selector;
    std::optional<std::string> ref;
    bool matched = false;
    bool operator==(const ResolvedTarget&) const = default;
};

// Result of tool.request_help.
struct RequestHelpResult {
    HelpOutcome outcome = HelpOutcome::Continued;
    std::optional<HelpCompletedBy> completed_by;
    std::optional<std::string> note;
    std::int64_t tab_id = 0;
    std::optional<std::vector<ResolvedTarget>> resolved_targets;
    bool operator==(const RequestHelpResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::HelpTarget> {
    using R = tolva::protocol::tools::HelpTarget;
    static constexpr std::string_view name = "HelpTarget";
    static constexpr auto fields = std::tuple{optional("ref", &R::ref), optional("selector", &R::selector)};
};

template <>
struct common::json::Record<tolva::protocol::tools::HelpCompletionCondition> {
    using R = tolva::protocol::tools::HelpCompletionCondition;
    static constexpr std::string_view name = "HelpCompletionCondition";
    static constexpr auto fields =
        std::tuple{optional("url_contains", &R::url_contains),         optional("url_matches", &R::url_matches),
                   optional("selector_exists", &R::selector_exists),   optional("selector_missing", &R::selector_missing),
                   optional("text_exists", &R::text_exists),           optional("text_missing", &R::text_missing)};
};

template <>
struct common::json::Record<tolva::protocol::tools::HelpCompletionCriteria> {
    using R = tolva::protocol::tools::HelpCompletionCriteria;
    static constexpr std::string_view name = "HelpCompletionCriteria";
    static constexpr auto fields =
        std::tuple{optional("any", &R::any), optional("all", &R::all), optional("stable_for_ms", &R::stable_for_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RequestHelpParams> {
    using R = tolva::protocol::tools::RequestHelpParams;
    static constexpr std::string_view name = "RequestHelpParams";
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              optional("tab_id", &R::tab_id),
                                              required("prompt", &R::prompt),
                                              optional("title", &R::title),
                                              optional("targets", &R::targets),
                                              optional("completion_criteria", &R::completion_criteria),
                                              optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Enum<tolva::protocol::tools::HelpOutcome> {
    using E = tolva::protocol::tools::HelpOutcome;
    static constexpr std::string_view name = "HelpOutcome";
    static constexpr std::array values{
        std::pair{E::Continued, std::string_view{"continued"}}, std::pair{E::Cancelled, std::string_view{"cancelled"}},
        std::pair{E::TimedOut, std::string_view{"timed_out"}},  std::pair{E::Completed, std::string_view{"completed"}},
        std::pair{E::Navigated, std::string_view{"navigated"}}, std::pair{E::Disabled, std::string_view{"disabled"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::HelpCompletedBy> {
    using E = tolva::protocol::tools::HelpCompletedBy;
    static constexpr std::string_view name = "HelpCompletedBy";
    static constexpr std::array values{std::pair{E::System, std::string_view{"system"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::ResolvedTarget> {
    using R = tolva::protocol::tools::ResolvedTarget;
    static constexpr std::string_view name = "ResolvedTarget";
    static constexpr auto fields =
        std::tuple{optional("selector", &R::selector), optional("ref", &R::ref), required("matched", &R::matched)};
};

template <>
struct common::json::Record<tolva::protocol::tools::RequestHelpResult> {
    using R = tolva::protocol::tools::RequestHelpResult;
    static constexpr std::string_view name = "RequestHelpResult";
    static constexpr auto fields =
        std::tuple{required("outcome", &R::outcome), optional("completed_by", &R::completed_by),
                   optional("note", &R::note), required("tab_id", &R::tab_id),
                   optional("resolved_targets", &R::resolved_targets)};
};

// The codecs of these records are compiled once, in help.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::HelpTarget)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::HelpCompletionCondition)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::HelpCompletionCriteria)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RequestHelpParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ResolvedTarget)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::RequestHelpResult)
