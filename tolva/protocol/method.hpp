/*
 * Declares the closed sets of method and event names and binds each enumerator to its wire text.
 * The enumerator's numeric value is the common key: wire_name reads the tables at the end of this
 * header by position, and debug_name reads the matching tables in method.cpp. Text from the wire
 * becomes an enumerator through the parse functions, and to_json turns it back into a JSON string.
 * A change to an enumeration therefore has to be repeated in its count, its wire table and its
 * debug table, at the same position.
 */
#pragma once
// Method and event names of the wire protocol. The order of each enumeration is fixed: it is the
// order of the "expected one of" lists, of debug renderings and of the interrupt-gate ranges.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol {

// Values run from 0 for ToolCooperate to 72 for Cancel without gaps, and each serves as an array
// index. Inserting a method in the middle shifts the ones after it, so both name tables need the
// new entry at the same place. The assertions in method.cpp expect ToolCooperate's text first and
// Cancel's at index 72, so they have to follow a change at either end or in the count. A new
// method is outside the interrupt gate until it gets a case there.
enum class Method : std::uint8_t {
    ToolCooperate,
    ToolVideo,
    AuditRequest,
    SystemHandshake,
    SystemPing,
    SystemStatus,
    SessionStart,
    SessionStartTracked,
    SessionRequest,
    SessionStop,
    SessionStopAll,
    SessionList,
    BrowserList,
    ToolSessionStart,
    ToolSessionResume,
    ToolSessionStop,
    ToolWindowResize,
    ToolEmulate,
    ToolTabList,
    ToolTabCreate,
    ToolTabClose,
    ToolTabBorrow,
    ToolTabReturn,
    ToolTabSelect,
    ToolNavigate,
    ToolNavigateBack,
    ToolNavigateForward,
    ToolReload,
    ToolClick,
    ToolHover,
    ToolDrag,
    ToolWheel,
    ToolScrollTo,
    ToolFocus,
    ToolBlur,
    ToolFill,
    ToolPress,
    ToolSelect,
    ToolUpload,
    ToolDownload,
    ToolDownloadCapabilities,
    ToolDownloadRead,
    ToolDownloadRelease,
    ToolSnapshot,
    ToolObserve,
    ToolGetHtml,
    ToolExtract,
    ToolScreenshot,
    ToolScreenshotFullPage,
    ToolScreenshotRead,
    ToolScreenshotRelease,
    ToolConsole,
    ToolDebug,
    ToolNetwork,
    ToolEvaluate,
    ToolDialogStatus,
    ToolDialogAccept,
    ToolDialogDismiss,
    ToolOperationAwait,
    ToolOperationCancel,
    ToolWaitForNavigation,
    ToolWaitForElement,
    ToolWaitMs,
    ToolRequestHelp,
    ToolRecordStart,
    ToolRecordStop,
    ToolRecordAwait,
    TransferBegin,
    TransferChunk,
    TransferFinish,
    TransferRead,
    TransferRelease,
    Cancel,
};

// Values run from 0 to 9 and index the event tables in the same way. No assertion pins the order
// of the event names, so a mismatch between this list and the tables would compile and show up as
// wrong names.
enum class EventName : std::uint8_t {
    AuditContext,
    DialogChanged,
    SystemHeartbeat,
    SessionActivity,
    SessionWindowClosed,
    SessionEnded,
    SessionUserInterrupt,
    SessionInteractionChanged,
    BrowserDisconnected,
    BrowserConnected,
};

// One more than the value of Cancel, the last enumerator. It is written by hand and sizes the
// debug table; the wire table below carries its own 73, so the two numbers must be changed
// together.
inline constexpr std::size_t method_count = 73;
// Kept by hand as well: BrowserConnected has value 9, and the wire table for events repeats the
// 10.
inline constexpr std::size_t event_name_count = 10;

// The views refer to string literals and stay valid for the whole run. The argument must be a
// declared enumerator, since a value cast from an unchecked number would index past the table.
std::string_view wire_name(Method method);
std::string_view wire_name(EventName event);
// Names in code ("ToolScrollTo"), used in debug renderings.
std::string_view debug_name(Method method);
// For SessionEnded this gives "SessionEnded", where wire_name gives "session.ended".
std::string_view debug_name(EventName event);

