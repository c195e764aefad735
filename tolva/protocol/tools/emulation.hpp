#pragma once
// Records of tool.emulate: device, user-agent and touch overrides of one tab.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

struct UserAgentBrandVersion {
    std::string brand;
    std::string version;
    bool operator==(const UserAgentBrandVersion&) const = default;
};

// User-agent client-hint metadata.
struct UserAgentMetadata {
    std::optional<std::vector<UserAgentBrandVersion>> brands;
    std::optional<std::string> full_version;
    std::optional<std::string> platform;
    std::optional<std::string> platform_version;
    std::optional<std::string> architecture;
    std::optional<std::string> model;
    std::optional<bool> mobile;
    bool operator==(const UserAgentMetadata&) const = default;
};

// Each member absent: that aspect is not overridden.
struct EmulateOverrides {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> device_scale_factor;
    std::optional<bool> mobile;
    std::optional<std::string> user_agent;
    std::optional<std::string> accept_language;
    std::optional<UserAgentMetadata> user_agent_metadata;
    std::optional<bool> touch;
    std::optional<std::uint32_t> max_touch_points;
    bool operator==(const EmulateOverrides&) const = default;
};

// Params of tool.emulate: either clears (`off` true) or applies `overrides`.
struct EmulateParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<bool> off;
    std::optional<EmulateOverrides> overrides;
    bool operator==(const EmulateParams&) const = default;
};

// Result of tool.emulate.
struct EmulateResult {
    std::int64_t tab_id = 0;
    bool cleared = false;
    std::optional<EmulateOverrides> applied;
    std::optional<std::string> note;
    bool operator==(const EmulateResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::UserAgentBrandVersion> {
    using R = tolva::protocol::tools::UserAgentBrandVersion;
    static constexpr std::string_view name = "UserAgentBrandVersion";
    static constexpr auto fields =
        std::tuple{common::json::required("brand", &R::brand), common::json::required("version", &R::version)};
};

template <>
struct common::json::Record<tolva::protocol::tools::UserAgentMetadata> {
    using R = tolva::protocol::tools::UserAgentMetadata;
    static constexpr std::string_view name = "UserAgentMetadata";
    static constexpr auto fields = std::tuple{
        common::json::optional("brands", &R::brands),
        common::json::optional("full_version", &R::full_version),
        common::json::optional("platform", &R::platform),
        common::json::optional("platform_version", &R::platform_version),
        common::json::optional("architecture", &R::architecture),
        common::json::optional("model", &R::model),
        common::json::optional("mobile", &R::mobile)};
};

template <>
struct common::json::Record<tolva::protocol::tools::EmulateOverrides> {
    using R = tolva::protocol::tools::EmulateOverrides;
    static constexpr std::string_view name = "EmulateOverrides";
    static constexpr auto fields = std::tuple{
        common::json::optional("width", &R::width),
        common::json::optional("height", &R::height),
        common::json::optional("device_scale_factor", &R::device_scale_factor),
        common::json::optional("mobile", &R::mobile),
        common::json::optional("user_agent", &R::user_agent),
        common::json::optional("accept_language", &R::accept_language),
        common::json::optional("user_agent_metadata", &R::user_agent_metadata),
        common::json::optional("touch", &R::touch),
        common::json::optional("max_touch_points", &R::max_touch_points)};
};

template <>
struct common::json::Record<tolva::protocol::tools::EmulateParams> {
    using R = tolva::protocol::tools::EmulateParams;
    static constexpr std::string_view name = "EmulateParams";
    static constexpr auto fields = std::tuple{
        common::json::required("session_id", &R::session_id), common::json::optional("tab_id", &R::tab_id),
        common::json::optional("off", &R::off), common::json::optional("overrides", &R::overrides)};
};

template <>
struct common::json::Record<tolva::protocol::tools::EmulateResult> {
    using R = tolva::protocol::tools::EmulateResult;
    static constexpr std::string_view name = "EmulateResult";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id), common::json::required("cleared", &R::cleared),
        common::json::optional("applied", &R::applied), common::json::optional("note", &R::note)};
};

// The codecs of these records are compiled once, in emulation.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::UserAgentBrandVersion)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::UserAgentMetadata)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EmulateOverrides)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EmulateParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EmulateResult)
