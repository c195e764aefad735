#pragma once
// Read-only views of a page: the accessibility-tree snapshot, the visual-object observation with
// its continuation and probes, and the page's HTML.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

// Params of tool.snapshot.
struct SnapshotParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> max_depth;
    std::optional<std::uint32_t> max_tokens;
    bool operator==(const SnapshotParams&) const = default;
};

// Params of tool.observe.
struct ObserveParams {
    std::optional<std::string> cursor;
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> max_depth;
    std::optional<std::uint32_t> max_tokens;
    bool debug_surfaces = false;
    // Hovering takes seconds and touches the live page, so it runs only when asked for.
    bool probe_hover = false;
    bool operator==(const ObserveParams&) const = default;
};

// Params of tool.get_html.
struct GetHtmlParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> ref;
    std::optional<std::uint32_t> max_bytes;
    bool operator==(const GetHtmlParams&) const = default;
};

// Result of tool.snapshot.
struct SnapshotResult {
    std::optional<std::string> observation_id;
    std::string text;
    std::uint32_t ref_count = 0;
    std::int64_t tab_id = 0;
    bool truncated = false;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const SnapshotResult&) const = default;
};

struct HoverProbeReport {
    bool performed = false;
    bool revealed_content = false;
    bool operator==(const HoverProbeReport&) const = default;
};

struct SurfaceProbePoint {
    double x = 0;
    double y = 0;
    bool operator==(const SurfaceProbePoint&) const = default;
};

// One conditional surface the observer probed.
struct SurfaceProbeDebug {
    std::int64_t trigger_backend_node_id = 0;
    std::optional<SurfaceProbePoint> trigger_point;
    std::string trigger_action;
    std::vector<std::string> sub_items;
    std::optional<std::string> confidence;
    bool operator==(const SurfaceProbeDebug&) const = default;
};

struct ObserveDebug {
    std::vector<SurfaceProbeDebug> surface_probes;
    bool operator==(const ObserveDebug&) const = default;
};

// Result of tool.observe.
struct ObserveResult {
    std::optional<std::string> observation_id;
    // Sent back as `cursor`, continues the same capture.
    std::optional<std::string> next_cursor;
    std::string text;
    std::uint32_t ref_count = 0;
    std::int64_t tab_id = 0;
    bool truncated = false;
    std::vector<JavaScriptDialogInfo> dialogs;
    std::optional<HoverProbeReport> hover_probe;
    std::optional<ObserveDebug> debug;
    bool operator==(const ObserveResult&) const = default;
};

// Result of tool.get_html.
struct GetHtmlResult {
    std::string html;
    bool truncated = false;
    std::uint64_t byte_size = 0;  // before any cut
    std::int64_t tab_id = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const GetHtmlResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::SnapshotParams> {
    using R = tolva::protocol::tools::SnapshotParams;
    static constexpr std::string_view name = "SnapshotParams";
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
                                              optional("max_depth", &R::max_depth),
                                              optional("max_tokens", &R::max_tokens)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ObserveParams> {
    using R = tolva::protocol::tools::ObserveParams;
    static constexpr std::string_view name = "ObserveParams";
    static constexpr auto fields = std::tuple{optional("cursor", &R::cursor),
                                              required("session_id", &R::session_id),
                                              optional("tab_id", &R::tab_id),
                                              optional("max_depth", &R::max_depth),
                                              optional("max_tokens", &R::max_tokens),
                                              defaulted("debug_surfaces", &R::debug_surfaces),
                                              defaulted("probe_hover", &R::probe_hover)};
};

template <>
struct common::json::Record<tolva::protocol::tools::GetHtmlParams> {
    using R = tolva::protocol::tools::GetHtmlParams;
    static constexpr std::string_view name = "GetHtmlParams";
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
                                              optional("ref", &R::ref), optional("max_bytes", &R::max_bytes)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SnapshotResult> {
    using R = tolva::protocol::tools::SnapshotResult;
    static constexpr std::string_view name = "SnapshotResult";
    static constexpr auto fields =
        std::tuple{optional("observation_id", &R::observation_id), required("text", &R::text),
                   required("ref_count", &R::ref_count),           required("tab_id", &R::tab_id),
                   defaulted("truncated", &R::truncated),          defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::HoverProbeReport> {
    using R = tolva::protocol::tools::HoverProbeReport;
    static constexpr std::string_view name = "HoverProbeReport";
    static constexpr auto fields =
        std::tuple{required("performed", &R::performed), required("revealed_content", &R::revealed_content)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SurfaceProbePoint> {
    using R = tolva::protocol::tools::SurfaceProbePoint;
    static constexpr std::string_view name = "SurfaceProbePoint";
    static constexpr auto fields = std::tuple{required("x", &R::x), required("y", &R::y)};
};

template <>
struct common::json::Record<tolva::protocol::tools::SurfaceProbeDebug> {
    using R = tolva::protocol::tools::SurfaceProbeDebug;
    static constexpr std::string_view name = "SurfaceProbeDebug";
    static constexpr auto fields = std::tuple{required("trigger_backend_node_id", &R::trigger_backend_node_id),
                                              optional("trigger_point", &R::trigger_point),
                                              required("trigger_action", &R::trigger_action),
                                              required("sub_items", &R::sub_items),
                                              optional("confidence", &R::confidence)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ObserveDebug> {
    using R = tolva::protocol::tools::ObserveDebug;
    static constexpr std::string_view name = "ObserveDebug";
    static constexpr auto fields = std::tuple{defaulted("surface_probes", &R::surface_probes)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ObserveResult> {
    using R = tolva::protocol::tools::ObserveResult;
    static constexpr std::string_view name = "ObserveResult";
    static constexpr auto fields = std::tuple{optional("observation_id", &R::observation_id),
                                              optional("next_cursor", &R::next_cursor),
                                              required("text", &R::text),
                                              required("ref_count", &R::ref_count),
                                              required("tab_id", &R::tab_id),
                                              defaulted("truncated", &R::truncated),
                                              defaulted("dialogs", &R::dialogs),
                                              optional("hover_probe", &R::hover_probe),
                                              optional("debug", &R::debug)};
};

template <>
struct common::json::Record<tolva::protocol::tools::GetHtmlResult> {
    using R = tolva::protocol::tools::GetHtmlResult;
    static constexpr std::string_view name = "GetHtmlResult";
    static constexpr auto fields =
        std::tuple{required("html", &R::html), defaulted("truncated", &R::truncated),
                   required("byte_size", &R::byte_size), required("tab_id", &R::tab_id),
                   defaulted("dialogs", &R::dialogs)};
};

// The codecs of these records are compiled once, in snapshot.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SnapshotParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ObserveParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::GetHtmlParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SnapshotResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::HoverProbeReport)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SurfaceProbePoint)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::SurfaceProbeDebug)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ObserveDebug)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ObserveResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::GetHtmlResult)
