#pragma once
// Records of the navigation and waiting tools.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

// The page state a navigation waits for.
enum class WaitUntil : std::uint8_t { Load, DomContentLoaded, NetworkIdle, Commit };

// The element condition a wait expects.
enum class ElementState : std::uint8_t { Visible, Hidden, Attached, Detached };

// The page state a wait for navigation reached; Timeout when the time limit passed first.
enum class NavigationWaitState : std::uint8_t { Load, DomContentLoaded, NetworkIdle, Commit, Timeout };

// Params of tool.navigate.
struct NavigateParams {
    std::string session_id;
    std::string url;
    std::optional<std::int64_t> tab_id;
    std::optional<WaitUntil> wait_until;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const NavigateParams&) const = default;
};

// Params of tool.navigate_back and tool.navigate_forward.
struct NavigateHistoryParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<WaitUntil> wait_until;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const NavigateHistoryParams&) const = default;
};

// Params of tool.wait_for_navigation.
struct WaitForNavigationParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<WaitUntil> wait_until;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const WaitForNavigationParams&) const = default;
};

// Params of tool.reload.
struct ReloadParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<WaitUntil> wait_until;
    std::optional<std::uint32_t> timeout_ms;
    std::optional<bool> hard;
    bool operator==(const ReloadParams&) const = default;
};

// Params of tool.wait_for_element.
struct WaitForElementParams {
    std::string session_id;
    std::optional<std::string> ref;
    std::optional<std::string> selector;
    ElementState state = ElementState::Visible;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    std::optional<std::uint32_t> poll_ms;
    bool operator==(const WaitForElementParams&) const = default;
};

// Params of tool.wait_ms, which the daemon serves itself.
struct WaitMsParams {
    std::uint64_t duration_ms = 0;
    bool operator==(const WaitMsParams&) const = default;
};

// Result of tool.navigate; `reached` is the extension's free text.
struct NavigateResult {
    std::int64_t tab_id = 0;
    std::string url;
    std::string reached;
    std::optional<std::string> final_url;
    std::optional<std::string> error_text;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const NavigateResult&) const = default;
};

// Result of tool.navigate_back.
struct NavigateBackResult {
    std::int64_t tab_id = 0;
    std::string reached;
    std::optional<std::string> final_url;
    std::optional<std::string> previous_url;
    std::optional<std::string> error_text;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const NavigateBackResult&) const = default;
};

// Result of tool.navigate_forward.
struct NavigateForwardResult {
    std::int64_t tab_id = 0;
    std::string reached;
    std::optional<std::string> final_url;
    std::optional<std::string> previous_url;
    std::optional<std::string> error_text;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const NavigateForwardResult&) const = default;
};

// Result of tool.reload.
struct ReloadResult {
    std::int64_t tab_id = 0;
    std::string reached;
    std::optional<std::string> final_url;
    std::optional<std::string> previous_url;
    std::optional<std::string> error_text;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const ReloadResult&) const = default;
};

// Result of tool.wait_for_navigation.
struct WaitForNavigationResult {
    std::int64_t tab_id = 0;
    NavigationWaitState reached = NavigationWaitState::Load;
    std::optional<std::string> error_text;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const WaitForNavigationResult&) const = default;
};

// Result of tool.wait_for_element.
struct WaitForElementResult {
    std::int64_t tab_id = 0;
    std::optional<std::string> used_ref;
    std::optional<std::string> used_selector;
    bool satisfied = false;
    std::optional<bool> attached;
    std::optional<bool> visible;
    std::uint64_t elapsed_ms = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const WaitForElementResult&) const = default;
};

