/*
 * Looks up the names of methods and events and decides which calls the interrupt gate covers.
 * Names come from tables indexed by the enumerator's numeric value; parsing goes the other way
 * through the shared enum parser. The gate decision depends on the method alone for most methods,
 * and on the "action" parameter for ToolVideo and ToolDebug.
 */
#include "tolva/protocol/method.hpp"

namespace tolva::protocol {

namespace {

// Must list the names in the order of Method, as debug_name indexes it directly. Too many names
// fail to compile, but too few leave empty names at the end.
constexpr std::array<std::string_view, method_count> k_method_debug{
    "ToolCooperate",
    "ToolVideo",
    "AuditRequest",
    "SystemHandshake",
    "SystemPing",
    "SystemStatus",
    "SessionStart",
    "SessionStartTracked",
    "SessionRequest",
    "SessionStop",
    "SessionStopAll",
    "SessionList",
    "BrowserList",
    "ToolSessionStart",
    "ToolSessionResume",
    "ToolSessionStop",
    "ToolWindowResize",
    "ToolEmulate",
    "ToolTabList",
    "ToolTabCreate",
    "ToolTabClose",
    "ToolTabBorrow",
    "ToolTabReturn",
    "ToolTabSelect",
    "ToolNavigate",
    "ToolNavigateBack",
    "ToolNavigateForward",
    "ToolReload",
    "ToolClick",
    "ToolHover",
    "ToolDrag",
    "ToolWheel",
    "ToolScrollTo",
    "ToolFocus",
    "ToolBlur",
    "ToolFill",
    "ToolPress",
    "ToolSelect",
    "ToolUpload",
    "ToolDownload",
    "ToolDownloadCapabilities",
    "ToolDownloadRead",
    "ToolDownloadRelease",
    "ToolSnapshot",
    "ToolObserve",
    "ToolGetHtml",
    "ToolExtract",
    "ToolScreenshot",
    "ToolScreenshotFullPage",
    "ToolScreenshotRead",
    "ToolScreenshotRelease",
    "ToolConsole",
    "ToolDebug",
    "ToolNetwork",
    "ToolEvaluate",
    "ToolDialogStatus",
    "ToolDialogAccept",
    "ToolDialogDismiss",
    "ToolOperationAwait",
    "ToolOperationCancel",
    "ToolWaitForNavigation",
    "ToolWaitForElement",
    "ToolWaitMs",
    "ToolRequestHelp",
    "ToolRecordStart",
    "ToolRecordStop",
    "ToolRecordAwait",
    "TransferBegin",
    "TransferChunk",
    "TransferFinish",
    "TransferRead",
    "TransferRelease",
    "Cancel",
};

// Same rule as above, in the order of EventName.
constexpr std::array<std::string_view, event_name_count> k_event_debug{
    "AuditContext",
    "DialogChanged",
    "SystemHeartbeat",
    "SessionActivity",
    "SessionWindowClosed",
    "SessionEnded",
    "SessionUserInterrupt",
    "SessionInteractionChanged",
    "BrowserDisconnected",
    "BrowserConnected",
};

// Pin both ends of the wire table: a forgotten or extra entry moves "cancel" away from index 72.
// Two entries swapped in between are not noticed.
static_assert(common::json::Enum<Method>::values[0].second == "tool.cooperate");
static_assert(common::json::Enum<Method>::values[72].second == "cancel");

// "action" of an object, or nothing when params are absent, not an object or the action is
// not a string.
std::optional<std::string_view> action_of(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("action");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    // The view points into the string held by params, so it must not outlive that object.
    return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view wire_name(Method method) {
    return common::json::Enum<Method>::values[static_cast<std::size_t>(method)].second;
}
std::string_view wire_name(EventName event) {
    return common::json::Enum<EventName>::values[static_cast<std::size_t>(event)].second;
}
std::string_view debug_name(Method method) { return k_method_debug[static_cast<std::size_t>(method)]; }
std::string_view debug_name(EventName event) { return k_event_debug[static_cast<std::size_t>(event)]; }

std::expected<Method, common::json::Error> parse_method(std::string_view text) {
    return common::json::parse_enum<Method>(text);
}
std::expected<EventName, common::json::Error> parse_event_name(std::string_view text) {
    return common::json::parse_enum<EventName>(text);
}

nlohmann::json to_json(Method method) { return std::string(wire_name(method)); }
nlohmann::json to_json(EventName event) { return std::string(wire_name(event)); }

// Needs an explicit case for each gated method, since an unlisted one falls to false. Closely
// related methods can differ: ToolScreenshotFullPage is gated and ToolScreenshot is not,
// ToolDialogAccept is and ToolDialogDismiss is not.
bool requires_interrupt_gate_with_params(Method method, const nlohmann::json& params) {
    switch (method) {
        case Method::ToolWindowResize:
        case Method::ToolEmulate:
        case Method::ToolTabCreate:
        case Method::ToolTabClose:
        case Method::ToolTabBorrow:
        case Method::ToolTabReturn:
        case Method::ToolTabSelect:
        case Method::ToolNavigate:
        case Method::ToolNavigateBack:
        case Method::ToolNavigateForward:
        case Method::ToolReload:
        case Method::ToolClick:
        case Method::ToolHover:
        case Method::ToolDrag:
        case Method::ToolWheel:
        case Method::ToolScrollTo:
        case Method::ToolFocus:
        case Method::ToolBlur:
        case Method::ToolFill:
        case Method::ToolPress:
        case Method::ToolSelect:
        case Method::ToolUpload:
        case Method::ToolDownload:
        case Method::ToolObserve:
        case Method::ToolScreenshotFullPage:
        case Method::ToolEvaluate:
        case Method::ToolDialogAccept:
        case Method::ToolRecordStart: return true;
        // An empty optional never equals a string, so a missing or non-string action is not gated.
        case Method::ToolVideo: return action_of(params) == "start";
        // {"action":"rule_add"} gives true, while an action outside these three or params that are
        // no object give false.
        case Method::ToolDebug: {
            auto action = action_of(params);
            return action == "replay" || action == "rule_enable" || action == "rule_add";
        }
        default: return false;
    }
}

bool requires_interrupt_gate_with_params(Method method, const std::optional<nlohmann::json>& params) {
    // A shared null keeps both arms of the conditional const references, so present params are
    // passed on without a copy. The argument is then plain JSON, which selects the other overload
    // and not this one again.
    static const nlohmann::json null_params;
    return requires_interrupt_gate_with_params(method, params ? *params : null_params);
}

}  // namespace tolva::protocol