// Exact, case-sensitive; "unknown variant `x`, expected one of `tool.cooperate`, ..." otherwise.
std::expected<Method, common::json::Error> parse_method(std::string_view text);
// The counterpart of wire_name for events: "session.ended" yields EventName::SessionEnded, while
// the debug spelling "SessionEnded" is not in the wire table and gives an error.
std::expected<EventName, common::json::Error> parse_event_name(std::string_view text);

// Gives a JSON string holding the wire name, so ToolScrollTo becomes "tool.scroll_to" and not its
// number.
nlohmann::json to_json(Method method);
nlohmann::json to_json(EventName event);

// Whether a pending user interrupt refuses this call. Absent params count as null.
bool requires_interrupt_gate_with_params(Method method, const nlohmann::json& params);
// Absent params matter only for ToolVideo and ToolDebug, whose answer depends on an action:
// without one they are not gated. ToolClick is gated with or without params.
bool requires_interrupt_gate_with_params(Method method, const std::optional<nlohmann::json>& params);

}  // namespace tolva::protocol

// Has to be visible before the codec or the name functions use Enum for Method, which is why it
// sits in this header and outside the protocol namespace, next to the type it describes.
template <>
struct common::json::Enum<tolva::protocol::Method> {
    static constexpr std::string_view name = "Method";
    // Entry n must describe the enumerator with value n: wire_name takes the text at that position
    // without looking at the first member of the pair. ToolVideo has value 1, so its pair is the
    // second one. If two pairs were swapped, each of the two methods would be sent under the
    // other's name.
    static constexpr std::array<std::pair<tolva::protocol::Method, std::string_view>, 73> values{{
        {tolva::protocol::Method::ToolCooperate, "tool.cooperate"},
        {tolva::protocol::Method::ToolVideo, "tool.video"},
        {tolva::protocol::Method::AuditRequest, "audit.request"},
        {tolva::protocol::Method::SystemHandshake, "system.handshake"},
        {tolva::protocol::Method::SystemPing, "system.ping"},
        {tolva::protocol::Method::SystemStatus, "system.status"},
        {tolva::protocol::Method::SessionStart, "session.start"},
        {tolva::protocol::Method::SessionStartTracked, "session.start_tracked"},
        {tolva::protocol::Method::SessionRequest, "session.request"},
        {tolva::protocol::Method::SessionStop, "session.stop"},
        {tolva::protocol::Method::SessionStopAll, "session.stop_all"},
        {tolva::protocol::Method::SessionList, "session.list"},
        {tolva::protocol::Method::BrowserList, "browser.list"},
        {tolva::protocol::Method::ToolSessionStart, "tool.session_start"},
        {tolva::protocol::Method::ToolSessionResume, "tool.session_resume"},
        {tolva::protocol::Method::ToolSessionStop, "tool.session_stop"},
        {tolva::protocol::Method::ToolWindowResize, "tool.window_resize"},
        {tolva::protocol::Method::ToolEmulate, "tool.emulate"},
        {tolva::protocol::Method::ToolTabList, "tool.tab_list"},
        {tolva::protocol::Method::ToolTabCreate, "tool.tab_create"},
        {tolva::protocol::Method::ToolTabClose, "tool.tab_close"},
        {tolva::protocol::Method::ToolTabBorrow, "tool.tab_borrow"},
        {tolva::protocol::Method::ToolTabReturn, "tool.tab_return"},
        {tolva::protocol::Method::ToolTabSelect, "tool.tab_select"},
        {tolva::protocol::Method::ToolNavigate, "tool.navigate"},
        {tolva::protocol::Method::ToolNavigateBack, "tool.navigate_back"},
        {tolva::protocol::Method::ToolNavigateForward, "tool.navigate_forward"},
        {tolva::protocol::Method::ToolReload, "tool.reload"},
        {tolva::protocol::Method::ToolClick, "tool.click"},
        {tolva::protocol::Method::ToolHover, "tool.hover"},
        {tolva::protocol::Method::ToolDrag, "tool.drag"},
        {tolva::protocol::Method::ToolWheel, "tool.wheel"},
        {tolva::protocol::Method::ToolScrollTo, "tool.scroll_to"},
        {tolva::protocol::Method::ToolFocus, "tool.focus"},
        {tolva::protocol::Method::ToolBlur, "tool.blur"},
        {tolva::protocol::Method::ToolFill, "tool.fill"},
        {tolva::protocol::Method::ToolPress, "tool.press"},
        {tolva::protocol::Method::ToolSelect, "tool.select"},
        {tolva::protocol::Method::ToolUpload, "tool.upload"},
        {tolva::protocol::Method::ToolDownload, "tool.download"},
        {tolva::protocol::Method::ToolDownloadCapabilities, "tool.download_capabilities"},
        {tolva::protocol::Method::ToolDownloadRead, "tool.download_read"},
        {tolva::protocol::Method::ToolDownloadRelease, "tool.download_release"},
        {tolva::protocol::Method::ToolSnapshot, "tool.snapshot"},
        {tolva::protocol::Method::ToolObserve, "tool.observe"},
        {tolva::protocol::Method::ToolGetHtml, "tool.get_html"},
        {tolva::protocol::Method::ToolExtract, "tool.extract"},
        {tolva::protocol::Method::ToolScreenshot, "tool.screenshot"},
        {tolva::protocol::Method::ToolScreenshotFullPage, "tool.screenshot_full_page"},
        {tolva::protocol::Method::ToolScreenshotRead, "tool.screenshot_read"},
        {tolva::protocol::Method::ToolScreenshotRelease, "tool.screenshot_release"},
        {tolva::protocol::Method::ToolConsole, "tool.console"},
        {tolva::protocol::Method::ToolDebug, "tool.debug"},
        {tolva::protocol::Method::ToolNetwork, "tool.network"},
        {tolva::protocol::Method::ToolEvaluate, "tool.evaluate"},
        {tolva::protocol::Method::ToolDialogStatus, "tool.dialog_status"},
        {tolva::protocol::Method::ToolDialogAccept, "tool.dialog_accept"},
        {tolva::protocol::Method::ToolDialogDismiss, "tool.dialog_dismiss"},
        {tolva::protocol::Method::ToolOperationAwait, "tool.operation_await"},
        {tolva::protocol::Method::ToolOperationCancel, "tool.operation_cancel"},
        {tolva::protocol::Method::ToolWaitForNavigation, "tool.wait_for_navigation"},
        {tolva::protocol::Method::ToolWaitForElement, "tool.wait_for_element"},
        {tolva::protocol::Method::ToolWaitMs, "tool.wait_ms"},
        {tolva::protocol::Method::ToolRequestHelp, "tool.request_help"},
        {tolva::protocol::Method::ToolRecordStart, "tool.record_start"},
        {tolva::protocol::Method::ToolRecordStop, "tool.record_stop"},
        {tolva::protocol::Method::ToolRecordAwait, "tool.record_await"},
        {tolva::protocol::Method::TransferBegin, "transfer.begin"},
        {tolva::protocol::Method::TransferChunk, "transfer.chunk"},
        {tolva::protocol::Method::TransferFinish, "transfer.finish"},
        {tolva::protocol::Method::TransferRead, "transfer.read"},
        {tolva::protocol::Method::TransferRelease, "transfer.release"},
        {tolva::protocol::Method::Cancel, "cancel"},
    }};
};

