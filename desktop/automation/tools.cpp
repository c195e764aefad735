#include "desktop/automation/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/allow_list.hpp"
#include "common/url/url.hpp"
#include "desktop/library/text.hpp"

namespace desktop::automation::browser_tools {

namespace {

using nlohmann::json;

struct Row {
    std::string_view name, command, category, description, spec, example;
    std::uint64_t timeout_ms;
    bool mutates;
};

// The catalogue, in its published order.
const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"cooperate_enable", "cooperate enable", "cooperation", "Enable shared browser control", "tab_id policy max_tokens", R"({"policy":"auto"})", 35000, true},
        {"cooperate_sync", "cooperate sync", "cooperation", "Synchronize page state and obtain explicit action context", "tab_id policy max_tokens", R"({"max_tokens":4000,"policy":"auto"})", 35000, true},
        {"cooperate_status", "cooperate status", "cooperation", "Inspect browser control ownership", "tab_id", R"({})", 35000, false},
        {"cooperate_wait", "cooperate wait", "cooperation", "Wait for user control to return without replaying actions", "tab_id timeout_ms", R"({"timeout_ms":1000})", 35000, false},
        {"dialog_status", "dialog status", "dialogs", "Read pending native browser dialogs", "tab_id", R"({})", 10000, false},
        {"dialog_accept", "dialog accept", "dialogs", "Accept a native dialog; optionally supply prompt text", "!id text", R"({"id":"dialog-id"})", 10000, true},
        {"dialog_dismiss", "dialog dismiss", "dialogs", "Dismiss a native browser dialog", "!id", R"({"id":"dialog-id"})", 10000, true},
        {"operation_await", "operation await", "dialogs", "Retrieve the original suspended result without repeating its action", "!id wait_ms out overwrite", R"({"id":"operation-id","wait_ms":10000})", 20000, false},
        {"operation_cancel", "operation cancel", "dialogs", "Cancel a suspended operation and reject its pending dialog", "!id", R"({"id":"operation-id"})", 10000, true},
        {"navigate", "navigate", "navigation", "Navigate to an HTTP(S) URL", "!url tab_id wait_until timeout_ms", R"({"timeout_ms":15000,"url":"https://example.com","wait_until":"load"})", 30000, true},
        {"navigate_back", "navigate-back", "navigation", "Go back in page history", "tab_id wait_until timeout_ms", R"({})", 15000, true},
        {"navigate_forward", "navigate-forward", "navigation", "Go forward in page history", "tab_id wait_until timeout_ms", R"({})", 15000, true},
        {"reload", "reload", "navigation", "Reload the page, optionally bypassing cache", "tab_id wait_until timeout_ms hard", R"({"hard":false})", 15000, true},
        {"click", "click", "interaction", "Click a ref, selector, or captured canvas point", "ref selector tab_id timeout_ms button click_count modifiers capture_id image_x image_y", R"({"ref":"@e1"})", 30000, true},
        {"hover", "hover", "interaction", "Move pointer to a ref or selector", "ref selector tab_id timeout_ms modifiers settle_ms", R"({"ref":"@e1","settle_ms":200})", 30000, true},
        {"wheel", "wheel", "interaction", "Scroll with mouse-wheel input", "ref selector tab_id timeout_ms delta_x delta_y modifiers", R"({"delta_y":600})", 30000, true},
        {"scroll_to", "scroll-to", "interaction", "Scroll a ref or selector into view", "ref selector tab_id timeout_ms", R"({"ref":"@e1"})", 30000, true},
        {"focus", "focus", "interaction", "Focus a ref or selector", "ref selector tab_id timeout_ms", R"({"ref":"@e1"})", 30000, true},
        {"blur", "blur", "interaction", "Remove focus from a ref or selector", "ref selector tab_id timeout_ms", R"({"ref":"@e1"})", 30000, true},
        {"fill", "fill", "interaction", "Fill a form field", "ref selector tab_id timeout_ms !value no_clear", R"({"ref":"@e1","value":"text"})", 30000, true},
        {"press", "press", "interaction", "Press a key or key combination", "ref selector tab_id timeout_ms !key modifiers hold_ms", R"({"key":"Enter"})", 30000, true},
        {"select", "select", "interaction", "Select one or more option values", "ref selector tab_id timeout_ms !values", R"({"ref":"@e1","values":["value"]})", 30000, true},
        {"tab_list", "tab list", "tabs", "List user and session tabs", "scope", R"({"scope":"all"})", 30000, false},
        {"tab_create", "tab create", "tabs", "Create a session tab", "url no_active index", R"({"url":"https://example.com"})", 30000, true},
        {"tab_close", "tab close", "tabs", "Close a session tab", "!tab_id", R"({"tab_id":1})", 30000, true},
        {"tab_select", "tab select", "tabs", "Activate a session tab", "!tab_id", R"({"tab_id":1})", 30000, true},
        {"tab_borrow", "tab borrow", "tabs", "Borrow a user tab with browser confirmation", "!tab_id timeout_ms", R"({"tab_id":1,"timeout_ms":60000})", 60000, true},
        {"tab_return", "tab return", "tabs", "Return a borrowed tab", "!tab_id", R"({"tab_id":1})", 30000, true},
        {"window_resize", "window resize", "environment", "Resize the session browser window", "!width !height", R"({"height":900,"width":1280})", 30000, true},
        {"emulate", "emulate", "environment", "Set device, viewport, language and touch emulation", "tab_id device width height dpr mobile no_mobile ua accept_language touch no_touch max_touch_points off", R"({"device":"iphone-14"})", 30000, true},
        {"screenshot", "@screenshot", "observation", "Capture PNG bytes for image preview", "tab_id ref", R"({})", 30000, false},
        {"screenshot_save", "screenshot", "observation", "Save a viewport, element or full-page PNG to disk", "tab_id ref full_page capture_scope timeout_ms out", R"({})", 120000, true},
        {"screenshot_full_page", "@screenshot_full_page", "observation", "Capture full-page PNG for chunked read and release", "tab_id capture_scope timeout_ms", R"({"capture_scope":"current","timeout_ms":120000})", 120000, true},
        {"screenshot_read", "@screenshot_read", "observation", "Read up to 256 KiB from a full-page capture", "!capture_id !byte_offset", R"({"byte_offset":0,"capture_id":"capture-id"})", 30000, false},
        {"screenshot_release", "@screenshot_release", "observation", "Release a full-page capture", "!capture_id", R"({"capture_id":"capture-id"})", 30000, true},
        {"snapshot", "snapshot", "observation", "Read accessibility tree with element references", "tab_id max_depth max_tokens", R"({"max_tokens":4000})", 30000, false},
        {"observe", "observe", "observation", "Read semantic page observation", "tab_id max_depth max_tokens cursor debug_surfaces probe_hover", R"({"max_tokens":4000})", 30000, true},
        {"get_html", "get-html", "observation", "Read bounded page HTML, optionally save to disk", "tab_id ref max_bytes out", R"({"max_bytes":524288})", 30000, false},
        {"evaluate", "evaluate", "script", "Evaluate JavaScript in the current session tab", "!expression tab_id timeout_ms await_promise return_by_value", R"({"await_promise":true,"expression":"document.title"})", 30000, true},
        {"console", "console", "debug", "Read buffered console messages", "tab_id since limit max_text_chars include_stack", R"({"include_stack":true,"limit":50})", 30000, false},
        {"network", "network", "debug", "Read buffered network activity", "tab_id since limit max_text_chars", R"({"limit":50})", 30000, false},
        {"wait_for_navigation", "wait-for-navigation", "wait", "Wait for a page lifecycle event", "tab_id wait_until timeout_ms", R"({"timeout_ms":15000,"wait_until":"load"})", 30000, false},
        {"wait_for_element", "wait-for-element", "wait", "Wait for an element to be visible, hidden, attached or detached", "ref selector tab_id timeout_ms state poll_ms", R"({"poll_ms":100,"selector":"#ready","state":"visible","timeout_ms":10000})", 10000, false},
        {"extract_discover", "extract discover", "extraction", "Discover table and list containers in the loaded DOM", "tab_id selector max_rows max_columns max_bytes timeout_ms format out overwrite csv_safe", R"({})", 30000, false},
        {"extract_table", "extract table", "extraction", "Extract a loaded table; optionally export JSON or CSV with metadata", "tab_id selector max_rows max_columns max_bytes timeout_ms format out overwrite csv_safe ref target_id", R"({"max_rows":500,"selector":"table"})", 30000, false},
        {"extract_list", "extract list", "extraction", "Extract list items with typed fields; optionally export JSON or CSV with metadata", "tab_id selector max_rows max_columns max_bytes timeout_ms format out overwrite csv_safe ref target_id item_selector fields", R"({"fields":[{"key":"text","read":"text","selector":":scope"}],"item_selector":"li","selector":"ul"})", 30000, false},
        {"video_start", "@video_start", "video", "Start silent H.264 MP4 recording of the session tab", "tab_id max_duration_ms quality request_id", R"({"max_duration_ms":60000,"quality":"standard"})", 30000, true},
        {"video_capabilities", "@video_capabilities", "video", "Inspect video support in the selected session browser", "", R"({})", 30000, false},
        {"video_list", "@video_list", "video", "List recordings belonging to this session", "", R"({})", 30000, false},
        {"video_status", "@video_status", "video", "Inspect one recording belonging to this session", "!recording_id", R"({"recording_id":"vid_00000000000000000000000000000000"})", 30000, false},
        {"video_stop", "@video_stop", "video", "Stop a session video; optionally save the MP4", "!recording_id out overwrite", R"({"recording_id":"vid_00000000000000000000000000000000"})", 120000, true},
        {"video_read", "@video_read", "video", "Read a bounded MP4 chunk from a session recording", "!recording_id !byte_offset", R"({"byte_offset":0,"recording_id":"vid_00000000000000000000000000000000"})", 30000, false},
        {"video_save", "@video_save", "video", "Save a finished session video to an explicit MP4 file", "!recording_id !out overwrite", R"({"out":"/absolute/path/to/recording.mp4","recording_id":"vid_00000000000000000000000000000000"})", 120000, true},
        {"video_discard", "@video_discard", "video", "Discard a stopped session video from the browser", "!recording_id", R"({"recording_id":"vid_00000000000000000000000000000000"})", 30000, true},
        {"wait_ms", "wait-ms", "wait", "Wait for a bounded duration", "!duration_ms", R"({"duration_ms":1000})", 1000, false},
        {"request_help", "request-help", "wait", "Ask the human to finish a browser step", "!prompt title tab_id targets timeout_ms completion_criteria", R"({"prompt":"Please finish this browser step.","timeout_ms":300000})", 300000, true},
        {"record_start", "@record_start", "recording", "Start recording in the current session", "tab_id url purpose max_page_tokens redact_values trace_version supports_tab_switch_steps", R"({"purpose":"Browser test","redact_values":true,"supports_tab_switch_steps":true,"trace_version":3})", 30000, true},
        {"record_stop", "@record_stop", "recording", "Stop recording and return the trace; optionally export its bundle", "output", R"({})", 30000, true},
        {"record_await", "@record_await", "recording", "Wait for the user to finish recording; optionally export its bundle", "timeout_ms output", R"({"timeout_ms":60000})", 60000, false},
        {"upload", "upload", "files", "Upload explicitly selected local files", "ref selector tab_id timeout_ms !files mode", R"({"files":["/absolute/path/to/file.txt"],"mode":"input","ref":"@e1","timeout_ms":120000})", 120000, true},
        {"download", "download", "files", "Capture a browser download to an explicit local path", "ref selector tab_id timeout_ms !out overwrite", R"({"out":"/absolute/path/to/download.bin","ref":"@e1","timeout_ms":120000})", 120000, true},
        {"debug_start", "debug start", "debug", "Start task-scoped evidence capture", "tab_id run_id budget name", R"({"name":"Browser test"})", 60000, true},
        {"debug_stop", "debug stop", "debug", "Stop evidence capture", "tab_id run_id budget", R"({})", 60000, true},
        {"debug_status", "debug status", "debug", "Inspect evidence capture status", "tab_id run_id budget", R"({})", 60000, false},
        {"debug_requests", "debug requests", "debug", "List captured requests", "tab_id run_id budget since limit fields url_filter method resource_type status state kind", R"({"limit":30})", 60000, false},
        {"debug_request", "debug request", "debug", "Inspect one captured request", "tab_id run_id budget !id part offset max_chars pointer", R"({"id":"request-id","part":"metadata"})", 60000, false},
        {"debug_operations", "debug operations", "debug", "List captured browser operations", "tab_id run_id budget since limit", R"({"limit":30})", 60000, false},
        {"debug_operation", "debug operation", "debug", "Inspect one captured browser operation", "tab_id run_id budget !id", R"({"id":"operation-id"})", 60000, false},
        {"debug_console", "debug console", "debug", "Inspect captured console evidence", "tab_id run_id budget offset limit", R"({"limit":30})", 60000, false},
        {"debug_pages", "debug pages", "debug", "Inspect captured page evidence", "tab_id run_id budget offset limit", R"({"limit":30})", 60000, false},
        {"debug_export", "debug export", "debug", "Export captured evidence to a new local file", "tab_id run_id budget output", R"({})", 60000, false},
        {"debug_rules", "debug rules", "debug", "List task-scoped request rules", "tab_id run_id budget", R"({})", 60000, false},
        {"debug_rule_add", "debug rule_add", "debug", "Add a request blocking, modification or mock rule", "tab_id run_id budget !rule", R"({"rule":{"effect":{"type":"block"},"match":{"url":"https://example.com/*"},"times":1}})", 60000, true},
        {"debug_rule_enable", "debug rule_enable", "debug", "Enable a request rule", "tab_id run_id budget !id", R"({"id":"rule-id"})", 60000, true},
        {"debug_rule_disable", "debug rule_disable", "debug", "Disable a request rule", "tab_id run_id budget !id", R"({"id":"rule-id"})", 60000, true},
        {"debug_rule_remove", "debug rule_remove", "debug", "Remove a request rule", "tab_id run_id budget !id", R"({"id":"rule-id"})", 60000, true},
        {"debug_replay", "debug replay", "debug", "Replay a captured request with an idempotency key", "tab_id run_id budget !id !replay", R"({"id":"request-id","replay":{"key":"unique-replay-key"}})", 60000, true},
        {"debug_capabilities", "debug capabilities", "debug", "Inspect supported debug capabilities", "tab_id run_id budget", R"({})", 60000, false},
        {"debug_activity", "debug activity", "debug", "Inspect current browser command activity", "tab_id run_id budget", R"({})", 60000, false},
        {"debug_wait", "debug wait", "debug", "Wait for current command completion without resending", "tab_id run_id budget wait_ms command_id", R"({"wait_ms":10000})", 60000, false},
        {"debug_pin", "debug pin", "debug", "Pin a captured request", "tab_id run_id budget !id", R"({"id":"request-id"})", 60000, true},
        {"debug_unpin", "debug unpin", "debug", "Unpin a captured request", "tab_id run_id budget !id", R"({"id":"request-id"})", 60000, true},
        {"debug_performance", "debug performance", "debug", "Inspect page performance evidence", "tab_id run_id budget offset limit", R"({"limit":30})", 60000, false},
        {"debug_aggregate", "debug aggregate", "debug", "Aggregate captured requests by endpoint", "tab_id run_id budget offset limit slow_ms include_controlled url_filter method resource_type status state kind", R"({"slow_ms":1000})", 60000, false},
        {"debug_duplicates", "debug duplicates", "debug", "Find repeated captured requests", "tab_id run_id budget offset limit window_ms include_controlled url_filter method resource_type status state kind", R"({"window_ms":1000})", 60000, false},
    };
    return r;
}

FieldKind text(Kind k, std::uint64_t max) { return FieldKind{.kind = k, .max = max}; }
FieldKind integer(std::uint64_t min, std::uint64_t max) { return FieldKind{.kind = Kind::Integer, .max = max, .min = min}; }
FieldKind number(double min, double max) { return FieldKind{.kind = Kind::Number, .fmin = min, .fmax = max}; }
FieldKind choice(std::vector<std::string_view> words) { return FieldKind{.kind = Kind::Choice, .words = std::move(words)}; }
FieldKind list(std::uint64_t entries, std::uint64_t bytes) {
    return FieldKind{.kind = Kind::StringList, .max = entries, .entry_max = bytes};
}
FieldKind object(std::string_view name) { return FieldKind{.kind = Kind::Object, .object = name}; }
FieldKind plain(Kind k) { return FieldKind{.kind = k}; }

// Fields whose kind and option do not depend on the tool.
const std::vector<std::pair<std::string_view, FieldSpec>>& common_fields() {
    static const std::vector<std::pair<std::string_view, FieldSpec>> f = {
        {"accept_language", {text(Kind::NonEmptyText, 256), "accept-language"}},
        {"await_promise", {plain(Kind::Boolean), "await-promise"}},
        {"budget", {integer(4096, 262144ULL), "budget"}},
        {"button", {choice({"left", "middle", "right"}), "button"}},
        {"byte_offset", {integer(0, 536870912ULL), ""}},
        {"capture_id", {plain(Kind::OpaqueId), "capture"}},
        {"capture_scope", {choice({"follow", "current"}), "scope"}},
        {"click_count", {integer(1, 10ULL), "click-count"}},
        {"command_id", {plain(Kind::OpaqueId), "command-id"}},
        {"completion_criteria", {object("criteria"), "completion-criteria"}},
        {"context", {plain(Kind::OpaqueId), "context"}},
        {"csv_safe", {plain(Kind::Switch), "csv-safe"}},
        {"cursor", {text(Kind::NonEmptyText, 8192), "cursor"}},
        {"debug_surfaces", {plain(Kind::Switch), "debug-surfaces"}},
        {"delta_x", {number(-100000, 100000), "delta-x"}},
        {"delta_y", {number(-100000, 100000), "delta-y"}},
        {"depends_on", {list(16, 4096), "depends-on"}},
        {"device", {choice({"iphone-14", "iphone-14-pro-max", "iphone-se", "pixel-7", "galaxy-s23", "ipad-mini", "galaxy-tab-s8"}), "device"}},
        {"dpr", {number(0.1, 10), "dpr"}},
        {"duration_ms", {integer(0, 300000ULL), ""}},
        {"expect", {plain(Kind::Expectations), "expect"}},
        {"expression", {text(Kind::NonEmptyText, 65536), ""}},
        {"files", {plain(Kind::FileList), "file"}},
        {"format", {choice({"json", "csv"}), "format"}},
        {"full_page", {plain(Kind::Switch), "full-page"}},
        {"hard", {plain(Kind::Switch), "hard"}},
        {"height", {integer(100, 7680ULL), "height"}},
        {"hold_ms", {integer(0, 10000ULL), "hold-ms"}},
        {"id", {plain(Kind::OpaqueId), ""}},
        {"image_x", {number(0, 1000000), "image-x"}},
        {"image_y", {number(0, 1000000), "image-y"}},
        {"include_controlled", {plain(Kind::Switch), "include-controlled"}},
        {"include_stack", {plain(Kind::Switch), "include-stack"}},
        {"index", {integer(0, 10000ULL), "index"}},
        {"item_selector", {text(Kind::NonEmptyText, 2048), "item-selector"}},
        {"key", {text(Kind::NonEmptyText, 128), ""}},
        {"kind", {choice({"all", "business", "resource", "extension"}), "kind"}},
        {"limit", {integer(1, 100ULL), "limit"}},
        {"max_chars", {integer(1, 16384ULL), "max-chars"}},
        {"max_columns", {integer(1, 200ULL), "max-columns"}},
        {"max_depth", {integer(1, 100ULL), "max-depth"}},
        {"max_duration_ms", {integer(1000, 600000ULL), ""}},
        {"max_page_tokens", {integer(1, 65536ULL), ""}},
        {"max_rows", {integer(1, 5000ULL), "max-rows"}},
        {"max_text_chars", {integer(1, 4096ULL), "max-text-chars"}},
        {"max_tokens", {integer(1, 65536ULL), "max-tokens"}},
        {"max_touch_points", {integer(1, 16ULL), "max-touch-points"}},
        {"method", {choice({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}), "method"}},
        {"mobile", {plain(Kind::Switch), "mobile"}},
        {"mode", {choice({"input", "drop"}), "mode"}},
        {"modifiers", {plain(Kind::Modifiers), "modifiers"}},
        {"name", {text(Kind::NonEmptyText, 256), "name"}},
        {"no_active", {plain(Kind::Switch), "no-active"}},
        {"no_clear", {plain(Kind::Switch), "no-clear"}},
        {"no_mobile", {plain(Kind::Switch), "no-mobile"}},
        {"no_touch", {plain(Kind::Switch), "no-touch"}},
        {"observation", {plain(Kind::OpaqueId), "observation"}},
        {"off", {plain(Kind::Switch), "off"}},
        {"offset", {integer(0, 65536ULL), "offset"}},
        {"out", {plain(Kind::OutputFile), "out"}},
        {"overwrite", {plain(Kind::Switch), "overwrite"}},
        {"part", {choice({"metadata", "request", "response", "headers", "timing"}), "part"}},
        {"pointer", {text(Kind::Text, 4096), "pointer"}},
        {"policy", {choice({"auto", "strict", "target"}), "policy"}},
        {"poll_ms", {integer(16, 2000ULL), "poll-ms"}},
        {"probe_hover", {plain(Kind::Switch), "probe-hover"}},
        {"prompt", {text(Kind::NonEmptyText, 4096), "prompt"}},
        {"purpose", {text(Kind::NonEmptyText, 4096), ""}},
        {"quality", {choice({"standard", "clear"}), ""}},
        {"recording_id", {plain(Kind::RecordingId), ""}},
        {"redact_values", {plain(Kind::Boolean), ""}},
        {"ref", {plain(Kind::ElementRef), "ref"}},
        {"replay", {object("replay"), "replay"}},
        {"request_id", {plain(Kind::RequestId), ""}},
        {"resource_type", {text(Kind::NonEmptyText, 64), "resource-type"}},
        {"return_by_value", {plain(Kind::Boolean), "return-by-value"}},
        {"rule", {object("rule"), "rule"}},
        {"run_id", {plain(Kind::OpaqueId), "run-id"}},
        {"scope", {choice({"user", "agent", "all"}), "scope"}},
        {"settle_ms", {integer(1, 10000ULL), "settle"}},
        {"since", {integer(0, 9007199254740991ULL), "since"}},
        {"slow_ms", {integer(0, 60000ULL), "slow-ms"}},
        {"status", {integer(100, 599ULL), "status"}},
        {"supports_tab_switch_steps", {plain(Kind::Boolean), ""}},
        {"tab_id", {integer(0, 9007199254740991ULL), "tab-id"}},
        {"target_id", {text(Kind::NonEmptyText, 2048), "target"}},
        {"targets", {list(20, 4096), "target"}},
        {"text", {text(Kind::Text, 65536), "text"}},
        {"title", {text(Kind::NonEmptyText, 256), "title"}},
        {"touch", {plain(Kind::Switch), "touch"}},
        {"trace_version", {integer(2, 3ULL), ""}},
        {"ua", {text(Kind::NonEmptyText, 4096), "ua"}},
        {"url", {plain(Kind::HttpUrl), "url"}},
        {"url_filter", {text(Kind::NonEmptyText, 4096), "url"}},
        {"value", {text(Kind::Text, 65536), "value"}},
        {"values", {list(100, 4096), "value"}},
        {"wait_ms", {integer(0, 60000ULL), "wait-ms"}},
        {"wait_until", {choice({"load", "domcontentloaded", "networkidle", "commit"}), "wait-until"}},
        {"width", {integer(100, 7680ULL), "width"}},
        {"window_ms", {integer(100, 10000ULL), "window-ms"}},
    };
    return f;
}

}  // namespace

FieldSpec field(std::string_view tool, std::string_view name) {
    auto extract = tool.starts_with("extract_");
    if (name == "timeout_ms") {
        if (tool.starts_with("cooperate_")) return {integer(0, 25000), "timeout-ms"};
        if (extract) return {integer(100, 15000), "timeout-ms"};
        return {integer(1, 300000), "timeout"};
    }
    if (name == "selector") return {text(Kind::NonEmptyText, extract ? 2048 : 4096), "selector"};
    if (name == "max_bytes") return {integer(extract ? 1024 : 1, 4194304), "max-bytes"};
    if (name == "fields") return extract ? FieldSpec{plain(Kind::ExtractFields), "fields-json"} : FieldSpec{list(30, 128), "fields"};
    if (name == "output") {
        if (tool == "record_stop" || tool == "record_await") return {plain(Kind::BundleDirectory), ""};
        return {plain(Kind::OutputFile), "output"};
    }
    if (name == "state") {
        if (tool == "wait_for_element") return {choice({"visible", "hidden", "attached", "detached"}), "state"};
        return {choice({"pending", "complete", "failed", "redirected", "interrupted"}), "state"};
    }
    for (const auto& [n, spec] : common_fields())
        if (n == name) return spec;
    // Only names from the tables reach here; anything else is a fault of the tables.
    std::fprintf(stderr, "catalog field must have a validator: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

std::string kind_text(const FieldKind& k) {
    switch (k.kind) {
        case Kind::Text:
        case Kind::NonEmptyText: return fmt::format("string ≤ {} bytes", k.max);
        case Kind::OpaqueId: return "opaque ID";
        case Kind::ElementRef: return "element ref (@e1)";
        case Kind::HttpUrl: return "HTTP(S) URL";
        case Kind::ExistingFile: return "existing absolute file path";
        case Kind::OutputFile: return "absolute output file path";
        case Kind::BundleDirectory: return "new absolute bundle directory";
        case Kind::RecordingId: return "video recording ID (vid_ + 32 lowercase hex digits)";
        case Kind::RequestId: return "8..80 ASCII letters, digits, underscores or hyphens";
        case Kind::ExtractFields: return "array of {key, selector, read: text|href|attribute, name?, attribute?}";
        case Kind::Expectations: return "array of {target, field: text|value|checked|exists|attribute, equals, attribute?}";
        case Kind::Switch:
        case Kind::Boolean: return "boolean";
        case Kind::Integer: return fmt::format("integer {}..{}", k.min, k.max);
        case Kind::Number: {
            // Whole bounds without a fraction or exponent ("1000000", not "1e+06").
            auto num = [](double x) {
                return x == std::floor(x) && std::fabs(x) < 1e15 ? fmt::format("{}", static_cast<long long>(x)) : fmt::format("{}", x);
            };
            return fmt::format("number {}..{}", num(k.fmin), num(k.fmax));
        }
        case Kind::Choice: {
            std::string out;
            for (auto w : k.words) out += fmt::format("{}{}", out.empty() ? "" : " | ", w);
            return out;
        }
        case Kind::StringList: return fmt::format("string array, 1..{} entries", k.max);
        case Kind::FileList: return "1..20 existing absolute file paths";
        case Kind::Modifiers: return "array of alt, ctrl, shift, meta";
        case Kind::Object: return fmt::format("{} object", k.object);
    }
    return {};
}

std::vector<Tool> tools() {
    std::vector<Tool> out;
    out.reserve(rows().size());
    for (const auto& r : rows()) {
        std::string spec(r.spec);
        if (r.name != "wait_ms") spec += std::string(spec.empty() ? "" : " ") + "context observation depends_on expect";
        out.push_back(Tool{r.name, r.command, r.category, r.description, std::move(spec), json::parse(r.example), r.timeout_ms,
                           r.mutates});
    }
    return out;
}

namespace {

std::vector<std::pair<std::string, bool>> spec_words(const std::string& spec) {
    std::vector<std::pair<std::string, bool>> out;
    std::size_t i = 0;
    while (i < spec.size()) {
        while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
        std::size_t start = i;
        while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
        if (i == start) break;
        std::string_view word(spec.data() + start, i - start);
        bool required = word.starts_with('!');
        while (word.starts_with('!')) word.remove_prefix(1);
        out.emplace_back(std::string(word), required);
    }
    return out;
}

}  // namespace

json catalog() {
    json out = json::array();
    for (const auto& t : tools()) {
        json fields = json::array();
        for (const auto& [name, required] : spec_words(t.spec))
            fields.push_back({{"name", name}, {"required", required}, {"type", kind_text(field(t.name, name).kind)}});
        out.push_back({{"name", t.name},
                       {"category", t.category},
                       {"description", t.description},
                       {"params", t.example},
                       {"mutates", t.mutates},
                       {"fields", std::move(fields)},
                       {"timeoutSeconds", (t.timeout_ms + 999) / 1000}});
    }
    return out;
}

// ---- parameter checks ----

namespace {

SkillError invalid(std::string message) { return SkillError::make("invalid_input", std::move(message)); }
SkillError generic() { return invalid("Parameter has an invalid type, value or range."); }
using Check = std::expected<void, SkillError>;

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

bool blank(std::string_view s) { return library::text::is_blank(s); }

std::expected<std::string_view, SkillError> text_value(const json& v, std::uint64_t max, bool allow_empty) {
    auto fail = [&] {
        return std::unexpected(invalid(fmt::format("Expected {}text of at most {} bytes.", allow_empty ? "" : "nonempty ", max)));
    };
    if (!v.is_string()) return fail();
    const auto& s = v.get_ref<const std::string&>();
    if ((s.empty() && !allow_empty) || s.size() > max || s.find('\0') != std::string::npos) return fail();
    return std::string_view(s);
}

std::expected<const json*, SkillError> object_of(const json& v, std::initializer_list<std::string_view> allowed) {
    if (!v.is_object()) return std::unexpected(invalid("Expected a JSON object."));
    for (const auto& [key, value] : v.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return std::unexpected(invalid("Unknown parameter: " + key));
    return &v;
}

std::expected<const json*, SkillError> required(const json& obj, std::string_view name) {
    auto it = obj.find(std::string(name));
    if (it == obj.end()) return std::unexpected(invalid(fmt::format("Missing parameter: {}", name)));
    return &*it;
}

const json* member(const json& obj, std::string_view name) {
    auto it = obj.find(std::string(name));
    return it == obj.end() ? nullptr : &*it;
}

bool is_true(const json& obj, std::string_view name) {
    auto* m = member(obj, name);
    return m && m->is_boolean() && m->get<bool>();
}

bool key_is_text(const json& obj, std::string_view name, std::string_view text) {
    auto* m = member(obj, name);
    return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
           c == '_';
}

std::expected<std::string_view, SkillError> local_path(const json& v) {
    auto s = text_value(v, 4096, false);
    if (!s) return s;
    bool ok = s->starts_with('/');
    for (std::size_t i = 0; ok && i <= s->size();) {
        auto next = s->find('/', i);
        if (next == std::string_view::npos) next = s->size();
        if (s->substr(i, next - i) == "..") ok = false;
        i = next + 1;
    }
    if (!ok) return std::unexpected(invalid("Local files require an absolute path without '..'."));
    return s;
}

Check existing_file(const json& v) {
    auto p = local_path(v);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    if (::stat(std::string(*p).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(invalid("Upload source must be an existing regular file."));
    return {};
}

Check validate_choice(const FieldKind& k, const json& v) {
    if (!v.is_string()) return std::unexpected(generic());
    const auto& s = v.get_ref<const std::string&>();
    if (std::find(k.words.begin(), k.words.end(), s) == k.words.end()) return std::unexpected(generic());
    return {};
}

Check validate_integer(const json& v, std::uint64_t min, std::uint64_t max) {
    auto n = agent::as_u64(v);
    if (!n || *n < min || *n > max) return std::unexpected(generic());
    return {};
}

Check validate_expectations(const json& v) {
    if (!v.is_array() || v.size() > 16) return std::unexpected(invalid("Expected at most 16 action conditions."));
    for (const auto& e : v) {
        if (auto o = object_of(e, {"target", "field", "equals", "attribute"}); !o) return std::unexpected(o.error());
        auto target = required(e, "target");
        if (!target) return std::unexpected(target.error());
        auto t = text_value(**target, 4096, false);
        if (!t) return std::unexpected(t.error());
        if (blank(*t) || chars(*t) > 1024) return std::unexpected(invalid("Expectation target requires 1..1024 Unicode characters."));
        auto equals = required(e, "equals");
        if (!equals) return std::unexpected(equals.error());
        auto f = required(e, "field");
        if (!f) return std::unexpected(f.error());
        auto wrong = [] { return std::unexpected(invalid("Expectation equals has the wrong type for its field.")); };
        std::string fld = (*f)->is_string() ? (*f)->get<std::string>() : "";
        if (fld == "text" || fld == "value") {
            if (!(*equals)->is_string()) return wrong();
        } else if (fld == "exists" || fld == "checked") {
            if (!(*equals)->is_boolean()) return wrong();
        } else if (fld == "attribute") {
            if (!(*equals)->is_string() && !(*equals)->is_null()) return wrong();
            auto a = required(e, "attribute");
            if (!a) return std::unexpected(a.error());
            auto at = text_value(**a, 1024, false);
            if (!at) return std::unexpected(at.error());
            if (blank(*at) || chars(*at) > 256) return std::unexpected(invalid("Attribute requires 1..256 Unicode characters."));
        } else {
            return wrong();
        }
        if (e.contains("attribute") && fld != "attribute") return std::unexpected(invalid("attribute requires field=attribute."));
    }
    return {};
}

Check validate_extract_fields(const json& v) {
    if (!v.is_array() || v.empty() || v.size() > 200) return std::unexpected(invalid("Extraction fields require 1..200 entries."));
    std::set<std::string> seen;
    for (const auto& e : v) {
        if (auto o = object_of(e, {"key", "name", "selector", "read", "attribute"}); !o) return std::unexpected(o.error());
        auto key = required(e, "key");
        if (!key) return std::unexpected(key.error());
        auto k = text_value(**key, 128, false);
        if (!k) return std::unexpected(k.error());
        if (blank(*k) || *k == "constructor" || *k == "__proto__" || *k == "prototype" || !seen.emplace(*k).second)
            return std::unexpected(invalid("Extraction field keys must be unique nonempty names without reserved object keys."));
        auto sel = required(e, "selector");
        if (!sel) return std::unexpected(sel.error());
        auto s = text_value(**sel, 2048, false);
        if (!s) return std::unexpected(s.error());
        if (blank(*s)) return std::unexpected(invalid("Extraction selectors and names cannot be blank."));
        if (auto* name = member(e, "name")) {
            auto n = text_value(*name, 500, false);
            if (!n) return std::unexpected(n.error());
            if (blank(*n)) return std::unexpected(invalid("Extraction selectors and names cannot be blank."));
        }
        auto read = required(e, "read");
        if (!read) return std::unexpected(read.error());
        if (auto c = validate_choice(choice({"text", "href", "attribute"}), **read); !c) return c;
        if ((*read)->get_ref<const std::string&>() == "attribute") {
            auto a = required(e, "attribute");
            if (!a) return std::unexpected(a.error());
            auto at = text_value(**a, 128, false);
            if (!at) return std::unexpected(at.error());
            bool ok = ((*at)[0] >= 'a' && (*at)[0] <= 'z') || ((*at)[0] >= 'A' && (*at)[0] <= 'Z');
            for (char c : *at) ok = ok && token_char(c);
            if (!ok) return std::unexpected(invalid("Attribute reads require a valid attribute name."));
        } else if (e.contains("attribute")) {
            return std::unexpected(invalid("attribute requires read=attribute."));
        }
    }
    return {};
}

Check validate_headers(const json& v, bool allow_null) {
    if (!v.is_object() || v.size() > 100) return std::unexpected(invalid("Expected an object with at most 100 entries."));
    for (const auto& [key, value] : v.items()) {
        if (key.empty() || key.size() > 4096 || key.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            return std::unexpected(invalid("Invalid object key."));
        if (allow_null && value.is_null()) continue;
        if (auto t = text_value(value, 16384, true); !t) return std::unexpected(t.error());
    }
    return {};
}

Check optional_text(const json& obj, std::string_view name, std::uint64_t max, bool allow_empty) {
    if (auto* m = member(obj, name))
        if (auto t = text_value(*m, max, allow_empty); !t) return std::unexpected(t.error());
    return {};
}

Check validate_method(const json& obj) {
    if (auto* m = member(obj, "method")) return validate_choice(field("", "method").kind, *m);
    return {};
}

Check validate_object(std::string_view name, const json& v) {
    if (name == "criteria") {
        if (auto o = object_of(v, {"any", "all", "stable_for_ms"}); !o) return std::unexpected(o.error());
        if (auto* s = member(v, "stable_for_ms"))
            if (auto c = validate_integer(*s, 0, 60000); !c) return c;
        std::size_t total = 0;
        for (auto part : {"any", "all"}) {
            auto* list = member(v, part);
            if (!list) continue;
            if (!list->is_array() || list->empty()) return std::unexpected(invalid("Completion conditions require a nonempty array."));
            total += list->size();
            if (total > 8) return std::unexpected(invalid("Completion criteria allow at most 8 conditions in total."));
            for (const auto& cond : *list) {
                if (auto o = object_of(cond, {"url_contains", "url_matches", "selector_exists", "selector_missing", "text_exists",
                                              "text_missing"});
                    !o)
                    return std::unexpected(o.error());
                if (cond.empty()) return std::unexpected(invalid("Completion conditions cannot be empty."));
                for (const auto& [key, value] : cond.items()) {
                    auto t = text_value(value, 4096, false);
                    if (!t) return std::unexpected(t.error());
                    if (key == "url_matches" && utf16_units(*t) > 128)
                        return std::unexpected(invalid(
                            "URL patterns allow at most 128 UTF-16 code units and must use RE2-compatible syntax."));
                }
            }
        }
        return {};
    }
    if (name == "rule") {
        if (auto o = object_of(v, {"name", "match", "effect", "times"}); !o) return std::unexpected(o.error());
        if (auto c = optional_text(v, "name", 256, false); !c) return c;
        if (auto* t = member(v, "times"))
            if (auto c = validate_integer(*t, 1, 1000); !c) return c;
        auto match = required(v, "match");
        if (!match) return std::unexpected(match.error());
        if (auto o = object_of(**match, {"url", "method", "resource_type"}); !o) return std::unexpected(o.error());
        auto url = required(**match, "url");
        if (!url) return std::unexpected(url.error());
        if (auto t = text_value(**url, 4096, false); !t) return std::unexpected(t.error());
        if (auto c = validate_method(**match); !c) return c;
        if (auto c = optional_text(**match, "resource_type", 64, false); !c) return c;
        auto effect = required(v, "effect");
        if (!effect) return std::unexpected(effect.error());
        const json& e = **effect;
        auto* type = e.is_object() ? member(e, "type") : nullptr;
        std::string word = type && type->is_string() ? type->get<std::string>() : "";
        if (word != "block" && word != "modify" && word != "mock")
            return std::unexpected(invalid("Rule effect must be block, modify or mock."));
        if (word == "block") {
            if (auto o = object_of(e, {"type"}); !o) return std::unexpected(o.error());
        } else if (word == "modify") {
            if (auto o = object_of(e, {"type", "url", "method", "headers", "body", "json"}); !o) return std::unexpected(o.error());
            if (auto* u = member(e, "url"))
                if (auto c = validate(plain(Kind::HttpUrl), *u); !c) return c;
            if (auto c = validate_method(e); !c) return c;
            if (auto c = optional_text(e, "body", 65536, true); !c) return c;
            if (auto* h = member(e, "headers"))
                if (auto c = validate_headers(*h, true); !c) return c;
            if (auto* j = member(e, "json")) {
                if (auto o = object_of(*j, {"set", "remove", "rename"}); !o) return std::unexpected(o.error());
                if (auto* s = member(*j, "set"); s && !s->is_object()) return std::unexpected(invalid("json.set must be an object."));
                if (auto* r = member(*j, "remove"))
                    if (auto c = validate(list(100, 4096), *r); !c) return c;
                if (auto* r = member(*j, "rename"))
                    if (auto c = validate_headers(*r, false); !c) return c;
            }
        } else {
            if (auto o = object_of(e, {"type", "status", "body", "headers", "delay_ms"}); !o) return std::unexpected(o.error());
            auto status = required(e, "status");
            if (!status) return std::unexpected(status.error());
            if (auto c = validate_integer(**status, 100, 599); !c) return c;
            auto body = required(e, "body");
            if (!body) return std::unexpected(body.error());
            if (auto t = text_value(**body, 65536, true); !t) return std::unexpected(t.error());
            if (auto* d = member(e, "delay_ms"))
                if (auto c = validate_integer(*d, 0, 30000); !c) return c;
            if (auto* h = member(e, "headers"))
                if (auto c = validate_headers(*h, false); !c) return c;
        }
        return {};
    }
    // "replay"
    if (auto o = object_of(v, {"key", "url", "method", "headers", "body"}); !o) return std::unexpected(o.error());
    auto key = required(v, "key");
    if (!key) return std::unexpected(key.error());
    if (auto t = text_value(**key, 256, false); !t) return std::unexpected(t.error());
    if (auto* u = member(v, "url"))
        if (auto c = validate(plain(Kind::HttpUrl), *u); !c) return c;
    if (auto c = validate_method(v); !c) return c;
    if (auto c = optional_text(v, "body", 65536, true); !c) return c;
    if (auto* h = member(v, "headers"))
        if (auto c = validate_headers(*h, true); !c) return c;
    return {};
}

}  // namespace

std::expected<void, SkillError> validate(const FieldKind& k, const json& v) {
    switch (k.kind) {
        case Kind::Text:
        case Kind::NonEmptyText: {
            auto t = text_value(v, k.max, k.kind == Kind::Text);
            if (!t) return std::unexpected(t.error());
            return {};
        }
        case Kind::OpaqueId: {
            auto t = text_value(v, 256, false);
            if (!t) return std::unexpected(t.error());
            if (!std::all_of(t->begin(), t->end(), token_char)) return std::unexpected(generic());
            return {};
        }
        case Kind::ElementRef: {
            auto t = text_value(v, 32, false);
            if (!t) return std::unexpected(t.error());
            std::string_view r = *t;
            if (r.starts_with('@')) r.remove_prefix(1);
            bool ok = r.size() >= 2 && r.size() <= 11 && r[0] == 'e' &&
                      std::all_of(r.begin() + 1, r.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!ok) return std::unexpected(generic());
            return {};
        }
        case Kind::HttpUrl: {
            auto t = text_value(v, 4096, false);
            if (!t) return std::unexpected(t.error());
            auto u = common::url::parse(*t);
            if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty() || !u->username.empty() ||
                !u->password.empty())
                return std::unexpected(generic());
            return {};
        }
        case Kind::ExistingFile: return existing_file(v);
        case Kind::OutputFile: {
            auto p = local_path(v);
            if (!p) return std::unexpected(p.error());
            struct stat st {};
            if (::stat(std::string(*p).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return std::unexpected(invalid("Output must name a file, not a directory."));
            return {};
        }
        case Kind::BundleDirectory: {
            auto p = local_path(v);
            if (!p) return std::unexpected(p.error());
            auto ext = std::filesystem::path(std::string(*p)).extension().string();
            struct stat st {};
            if (library::text::ascii_lower(ext) == ".json" || ::lstat(std::string(*p).c_str(), &st) == 0)
                return std::unexpected(
                    invalid("Recording export requires a new bundle directory, not a JSON file or existing path."));
            return {};
        }
        case Kind::RecordingId: {
            auto t = text_value(v, 36, false);
            if (!t) return std::unexpected(t.error());
            bool ok = t->size() == 36 && t->starts_with("vid_") &&
                      std::all_of(t->begin() + 4, t->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
            if (!ok) return std::unexpected(generic());
            return {};
        }
        case Kind::RequestId: {
            auto t = text_value(v, 80, false);
            if (!t) return std::unexpected(t.error());
            bool ok = t->size() >= 8 && std::all_of(t->begin(), t->end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                      });
            if (!ok) return std::unexpected(generic());
            return {};
        }
        case Kind::ExtractFields: return validate_extract_fields(v);
        case Kind::Expectations: return validate_expectations(v);
        case Kind::Switch:
        case Kind::Boolean:
            if (!v.is_boolean()) return std::unexpected(generic());
            return {};
        case Kind::Integer: return validate_integer(v, k.min, k.max);
        case Kind::Number: {
            if (!v.is_number()) return std::unexpected(generic());
            double x = v.get<double>();
            if (!std::isfinite(x) || x < k.fmin || x > k.fmax) return std::unexpected(generic());
            return {};
        }
        case Kind::Choice: return validate_choice(k, v);
        case Kind::StringList: {
            if (!v.is_array() || v.empty() || v.size() > k.max) return std::unexpected(generic());
            for (const auto& e : v)
                if (!e.is_string() || e.get_ref<const std::string&>().size() > k.entry_max ||
                    e.get_ref<const std::string&>().find('\0') != std::string::npos)
                    return std::unexpected(generic());
            return {};
        }
        case Kind::FileList: {
            if (!v.is_array()) return std::unexpected(invalid("files must be an array of absolute paths."));
            if (v.empty() || v.size() > 20) return std::unexpected(invalid("Upload accepts 1 to 20 files."));
            for (const auto& e : v)
                if (auto c = existing_file(e); !c) return c;
            return {};
        }
        case Kind::Modifiers: {
            if (!v.is_array() || v.size() > 4) return std::unexpected(generic());
            for (const auto& e : v)
                if (!e.is_string() || (e != "alt" && e != "ctrl" && e != "meta" && e != "shift")) return std::unexpected(generic());
            return {};
        }
        case Kind::Object: return validate_object(k.object, v);
    }
    return std::unexpected(generic());
}

// ---- tool call to command line ----

namespace {

std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool positional(std::string_view tool, std::string_view name) {
    if (name == "id") return true;
    if (tool == "navigate" && name == "url") return true;
    if (tool == "evaluate" && name == "expression") return true;
    if (tool == "press" && name == "key") return true;
    if (tool == "wait_ms" && name == "duration_ms") return true;
    return name == "tab_id" && (tool == "tab_close" || tool == "tab_select" || tool == "tab_borrow" || tool == "tab_return");
}

Check tool_rules(std::string_view t, const json& p) {
    auto has = [&](std::string_view n) { return p.contains(std::string(n)); };
    auto yes = [&](std::string_view n) { return is_true(p, n); };
    static const std::set<std::string_view> targeted = {"click", "hover", "focus", "blur", "fill", "select", "upload",
                                                         "download", "scroll_to", "wait_for_element"};
    if (targeted.contains(t) && !has("ref") && !has("selector")) return std::unexpected(invalid("This tool requires ref or selector."));
    if (t == "click" && (has("capture_id") || has("image_x") || has("image_y")) &&
        !(has("capture_id") && has("image_x") && has("image_y") && has("ref") && !has("selector")))
        return std::unexpected(invalid("Canvas clicks require ref, capture_id, image_x and image_y."));
    if ((t == "video_save" || t == "video_stop" || t == "operation_await") && yes("overwrite") && !has("out"))
        return std::unexpected(invalid("overwrite requires out."));
    if (t == "screenshot_save" &&
        ((yes("full_page") && has("ref")) || ((has("capture_scope") || has("timeout_ms")) && !yes("full_page"))))
        return std::unexpected(invalid("Full-page capture requires full_page=true and cannot use ref."));
    if (t == "observe" && has("cursor") && (has("max_depth") || yes("probe_hover") || yes("debug_surfaces")))
        return std::unexpected(invalid("Observation cursor conflicts with depth and probe options."));
    if (t == "emulate") {
        if ((yes("mobile") && yes("no_mobile")) || (yes("touch") && yes("no_touch")))
            return std::unexpected(invalid("Conflicting emulation flags."));
        if (yes("off")) {
            static const std::set<std::string> allowed = {"off", "context", "observation", "expect", "depends_on", "tab_id"};
            for (const auto& [key, value] : p.items())
                if (!allowed.contains(key) && value != json(false))
                    return std::unexpected(invalid("off cannot be combined with emulation options."));
        } else if (!has("device")) {
            if (has("width") != has("height") || ((has("dpr") || yes("mobile") || yes("no_mobile")) && !has("width")))
                return std::unexpected(invalid("Emulated viewport requires both width and height."));
        }
        if (has("accept_language") && !has("device") && !has("ua"))
            return std::unexpected(invalid("accept_language requires ua or device."));
    }
    if (t == "extract_discover" || t == "extract_table" || t == "extract_list") {
        if (has("target_id") && (has("ref") || has("selector")))
            return std::unexpected(invalid("Choose only one of selector, ref or target_id."));
        for (auto n : {"selector", "item_selector", "target_id"})
            if (auto* m = member(p, n); m && m->is_string() && blank(m->get_ref<const std::string&>()))
                return std::unexpected(invalid("Extraction targets cannot be blank."));
        bool csv = key_is_text(p, "format", "csv");
        if ((csv && (t == "extract_discover" || !has("out"))) || (yes("csv_safe") && !csv))
            return std::unexpected(invalid("CSV requires table/list extraction and an output path; csv_safe requires format=csv."));
        if (yes("overwrite") && !has("out")) return std::unexpected(invalid("overwrite requires out."));
        if (csv) {
            std::string meta = value_text(p["out"]) + ".meta.json";
            if (auto c = validate(plain(Kind::OutputFile), json(meta)); !c) return c;
            if (exists(meta) && !yes("overwrite"))
                return std::unexpected(invalid("CSV metadata output already exists; choose a new path or overwrite explicitly."));
        }
        if (t == "extract_list") {
            std::uint64_t limit = 100;
            if (auto* m = member(p, "max_columns"); m && agent::as_u64(*m)) limit = *agent::as_u64(*m);
            auto* f = member(p, "fields");
            if ((f && f->is_array() && f->size() > limit) || (!f && limit < 2))
                return std::unexpected(
                    invalid("Extraction fields exceed max_columns; default list extraction requires two columns."));
        }
    }
    if (t == "debug_request" && has("pointer") && !key_is_text(p, "part", "request") && !key_is_text(p, "part", "response"))
        return std::unexpected(invalid("pointer requires part=request or response."));
    return {};
}

}  // namespace

std::expected<Operation, SkillError> operation(std::string_view name, const json& params, std::string_view session) {
    if (params.dump().size() > 131072) return std::unexpected(invalid("Tool parameters exceed 128 KiB."));
    std::optional<Tool> tool;
    for (auto& t : tools())
        if (t.name == name) tool = std::move(t);
    if (!tool) return std::unexpected(invalid("Unknown browser tool."));
    auto words = spec_words(tool->spec);
    if (!params.is_object()) return std::unexpected(invalid("Expected a JSON object."));
    for (const auto& [key, value] : params.items()) {
        bool known = std::any_of(words.begin(), words.end(), [&](const auto& w) { return w.first == key; });
        if (!known) return std::unexpected(invalid("Unknown parameter: " + key));
    }
    for (const auto& [field_name, is_required] : words) {
        auto* v = member(params, field_name);
        if (!v) {
            if (is_required) return std::unexpected(invalid("Missing parameter: " + field_name));
            continue;
        }
        if (auto c = validate(field(name, field_name).kind, *v); !c)
            return std::unexpected(invalid(fmt::format("{}: {}", field_name, c.error().message)));
    }
    static const std::set<std::string_view> overwritable = {"download", "video_save", "video_stop", "extract_list",
                                                            "extract_table", "operation_await", "extract_discover"};
    for (auto out : {"out", "output"}) {
        auto* v = member(params, out);
        if (v && v->is_string() && exists(v->get<std::string>()) && !(overwritable.contains(name) && is_true(params, "overwrite")))
            return std::unexpected(invalid("Output already exists; choose a new file path."));
    }
    if (params.contains("ref") && params.contains("selector")) return std::unexpected(invalid("Choose ref or selector, not both."));
    if (auto c = tool_rules(name, params); !c) return std::unexpected(c.error());

    Operation op;
    std::uint64_t ms = tool->timeout_ms;
    auto* chosen = name == "operation_await" && params.contains("wait_ms") ? &params["wait_ms"]
                   : params.contains("timeout_ms")                         ? &params["timeout_ms"]
                   : params.contains("duration_ms")                        ? &params["duration_ms"]
                                                                           : nullptr;
    if (chosen) ms = agent::as_u64(*chosen).value_or(ms);
    op.timeout = (ms + 999) / 1000 + 10;

    if (tool->command.starts_with('@')) {
        op.args = {"quillary-tool", std::string(tool->command.substr(1)), fmt::format("--session={}", session)};
        json copy = params;
        auto move_key = [&](const char* from, const char* to) {
            if (auto it = copy.find(from); it != copy.end()) {
                json v = *it;
                copy.erase(from);
                copy[to] = std::move(v);
            }
        };
        move_key("capture_scope", "scope");
        move_key("byte_offset", "offset");
        for (auto common : {"context", "observation", "expect", "depends_on"}) {
            auto it = copy.find(common);
            if (it == copy.end()) continue;
            json v = *it;
            copy.erase(common);
            if (std::string_view(common) == "depends_on") {
                for (const auto& e : v) op.args.push_back("--depends-on=" + value_text(e));
            } else {
                op.args.push_back(fmt::format("--{}={}", common, value_text(v)));
            }
        }
        op.args.push_back("--params=" + copy.dump());
        if (!agent::fits_exec_limits(op.args)) return std::unexpected(invalid("Browser arguments are too large or invalid."));
        return op;
    }
    std::string_view cmd = tool->command;
    while (!cmd.empty()) {
        auto sp = cmd.find(' ');
        op.args.emplace_back(cmd.substr(0, sp));
        cmd = sp == std::string_view::npos ? std::string_view{} : cmd.substr(sp + 1);
    }
    if (name != "wait_ms") op.args.push_back(fmt::format("--session={}", session));
    std::vector<std::string> positionals;
    for (const auto& [field_name, is_required] : words) {
        auto* v = member(params, field_name);
        if (!v) continue;
        if (positional(name, field_name)) {
            positionals.push_back(value_text(*v));
            continue;
        }
        auto spec = field(name, field_name);
        std::string opt(spec.option);
        switch (spec.kind.kind) {
            case Kind::Switch:
                if (v->get<bool>()) op.args.push_back("--" + opt);
                break;
            case Kind::StringList:
                if (field_name == "fields") {
                    std::string joined;
                    for (const auto& e : *v) joined += (joined.empty() ? "" : ",") + e.get<std::string>();
                    op.args.push_back("--fields=" + joined);
                } else {
                    for (const auto& e : *v) op.args.push_back(fmt::format("--{}={}", opt, e.get<std::string>()));
                }
                break;
            case Kind::FileList:
                for (const auto& e : *v) op.args.push_back(fmt::format("--{}={}", opt, e.get<std::string>()));
                break;
            case Kind::Modifiers: {
                std::string joined;
                for (const auto& e : *v) joined += (joined.empty() ? "" : ",") + e.get<std::string>();
                op.args.push_back(fmt::format("--{}={}", opt, joined));
                break;
            }
            case Kind::ExtractFields: op.args.push_back("--fields-json=" + json{{"fields", *v}}.dump()); break;
            default: op.args.push_back(fmt::format("--{}={}", opt, value_text(*v)));
        }
    }
    if (!positionals.empty()) {
        op.args.emplace_back("--");
        for (auto& p : positionals) op.args.push_back(std::move(p));
    }
    // 128 KiB of parameters can still make one word past the kernel's per-word limit
    // (--fields-json carries the whole list): refuse it here rather than fail at spawn.
    if (!agent::fits_exec_limits(op.args)) return std::unexpected(invalid("Browser arguments are too large or invalid."));
    return op;
}

}  // namespace desktop::automation::browser_tools
