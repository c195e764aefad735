#pragma once
// Which method, request label and time limit each daemon call of the commands uses. One
// generic call serves them all; a binding only fixes its three values, or computes the limit
// from the command's own timeout, so the daemon answers before the command gives up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/cli/call/business_rpc.hpp"

namespace tolva::cli::business_rpc::bindings {

using namespace std::chrono_literals;
using protocol::Method;

struct Binding {
    Method method;
    std::string_view label;
    Duration limit;
};

inline constexpr Binding session_stop{Method::SessionStop, "session", 3600s};
inline constexpr Binding session_request{Method::SessionRequest, "session", 40s};
inline constexpr Binding step_cooperate{Method::ToolCooperate, "step", 35s};
inline constexpr Binding cooperate{Method::ToolCooperate, "cooperate", 35s};
// The recorder waits up to 24 h for the user; the call 15 s longer.
inline constexpr std::uint64_t record_await_timeout_ms = 86'400'000;
inline constexpr Binding record_await{Method::ToolRecordAwait, "record-await", 86415s};
inline constexpr Binding observe{Method::ToolObserve, "observe", 35s};
inline constexpr Binding snapshot{Method::ToolSnapshot, "snapshot", 35s};
inline constexpr Binding screenshot{Method::ToolScreenshot, "screenshot", 35s};
inline constexpr Binding screenshot_read{Method::ToolScreenshotRead, "screenshot-read", 35s};
inline constexpr Binding tab_list{Method::ToolTabList, "tab-list", 35s};
inline constexpr Binding tab_create{Method::ToolTabCreate, "tab-create-1", 35s};
inline constexpr Binding tab_close{Method::ToolTabClose, "tab-close-1", 35s};
inline constexpr Binding tab_return{Method::ToolTabReturn, "tab-return-1", 35s};
inline constexpr Binding tab_select{Method::ToolTabSelect, "tab-select-1", 35s};
inline constexpr Binding transfer_begin{Method::TransferBegin, "transfer-begin", 10s};
inline constexpr Binding transfer_chunk{Method::TransferChunk, "transfer-chunk", 30s};
inline constexpr Binding transfer_finish{Method::TransferFinish, "transfer-finish", 10s};
inline constexpr Binding transfer_read{Method::TransferRead, "transfer-read", 30s};
inline constexpr Binding video{Method::ToolVideo, "video", 35s};

inline Duration millis(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

// Bindings whose method or limit the command computes.
inline Binding step_action(Method method) { return {method, "step", 35s}; }
inline Binding step_wait(std::uint64_t wait_ms) { return {Method::ToolWaitForElement, "step", millis(wait_ms + 5000)}; }
inline Binding quillary_tool(Method method, std::uint64_t budget_ms) {
    return {method, "quillary-tool", millis(budget_ms + 5000)};
}
inline Binding screenshot_full_page(std::optional<std::uint32_t> timeout_ms) {
    return {Method::ToolScreenshotFullPage, "screenshot-full-page", millis(std::uint64_t{timeout_ms.value_or(120000)} + 5000)};
}
// `wait_ms`: the `debug wait` action's --wait-ms, absent for it without one; other actions pass
// `is_wait` false.
inline Binding debug(bool is_wait, std::optional<std::uint64_t> wait_ms) {
    if (!is_wait) return {Method::ToolDebug, "debug", 35s};
    return {Method::ToolDebug, "debug", wait_ms ? millis(*wait_ms + 5000) : Duration(15s)};
}
inline Binding drag(std::uint32_t timeout_ms) { return {Method::ToolDrag, "drag-1", action_limit(timeout_ms)}; }
inline Binding tab_borrow(std::optional<std::uint32_t> timeout_ms) {
    return {Method::ToolTabBorrow, "tab-borrow-1", millis(std::uint64_t{timeout_ms.value_or(60000)} + 22000)};
}
inline Binding upload(std::uint32_t timeout_ms) { return {Method::ToolUpload, "upload", millis(std::uint64_t{timeout_ms} + 5000)}; }
inline Binding download(std::uint32_t timeout_ms) {
    return {Method::ToolDownload, "download", millis(std::uint64_t{timeout_ms} + 5000)};
}

template <class R, class P>
std::expected<R, CliError> call(const Binding& b, std::string_view socket_path, const P& params) {
    return call_sync<R>(socket_path, b.label, b.method, params, b.limit);
}

// `dialog accept` and `dialog dismiss`: ensures the daemon itself, sends {session_id,
// dialog_id, text only when given} and prints the result as pretty JSON on standard output.
std::expected<void, CliError> dialog_decision(Method method, std::string session_id, std::string dialog_id,
                                              std::optional<std::string> text);

}  // namespace tolva::cli::business_rpc::bindings