// Result of tool.wait_ms.
struct WaitMsResult {
    std::uint64_t waited_ms = 0;
    bool operator==(const WaitMsResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::WaitUntil> {
    using E = tolva::protocol::tools::WaitUntil;
    static constexpr std::string_view name = "WaitUntil";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{{
        {E::Load, "load"},
        {E::DomContentLoaded, "domcontentloaded"},
        {E::NetworkIdle, "networkidle"},
        {E::Commit, "commit"},
    }};
};

template <>
struct common::json::Enum<tolva::protocol::tools::ElementState> {
    using E = tolva::protocol::tools::ElementState;
    static constexpr std::string_view name = "ElementState";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{{
        {E::Visible, "visible"},
        {E::Hidden, "hidden"},
        {E::Attached, "attached"},
        {E::Detached, "detached"},
    }};
};

template <>
struct common::json::Enum<tolva::protocol::tools::NavigationWaitState> {
    using E = tolva::protocol::tools::NavigationWaitState;
    static constexpr std::string_view name = "NavigationWaitState";
    static constexpr std::array<std::pair<E, std::string_view>, 5> values{{
        {E::Load, "load"},
        {E::DomContentLoaded, "domcontentloaded"},
        {E::NetworkIdle, "networkidle"},
        {E::Commit, "commit"},
        {E::Timeout, "timeout"},
    }};
};

template <>
struct common::json::Record<tolva::protocol::tools::NavigateParams> {
    using R = tolva::protocol::tools::NavigateParams;
    static constexpr std::string_view name = "NavigateParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::required("url", &R::url),
        common::json::optional("tab_id", &R::tab_id), common::json::optional("wait_until", &R::wait_until),
        common::json::optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NavigateHistoryParams> {
    using R = tolva::protocol::tools::NavigateHistoryParams;
    static constexpr std::string_view name = "NavigateHistoryParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("tab_id", &R::tab_id),
        common::json::optional("wait_until", &R::wait_until), common::json::optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitForNavigationParams> {
    using R = tolva::protocol::tools::WaitForNavigationParams;
    static constexpr std::string_view name = "WaitForNavigationParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("tab_id", &R::tab_id),
        common::json::optional("wait_until", &R::wait_until), common::json::optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ReloadParams> {
    using R = tolva::protocol::tools::ReloadParams;
    static constexpr std::string_view name = "ReloadParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("tab_id", &R::tab_id),
        common::json::optional("wait_until", &R::wait_until), common::json::optional("timeout_ms", &R::timeout_ms),
        common::json::optional("hard", &R::hard)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitForElementParams> {
    using R = tolva::protocol::tools::WaitForElementParams;
    static constexpr std::string_view name = "WaitForElementParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("ref", &R::ref),
        common::json::optional("selector", &R::selector),     common::json::required("state", &R::state),
        common::json::optional("tab_id", &R::tab_id),         common::json::optional("timeout_ms", &R::timeout_ms),
        common::json::optional("poll_ms", &R::poll_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitMsParams> {
    using R = tolva::protocol::tools::WaitMsParams;
    static constexpr std::string_view name = "WaitMsParams";
    static constexpr auto fields = std::tuple{common::json::required("duration_ms", &R::duration_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NavigateResult> {
    using R = tolva::protocol::tools::NavigateResult;
    static constexpr std::string_view name = "NavigateResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),         common::json::required("url", &R::url),
        common::json::required("reached", &R::reached),       common::json::optional("final_url", &R::final_url),
        common::json::optional("error_text", &R::error_text), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NavigateBackResult> {
    using R = tolva::protocol::tools::NavigateBackResult;
    static constexpr std::string_view name = "NavigateBackResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),         common::json::required("reached", &R::reached),
        common::json::optional("final_url", &R::final_url),   common::json::optional("previous_url", &R::previous_url),
        common::json::optional("error_text", &R::error_text), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NavigateForwardResult> {
    using R = tolva::protocol::tools::NavigateForwardResult;
    static constexpr std::string_view name = "NavigateForwardResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),         common::json::required("reached", &R::reached),
        common::json::optional("final_url", &R::final_url),   common::json::optional("previous_url", &R::previous_url),
        common::json::optional("error_text", &R::error_text), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ReloadResult> {
    using R = tolva::protocol::tools::ReloadResult;
    static constexpr std::string_view name = "ReloadResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),         common::json::required("reached", &R::reached),
        common::json::optional("final_url", &R::final_url),   common::json::optional("previous_url", &R::previous_url),
        common::json::optional("error_text", &R::error_text), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitForNavigationResult> {
    using R = tolva::protocol::tools::WaitForNavigationResult;
    static constexpr std::string_view name = "WaitForNavigationResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id), common::json::required("reached", &R::reached),
        common::json::optional("error_text", &R::error_text), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitForElementResult> {
    using R = tolva::protocol::tools::WaitForElementResult;
    static constexpr std::string_view name = "WaitForElementResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),       common::json::optional("used_ref", &R::used_ref),
        common::json::optional("used_selector", &R::used_selector), common::json::required("satisfied", &R::satisfied),
        common::json::optional("attached", &R::attached),   common::json::optional("visible", &R::visible),
        common::json::required("elapsed_ms", &R::elapsed_ms), common::json::defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WaitMsResult> {
    using R = tolva::protocol::tools::WaitMsResult;
    static constexpr std::string_view name = "WaitMsResult";
    static constexpr auto fields = std::tuple{common::json::required("waited_ms", &R::waited_ms)};
};

// The codecs of these records are compiled once, in navigation.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NavigateParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NavigateHistoryParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitForNavigationParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ReloadParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitForElementParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitMsParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NavigateResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NavigateBackResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NavigateForwardResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ReloadResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitForNavigationResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitForElementResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WaitMsResult)
