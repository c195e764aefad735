#pragma once
// Records of the tab tools and the window tool of an agent session.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

// Who a tab belongs to; All serves only as a list filter.
enum class TabScope : std::uint8_t { User, Agent, All };

struct TabInfo {
    std::int64_t tab_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> url;
    std::optional<std::int64_t> window_id;
    std::optional<bool> active;
    std::optional<TabScope> scope;
    bool operator==(const TabInfo&) const = default;
};

struct TabListParams {
    std::string session_id;
    TabScope scope = TabScope::All;
    bool operator==(const TabListParams&) const = default;
};

struct TabCreateParams {
    std::string session_id;
    std::optional<std::string> url;  // absent: "about:blank"
    std::optional<bool> active;      // false: created in the background
    std::optional<std::int32_t> index;
    bool operator==(const TabCreateParams&) const = default;
};

struct TabCloseParams {
    std::string session_id;
    std::int64_t tab_id = 0;
    bool operator==(const TabCloseParams&) const = default;
};

struct TabSelectParams {
    std::string session_id;
    std::int64_t tab_id = 0;
    bool operator==(const TabSelectParams&) const = default;
};

struct TabBorrowParams {
    std::string session_id;
    std::int64_t tab_id = 0;
    // Kept for older callers only; the daemon drops it before forwarding.
    std::optional<bool> confirm;
    std::optional<std::uint64_t> confirmation_timeout_ms;
    bool operator==(const TabBorrowParams&) const = default;
};

struct TabReturnParams {
    std::string session_id;
    std::int64_t tab_id = 0;
    bool operator==(const TabReturnParams&) const = default;
};

struct WindowResizeParams {
    std::string session_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowResizeParams&) const = default;
};

struct TabListResult {
    std::vector<TabInfo> tabs;
    bool operator==(const TabListResult&) const = default;
};

struct TabCreateResult {
    std::int64_t tab_id = 0;
    std::int64_t window_id = 0;
    std::optional<std::string> url;
    bool operator==(const TabCreateResult&) const = default;
};

struct TabCloseResult {
    std::int64_t tab_id = 0;
    bool operator==(const TabCloseResult&) const = default;
};

struct TabSelectResult {
    std::int64_t tab_id = 0;
    std::int64_t window_id = 0;
    bool operator==(const TabSelectResult&) const = default;
};

struct TabBorrowResult {
    std::int64_t tab_id = 0;
    std::int64_t original_window_id = 0;
    std::int32_t original_index = 0;
    std::int64_t agent_window_id = 0;
    bool operator==(const TabBorrowResult&) const = default;
};

struct TabReturnResult {
    std::int64_t tab_id = 0;
    std::int64_t returned_to_window_id = 0;
    std::int32_t returned_to_index = 0;
    bool fallback = false;  // true: not the window the tab came from
    bool operator==(const TabReturnResult&) const = default;
};

struct WindowResizeResult {
    std::int64_t window_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowResizeResult&) const = default;
};

