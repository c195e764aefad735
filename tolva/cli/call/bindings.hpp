#pragma once
// Which method, request label and time limit each daemon call of the commands uses. One
// generic call serves them all; a binding only fixes its three values, or computes the limit
// from the command's own timeout, so the daemon answers before the command gives up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tolva/cli/call/business_rpc.hpp"

namespace tolva::protocol::tools {
struct SessionListResult;
struct StopReply;
struct RequestHelpParams;
struct RequestHelpResult;
struct CooperateParams;
struct ClickParams;
struct ClickResult;
struct HoverParams;
struct HoverResult;
struct WheelParams;
struct WheelResult;
struct ScrollToParams;
struct ScrollToResult;
struct BlurParams;
struct BlurResult;
struct FocusParams;
struct FocusResult;
struct FillParams;
struct FillResult;
struct PressParams;
struct PressResult;
struct SelectParams;
struct SelectResult;
struct NavigateParams;
struct NavigateResult;
struct ReloadParams;
struct ReloadResult;
struct NavigateHistoryParams;
struct NavigateBackResult;
struct NavigateForwardResult;
struct WaitMsParams;
struct WaitMsResult;
struct WaitForElementParams;
struct WaitForElementResult;
struct WaitForNavigationParams;
struct WaitForNavigationResult;
struct WindowResizeParams;
struct WindowResizeResult;
struct EmulateParams;
struct EmulateResult;
struct GetHtmlParams;
struct GetHtmlResult;
struct EvaluateParams;
struct EvaluateResult;
struct ConsoleParams;
struct ConsoleResult;
struct NetworkParams;
struct NetworkResult;
struct ExtractParams;
struct ExtractResult;
struct VideoParams;
struct Status;
struct Listing;
struct VideoReadResult;
struct RecordStartParams;
struct RecordStartResult;
struct RecordStopParams;
struct RecordStopResult;
struct RecordAwaitParams;
struct RecordAwaitResult;
struct DialogStatusParams;
struct DialogDecisionParams;
struct OperationParams;
struct TransferBeginParams;
struct TransferBeginResult;
struct TransferChunkParams;
struct TransferChunkResult;
struct TransferIdParams;
struct TransferReadyResult;
struct UploadParams;
struct UploadResult;
struct DownloadParams;
struct DownloadResult;
}  // namespace tolva::protocol::tools

namespace tolva::ipc_client {
struct StartReply;
struct VideoToolResult;
}  // namespace tolva::ipc_client

namespace tolva::cli::business_rpc::bindings {

using namespace std::chrono_literals;
using protocol::Method;

struct Binding {
    Method method;
    std::string_view label;
    Duration limit;
};

inline constexpr Binding step_cooperate{Method::ToolCooperate, "step", 35s};
inline constexpr Binding observe{Method::ToolObserve, "observe", 35s};
inline constexpr Binding snapshot{Method::ToolSnapshot, "snapshot", 35s};
inline constexpr Binding screenshot{Method::ToolScreenshot, "screenshot", 35s};
inline constexpr Binding screenshot_read{Method::ToolScreenshotRead, "screenshot-read", 35s};
inline constexpr Binding tab_list{Method::ToolTabList, "tab-list", 35s};
inline constexpr Binding tab_create{Method::ToolTabCreate, "tab-create-1", 35s};
inline constexpr Binding tab_close{Method::ToolTabClose, "tab-close-1", 35s};
inline constexpr Binding tab_return{Method::ToolTabReturn, "tab-return-1", 35s};
inline constexpr Binding tab_select{Method::ToolTabSelect, "tab-select-1", 35s};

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

template <class R, class P>
std::expected<R, CliError> call(const Binding& b, std::string_view socket_path, const P& params) {
    return call_sync<R>(socket_path, b.label, b.method, params, b.limit);
}

// How a call's time limit is formed: fixed, or the command's own budget in milliseconds (its
// --timeout, --wait-ms or duration, which also travels in the params) plus a margin, summed in
// 64 bits so no budget wraps.
struct Limit {
    Duration fixed{};
    std::uint64_t margin_ms = 0;
    bool from_budget = false;

    static constexpr Limit of(Duration d) { return Limit{d, 0, false}; }
    static constexpr Limit budget_plus(std::uint64_t margin) { return Limit{Duration{}, margin, true}; }
    // A budget too large for the clock (a `wait-ms` of centuries) means no limit, never a
    // wrapped-around one.
    constexpr Duration for_budget(std::uint64_t budget_ms) const {
        if (!from_budget) return fixed;
        constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
        if (budget_ms > max_ms - margin_ms) return Duration::max();
        return std::chrono::milliseconds(budget_ms + margin_ms);
    }
};

// One call instance: its wire method, request label, time-limit rule, and the params record
// (nlohmann::json for an object built in the call, std::nullopt_t for none) and result record
// (nlohmann::json for the reply's result untouched). The records are only named here, so this
// table costs the commands no record headers.
template <class P, class R>
struct Row {
    using Params = P;
    using Result = R;
    Method method;
    std::string_view label;
    Limit limit;