// The same binding for events, with the same need to be seen before its first use.
template <>
struct common::json::Enum<tolva::protocol::EventName> {
    static constexpr std::string_view name = "EventName";
    // Follows the order of EventName, from "audit.context" at 0 to "browser.connected" at 9. The
    // size is fixed, so a pair too many is a compile error, while a missing one would leave a last
    // entry with an empty name.
    static constexpr std::array<std::pair<tolva::protocol::EventName, std::string_view>, 10> values{{
        {tolva::protocol::EventName::AuditContext, "audit.context"},
        {tolva::protocol::EventName::DialogChanged, "dialog.changed"},
        {tolva::protocol::EventName::SystemHeartbeat, "system.heartbeat"},
        {tolva::protocol::EventName::SessionActivity, "session.activity"},
        {tolva::protocol::EventName::SessionWindowClosed, "session.window_closed"},
        {tolva::protocol::EventName::SessionEnded, "session.ended"},
        {tolva::protocol::EventName::SessionUserInterrupt, "session.user_interrupt"},
        {tolva::protocol::EventName::SessionInteractionChanged, "session.interaction_changed"},
        {tolva::protocol::EventName::BrowserDisconnected, "browser.disconnected"},
        {tolva::protocol::EventName::BrowserConnected, "browser.connected"},
    }};
};
