#pragma once
// Page images: one inline capture of the viewport or of one referenced element, and full-page
// captures kept on the browser side and pulled in chunks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

// The range of a full-page capture.
enum class ScreenshotScope : std::uint8_t {
    Follow,   // follow content that the page appends while it is scrolled
    Current,  // only the initial document height
};

// Params of tool.screenshot.
struct ScreenshotParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> ref;
    bool operator==(const ScreenshotParams&) const = default;
};

// Result of tool.screenshot.
struct ScreenshotResult {
    // Binds a later canvas click at image coordinates to this image; single use.
    std::optional<std::string> capture_id;
    // Why no click-bindable capture was made; the image is then for viewing only.
    std::optional<std::string> capture_unavailable;
    std::string image_base64;
    std::uint32_t width = 0;   // 0: not reported
    std::uint32_t height = 0;  // 0: not reported
    std::string format;
    std::int64_t tab_id = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const ScreenshotResult&) const = default;
};

// Params of tool.screenshot_full_page.
struct ScreenshotFullPageParams {
    std::optional<ScreenshotScope> scope;
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const ScreenshotFullPageParams&) const = default;
};

// Result of tool.screenshot_full_page.
struct ScreenshotFullPageResult {
    // Absent when the extension does not know scopes.
    std::optional<ScreenshotScope> scope;
    std::string capture_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format;
    std::int64_t tab_id = 0;
    std::uint64_t byte_size = 0;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const ScreenshotFullPageResult&) const = default;
};

// Params of tool.screenshot_read.
struct ScreenshotReadParams {
    std::string session_id;
    std::string capture_id;
    std::uint64_t offset = 0;
    bool operator==(const ScreenshotReadParams&) const = default;
};

// Result of tool.screenshot_read.
struct ScreenshotReadResult {
    std::string data_base64;
    std::uint64_t next_offset = 0;
    bool eof = false;
    bool operator==(const ScreenshotReadResult&) const = default;
};

// Params of tool.screenshot_release.
struct ScreenshotReleaseParams {
    std::string session_id;
    std::string capture_id;
    bool operator==(const ScreenshotReleaseParams&) const = default;
};

// Result of tool.screenshot_release.
struct ScreenshotReleaseResult {
    bool released = false;
    bool operator==(const ScreenshotReleaseResult&) const = default;
};

inline constexpr std::size_t SCREENSHOT_CHUNK_MAX_BYTES = 262144;
// The base64 length of SCREENSHOT_CHUNK_MAX_BYTES; longer text is refused before decoding.
inline constexpr std::size_t SCREENSHOT_CHUNK_MAX_BASE64 = 349528;

// Checks one chunk read at `offset` of a stored image of `byte_size` bytes and gives its bytes;
// "screenshot chunk exceeds 256 KiB" or "incomplete or invalid screenshot chunk" otherwise.
std::expected<std::vector<std::uint8_t>, std::string> check_screenshot_chunk(const ScreenshotReadResult& chunk,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t byte_size);

// An extension that does not know scopes captures as "follow"; asking for "current" then needs
// its acknowledgement.
std::expected<void, std::string> check_scope_acknowledged(std::optional<ScreenshotScope> requested,
                                                          const ScreenshotFullPageResult& result);

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::ScreenshotScope> {
    using E = tolva::protocol::tools::ScreenshotScope;
    static constexpr std::string_view name = "ScreenshotScope";
    static constexpr std::array values{std::pair{E::Follow, std::string_view{"follow"}},
                                       std::pair{E::Current, std::string_view{"current"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotParams> {
    using R = tolva::protocol::tools::ScreenshotParams;
    static constexpr std::string_view name = "ScreenshotParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id), optional("ref", &R::ref)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotResult> {
    using R = tolva::protocol::tools::ScreenshotResult;
    static constexpr std::string_view name = "ScreenshotResult";
    static constexpr auto fields = std::tuple{optional("capture_id", &R::capture_id),
                                              optional("capture_unavailable", &R::capture_unavailable),
                                              required("image_base64", &R::image_base64),
                                              defaulted("width", &R::width),
                                              defaulted("height", &R::height),
                                              required("format", &R::format),
                                              required("tab_id", &R::tab_id),
                                              defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotFullPageParams> {
    using R = tolva::protocol::tools::ScreenshotFullPageParams;
    static constexpr std::string_view name = "ScreenshotFullPageParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{optional("scope", &R::scope), required("session_id", &R::session_id),
                                              optional("tab_id", &R::tab_id), optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotFullPageResult> {
    using R = tolva::protocol::tools::ScreenshotFullPageResult;
    static constexpr std::string_view name = "ScreenshotFullPageResult";
    static constexpr auto fields = std::tuple{optional("scope", &R::scope),
                                              required("capture_id", &R::capture_id),
                                              required("width", &R::width),
                                              required("height", &R::height),
                                              required("format", &R::format),
                                              required("tab_id", &R::tab_id),
                                              required("byte_size", &R::byte_size),
                                              defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotReadParams> {
    using R = tolva::protocol::tools::ScreenshotReadParams;
    static constexpr std::string_view name = "ScreenshotReadParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              required("capture_id", &R::capture_id), required("offset", &R::offset)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotReadResult> {
    using R = tolva::protocol::tools::ScreenshotReadResult;
    static constexpr std::string_view name = "ScreenshotReadResult";
    static constexpr auto fields = std::tuple{required("data_base64", &R::data_base64),
                                              required("next_offset", &R::next_offset), required("eof", &R::eof)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotReleaseParams> {
    using R = tolva::protocol::tools::ScreenshotReleaseParams;
    static constexpr std::string_view name = "ScreenshotReleaseParams";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), required("capture_id", &R::capture_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ScreenshotReleaseResult> {
    using R = tolva::protocol::tools::ScreenshotReleaseResult;
    static constexpr std::string_view name = "ScreenshotReleaseResult";
    static constexpr auto fields = std::tuple{required("released", &R::released)};
};

// The codecs of these records are compiled once, in screenshot.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotFullPageParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotFullPageResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotReadParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotReadResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotReleaseParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ScreenshotReleaseResult)