// What the daemon does to tool.tab_borrow params before forwarding them: a `confirm` that is
// neither a boolean nor null refuses the call ("confirm must be a boolean"); otherwise it is
// removed, since borrow confirmation is the extension's own setting.
std::expected<void, std::string> strip_borrow_confirm(nlohmann::json& params);

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::TabScope> {
    using E = tolva::protocol::tools::TabScope;
    static constexpr std::string_view name = "TabScope";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::User, "user"}, {E::Agent, "agent"}, {E::All, "all"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabInfo> {
    using R = tolva::protocol::tools::TabInfo;
    static constexpr std::string_view name = "TabInfo";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),       common::json::optional("title", &R::title),
        common::json::optional("url", &R::url),             common::json::optional("window_id", &R::window_id),
        common::json::optional("active", &R::active),       common::json::optional("scope", &R::scope)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabListParams> {
    using R = tolva::protocol::tools::TabListParams;
    static constexpr std::string_view name = "TabListParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::required("scope", &R::scope)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabCreateParams> {
    using R = tolva::protocol::tools::TabCreateParams;
    static constexpr std::string_view name = "TabCreateParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("url", &R::url),
        common::json::optional("active", &R::active), common::json::optional("index", &R::index)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabCloseParams> {
    using R = tolva::protocol::tools::TabCloseParams;
    static constexpr std::string_view name = "TabCloseParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::required("tab_id", &R::tab_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabSelectParams> {
    using R = tolva::protocol::tools::TabSelectParams;
    static constexpr std::string_view name = "TabSelectParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::required("tab_id", &R::tab_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabBorrowParams> {
    using R = tolva::protocol::tools::TabBorrowParams;
    static constexpr std::string_view name = "TabBorrowParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::required("tab_id", &R::tab_id),
        common::json::optional("confirm", &R::confirm),
        common::json::optional("confirmation_timeout_ms", &R::confirmation_timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabReturnParams> {
    using R = tolva::protocol::tools::TabReturnParams;
    static constexpr std::string_view name = "TabReturnParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::required("tab_id", &R::tab_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WindowResizeParams> {
    using R = tolva::protocol::tools::WindowResizeParams;
    static constexpr std::string_view name = "WindowResizeParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::required("width", &R::width),
                   common::json::required("height", &R::height)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabListResult> {
    using R = tolva::protocol::tools::TabListResult;
    static constexpr std::string_view name = "TabListResult";
    static constexpr auto fields = std::tuple{common::json::required("tabs", &R::tabs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabCreateResult> {
    using R = tolva::protocol::tools::TabCreateResult;
    static constexpr std::string_view name = "TabCreateResult";
    static constexpr auto fields =
        std::tuple{common::json::required("tab_id", &R::tab_id), common::json::required("window_id", &R::window_id),
                   common::json::optional("url", &R::url)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabCloseResult> {
    using R = tolva::protocol::tools::TabCloseResult;
    static constexpr std::string_view name = "TabCloseResult";
    static constexpr auto fields = std::tuple{common::json::required("tab_id", &R::tab_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabSelectResult> {
    using R = tolva::protocol::tools::TabSelectResult;
    static constexpr std::string_view name = "TabSelectResult";
    static constexpr auto fields =
        std::tuple{common::json::required("tab_id", &R::tab_id), common::json::required("window_id", &R::window_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabBorrowResult> {
    using R = tolva::protocol::tools::TabBorrowResult;
    static constexpr std::string_view name = "TabBorrowResult";
    static constexpr auto fields = std::tuple{common::json::required("tab_id", &R::tab_id),
                                              common::json::required("original_window_id", &R::original_window_id),
                                              common::json::required("original_index", &R::original_index),
                                              common::json::required("agent_window_id", &R::agent_window_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::TabReturnResult> {
    using R = tolva::protocol::tools::TabReturnResult;
    static constexpr std::string_view name = "TabReturnResult";
    static constexpr auto fields = std::tuple{common::json::required("tab_id", &R::tab_id),
                                              common::json::required("returned_to_window_id", &R::returned_to_window_id),
                                              common::json::required("returned_to_index", &R::returned_to_index),
                                              common::json::defaulted("fallback", &R::fallback)};
};

template <>
struct common::json::Record<tolva::protocol::tools::WindowResizeResult> {
    using R = tolva::protocol::tools::WindowResizeResult;
    static constexpr std::string_view name = "WindowResizeResult";
    static constexpr auto fields =
        std::tuple{common::json::required("window_id", &R::window_id), common::json::required("width", &R::width),
                   common::json::required("height", &R::height)};
};

// The codecs of these records are compiled once, in tabs.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabInfo)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabListParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabCreateParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabCloseParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabSelectParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabBorrowParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabReturnParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WindowResizeParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabListResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabCreateResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabCloseResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabSelectResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabBorrowResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::TabReturnResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::WindowResizeResult)