    constexpr Binding bind(std::uint64_t budget_ms = 0) const { return Binding{method, label, limit.for_budget(budget_ms)}; }
};

template <class P, class R>
std::expected<R, CliError> call(const Row<P, R>& row, std::string_view socket_path, const std::type_identity_t<P>& params,
                                std::uint64_t budget_ms = 0) {
    return call_sync<R>(socket_path, row.label, row.method, params, row.limit.for_budget(budget_ms));
}

// ---- the call instances of the browser commands ----

namespace rows {

namespace pt = protocol::tools;
using Json = nlohmann::json;
using NoParams = std::nullopt_t;
using ipc_client::StartReply;
using ipc_client::VideoToolResult;

// Sessions and cooperation.
inline constexpr Row<Json, StartReply> session_start{Method::SessionStart, "session", Limit::of(45s)};
inline constexpr Row<Json, StartReply> session_start_tracked{Method::SessionStartTracked, "session", Limit::of(45s)};
inline constexpr Row<NoParams, pt::SessionListResult> session_list{Method::SessionList, "session", Limit::of(5s)};
inline constexpr Row<NoParams, pt::SessionListResult> video_session_lookup{Method::SessionList, "quillary-video-session",
                                                                           Limit::of(35s)};
inline constexpr Row<Json, pt::StopReply> session_stop{Method::SessionStop, "session", Limit::of(3600s)};
inline constexpr Row<Json, Json> session_request{Method::SessionRequest, "session", Limit::of(40s)};
inline constexpr Row<pt::RequestHelpParams, pt::RequestHelpResult> request_help{Method::ToolRequestHelp, "request-help",
                                                                                 Limit::budget_plus(15000)};
inline constexpr Row<pt::CooperateParams, Json> cooperate{Method::ToolCooperate, "cooperate", Limit::of(35s)};

// Pointer actions.
inline constexpr Row<pt::ClickParams, pt::ClickResult> click{Method::ToolClick, "click-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::HoverParams, pt::HoverResult> hover{Method::ToolHover, "hover-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::WheelParams, pt::WheelResult> wheel{Method::ToolWheel, "wheel-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::ScrollToParams, pt::ScrollToResult> scroll_to{Method::ToolScrollTo, "scroll-to-1",
                                                                       Limit::budget_plus(15000)};

// Focus and text input.
inline constexpr Row<pt::BlurParams, pt::BlurResult> blur{Method::ToolBlur, "blur-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::FocusParams, pt::FocusResult> focus{Method::ToolFocus, "focus-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::FillParams, pt::FillResult> fill{Method::ToolFill, "fill-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::PressParams, pt::PressResult> press{Method::ToolPress, "press-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::SelectParams, pt::SelectResult> select{Method::ToolSelect, "select-1", Limit::budget_plus(15000)};

// Navigation.
inline constexpr Row<pt::NavigateParams, pt::NavigateResult> navigate{Method::ToolNavigate, "navigate-1",
                                                                      Limit::budget_plus(15000)};
inline constexpr Row<pt::ReloadParams, pt::ReloadResult> reload{Method::ToolReload, "reload-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::NavigateHistoryParams, pt::NavigateBackResult> navigate_back{
    Method::ToolNavigateBack, "navigate-back-1", Limit::budget_plus(15000)};
inline constexpr Row<pt::NavigateHistoryParams, pt::NavigateForwardResult> navigate_forward{
    Method::ToolNavigateForward, "navigate-forward-1", Limit::budget_plus(15000)};

// Waits, window and emulation.
inline constexpr Row<pt::WaitMsParams, pt::WaitMsResult> wait_ms{Method::ToolWaitMs, "wait-ms", Limit::budget_plus(15000)};
inline constexpr Row<pt::WaitForElementParams, pt::WaitForElementResult> wait_for_element{
    Method::ToolWaitForElement, "wait-for-element", Limit::budget_plus(15000)};
inline constexpr Row<pt::WaitForNavigationParams, pt::WaitForNavigationResult> wait_for_navigation{
    Method::ToolWaitForNavigation, "wait-nav", Limit::budget_plus(15000)};
inline constexpr Row<pt::WindowResizeParams, pt::WindowResizeResult> window_resize{Method::ToolWindowResize,
                                                                                   "window-resize-1", Limit::of(35s)};
inline constexpr Row<pt::EmulateParams, pt::EmulateResult> emulate{Method::ToolEmulate, "emulate", Limit::of(35s)};

// Page reading.
inline constexpr Row<pt::GetHtmlParams, pt::GetHtmlResult> get_html{Method::ToolGetHtml, "get-html", Limit::of(35s)};
inline constexpr Row<pt::EvaluateParams, pt::EvaluateResult> evaluate{Method::ToolEvaluate, "evaluate",
                                                                      Limit::budget_plus(15000)};
inline constexpr Row<pt::ConsoleParams, pt::ConsoleResult> console{Method::ToolConsole, "console", Limit::of(35s)};
inline constexpr Row<pt::NetworkParams, pt::NetworkResult> network{Method::ToolNetwork, "network", Limit::of(35s)};
inline constexpr Row<pt::ExtractParams, pt::ExtractResult> extract{Method::ToolExtract, "extract", Limit::of(35s)};

// Record and video. The video rows differ only in the result their action returns.
inline constexpr Row<pt::VideoParams, VideoToolResult> video_start{Method::ToolVideo, "video", Limit::of(35s)};
inline constexpr Row<pt::VideoParams, pt::Status> video_status{Method::ToolVideo, "video", Limit::of(35s)};
inline constexpr Row<pt::VideoParams, pt::Listing> video_list{Method::ToolVideo, "video", Limit::of(35s)};
inline constexpr Row<pt::VideoParams, Json> video_value{Method::ToolVideo, "video", Limit::of(35s)};
inline constexpr Row<pt::VideoParams, pt::VideoReadResult> video_read{Method::ToolVideo, "video", Limit::of(35s)};
inline constexpr Row<pt::RecordStartParams, pt::RecordStartResult> record_start{Method::ToolRecordStart, "record-start",
                                                                                 Limit::of(35s)};
// The recorder asks the daemon to wait up to 24 h for the user, and waits 15 s longer itself.
inline constexpr std::uint64_t record_await_timeout_ms = 86'400'000;
inline constexpr Row<pt::RecordAwaitParams, pt::RecordAwaitResult> record_await{Method::ToolRecordAwait, "record-await",
                                                                                 Limit::of(86415s)};
inline constexpr Row<pt::RecordStopParams, pt::RecordStopResult> record_stop{Method::ToolRecordStop, "record-stop",
                                                                              Limit::of(35s)};

// Dialogs and the operations they suspend; the await's budget is its --wait-ms.
inline constexpr Row<pt::DialogStatusParams, Json> dialog_status{Method::ToolDialogStatus, "dialog", Limit::of(10s)};
inline constexpr Row<pt::DialogDecisionParams, Json> dialog_accept{Method::ToolDialogAccept, "dialog", Limit::of(10s)};
inline constexpr Row<pt::DialogDecisionParams, Json> dialog_dismiss{Method::ToolDialogDismiss, "dialog", Limit::of(10s)};
inline constexpr Row<pt::OperationParams, Json> operation_await{Method::ToolOperationAwait, "operation",
                                                                Limit::budget_plus(10000)};
inline constexpr Row<pt::OperationParams, Json> operation_cancel{Method::ToolOperationCancel, "operation", Limit::of(10s)};

// Staged transfers, uploads and downloads; the tools' budget is their --timeout.
inline constexpr Row<pt::TransferBeginParams, pt::TransferBeginResult> transfer_begin{Method::TransferBegin,
                                                                                      "transfer-begin", Limit::of(10s)};
inline constexpr Row<pt::TransferChunkParams, pt::TransferChunkResult> transfer_chunk{Method::TransferChunk,
                                                                                      "transfer-chunk", Limit::of(30s)};
inline constexpr Row<pt::TransferIdParams, pt::TransferReadyResult> transfer_finish{Method::TransferFinish,
                                                                                    "transfer-finish", Limit::of(10s)};
inline constexpr Row<pt::TransferChunkParams, pt::TransferChunkResult> transfer_read{Method::TransferRead, "transfer-read",
                                                                                     Limit::of(30s)};
inline constexpr Row<pt::UploadParams, pt::UploadResult> upload{Method::ToolUpload, "upload", Limit::budget_plus(5000)};
inline constexpr Row<pt::DownloadParams, pt::DownloadResult> download{Method::ToolDownload, "download",
                                                                      Limit::budget_plus(5000)};

}  // namespace rows

using namespace rows;

// `dialog accept` and `dialog dismiss`: ensures the daemon itself, sends {session_id,
// dialog_id, text only when given} and prints the result as pretty JSON on standard output.
std::expected<void, CliError> dialog_decision(Method method, std::string session_id, std::string dialog_id,
                                              std::optional<std::string> text);

}  // namespace tolva::cli::business_rpc::bindings
