#include "tolva/cli/error.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/text/utf8.hpp"
#include "tolva/cli/commands/actions.hpp"

namespace tolva::cli {

namespace {

using C = ErrorCode;

struct DefaultEntry {
    C code;
    std::string_view summary;
    std::string_view hint;
};

struct ReasonEntry {
    std::string_view reason;
    bool any_code;
    std::initializer_list<C> codes;
    std::string_view summary;
    std::string_view hint;
};

// The recorder's default start page: a public example site at its root path.
constexpr std::string_view start_page_unreachable_summary =
    "default start page https://example.com/ could not be opened";

constexpr DefaultEntry default_entries[] = {
    {C::UnknownMethod, "daemon does not recognise this RPC method",
     "upgrade both tolva CLI and the ferrule extension; CLI and daemon may be on mismatched protocol versions"},
    {C::Unsupported, "this operation is not supported by the current build",
     "check `tolva --version` and the tolva changelog to confirm whether the feature is available"},
    {C::InvalidParams, "invalid command parameters",
     "check your command arguments; run `tolva <cmd> --help` to see the expected format"},
    {C::NotFound, "requested resource does not exist",
     "the session, tab, or browser may have stopped; run `tolva session list` / `tolva browsers` to see current state"},
    {C::PermissionDenied, "operation denied by the Agent Window sandbox",
     "tabs outside an Agent Window must first be borrowed via `tolva tab borrow <tab-id> --session <id>`"},
    {C::Timeout, "operation timed out",
     "retry the command; if timeouts persist, check `tolva logs` and confirm the browser is still responding"},
    {C::DialogPending, "operation is waiting for an agent dialog decision",
     "inspect `tolva dialog status --session <id> --json`; decide with dialog accept/dismiss, then retrieve the ORIGINAL result with `tolva operation await <operation-id> --session <id> --json`. Do not repeat the original action."},
    {C::CdpFailed, "browser rejected the underlying CDP call",
     "confirm the tab is still in a loaded state and retry; reloading the tab usually resets a stuck DevTools session"},
    {C::ProtocolError, "protocol error communicating with tolva daemon",
     "ensure CLI and daemon protocol versions match — check `protocol version` in `tolva status`"},
    {C::Cancelled, "operation cancelled",
     "the previous command was interrupted (Ctrl-C or a remote `cancel` request)"},
    {C::UserAborted, "operation interrupted by user",
     "the user requested an interrupt (e.g. via the agent window's stop button); rerun if this was unintended"},
    {C::VersionTooOld, "peer version is too old to communicate with this build",
     "upgrade both tolva CLI and the ferrule extension so both sides satisfy `min_compatible_protocol`"},
    {C::MultipleBrowsersOnline, "multiple browsers are online",
     "use `--browser <instance_id-or-label>` to target a specific browser (run `tolva browsers` to list online browsers)"},
    {C::NoBrowserConnected, "no browser is connected to the daemon",
     "open the ferrule extension in your browser and wait for the popup to show \"connected\""},
};

const ReasonEntry reason_entries[] = {
    {"user_denied", true, {}, "the user denied the tab borrow",
     "do not repeat the same authorization request"},
    {"borrow_in_progress", true, {}, "this tab already has a pending borrow request",
     "wait for the existing request; do not issue another borrow"},
    {"confirmation_timeout", true, {}, "timed out waiting for human confirmation",
     "report the blocked step; do not automatically repeat the request or switch browser tools"},
    {"borrow_outcome_unknown", true, {}, "the final tab borrow state could not be confirmed",
     "inspect tab and session state before continuing; do not blindly retry the borrow"},
    {"confirmation_ui_unavailable", true, {}, "the browser could not display a confirmation request",
     "report the unavailable confirmation UI; unattended users can change Automation settings in the extension"},
    {"cdp_extension_access_denied", false, {C::CdpFailed}, "Chrome blocked CDP access to another extension's content in this tab",
     "a web page can contain a restricted extension frame; disable the conflicting extension and reload, or use `tolva navigate <url>` to leave this page; reconnecting Ferrule alone does not remove the restriction"},
    {"input_not_ready", true, {}, "the browser did not become ready for native input",
     "no click, key press or wheel input was sent; observe the page again before retrying"},
    {"target_moved", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_hidden", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_covered", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_detached", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_disabled", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_readonly", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"target_focus_lost", true, {}, "the selected target is not currently actionable",
     "inspect or wait for the target; unrelated page updates do not require a new control context"},
    {"control_held", true, {}, "the user has control of this tab",
     "wait for control to return, then synchronize before deciding on another action"},
    {"human_intervention", true, {}, "the user has control of this tab",
     "wait for control to return, then synchronize before deciding on another action"},
    {"user_moved_tab", true, {}, "the session ended because the user moved a controlled tab out of its Agent Window",
     "all pages were preserved and browser control ended; this session cannot resume. Ask the user before starting a new session or borrowing a page again"},
    {"document_changed", true, {}, "the control context no longer belongs to the current document or control state",
     "synchronize this tab and reconsider the action using the current page"},
    {"control_context_invalid", true, {}, "the control context no longer belongs to the current document or control state",
     "synchronize this tab and reconsider the action using the current page"},
    {"precondition_failed", true, {}, "a required business fact no longer matches",
     "read the expected and actual values, then reconsider the action; do not silently replace the expected value"},
    {"observation_changed", true, {}, "this action needs an explicit current observation",
     "synchronize and pass its observation_id with --observation; do not replay an uncertain action"},
    {"observation_required", true, {}, "this action needs an explicit current observation",
     "synchronize and pass its observation_id with --observation; do not replay an uncertain action"},
    {"input_cleanup_failed", true, {}, "input completed but temporary browser state could not be restored",
     "do not repeat the input; observe the page to check its result before continuing"},
    {"extension_reconnected", true, {}, "extension reconnected",
     "start a new session; do not repeat a click, key press, upload, or download that may already have reached the page"},
    {"input_outcome_unknown", true, {}, "the browser input may already have taken effect",
     "do not repeat the input; observe the page to check its result before continuing"},
    {"extension_unresponsive", true, {}, "extension is not responding",
     "the browser is still connected; wait for it to recover, or reload the extension if commands keep failing"},
    {"extension_disconnected", true, {}, "extension disconnected",
     "wait for the extension to reconnect, then start a new session; do not repeat a click, key press, upload, or download that may already have reached the page"},
    {"message_too_large", true, {}, "a message from the browser exceeded the 64 MiB limit",
     "the link closed and the browser's sessions ended; ask for less in one call (a smaller selector, a page range), then wait for the extension to reconnect and start a new session"},
    {"cancel_cleanup_timeout", false, {C::Timeout}, "the browser operation did not finish cancellation in time",
     "the operation may already have taken effect; observe the page before deciding whether to retry"},
    {"input_paint_unconfirmed", true, {}, "wheel input was sent but paint completion could not be confirmed",
     "do not repeat the wheel input; observe the page to check its scroll position before continuing"},
    {"borrow_agent_window_tab", false, {C::InvalidParams}, "the borrow target already lives inside an Agent Window",
     "a tab the session did not open needs a user move to a user window first; a tab this session opened is already controlled and needs no borrow"},
    {"cooperation_sync_required", true, {}, "shared page control or observation changed",
     "use `tolva cooperate wait --session SID`, then `tolva cooperate sync --session SID`; replan toward the assigned goal and check existing effects before another action"},
    {"control_authority_required", true, {}, "the agent does not currently have control",
     "wait for the user to return control, then inspect the current operation or dialog before deciding again; status and cancellation remain available; do not replay the original action"},
    {"session_idle_timeout", false, {C::NotFound}, "the session stopped after its idle timeout",
     "start a new session with `tolva session start`; run the daemon with a larger `--session-idle` (default 5m) for longer tasks; the Agent Window and any tab it opened were closed with the session"},
    {"browser_disconnected", false, {C::NotFound}, "the browser was disconnected from the daemon",
     "wait for the extension to reconnect, then start a new session; the session and its Agent Window are gone"},
    {"session_window_closed", false, {C::NotFound}, "the session ended because the user closed the Agent Window",
     "start a new session; closing the Agent Window ends the session, while the window's stop button only cancels the running action"},
    {"observe_identity_reload_loop", false, {C::CdpFailed}, "the page kept losing observation identity — the site is likely reloading itself while the debugger is attached (anti-debugging)",
     "do not observe again and do not reload this tab; the site rejects the debugger attach itself; continue on another page or hand the task back to the user"},
    {"transfer_outcome_unknown", true, {}, "the file transfer outcome could not be confirmed",
     "do not retry the transfer: the browser may already have applied it; inspect the page or stop safely"},
    {"ref_kind_unsupported", false, {C::Unsupported}, "this tool does not support the ref target type",
     "use a DOM ref for DOM operations; visual-region refs require an available visual screenshot path"},
    {"file_input_not_activated", false, {C::Unsupported}, "the upload trigger did not activate a file input",
     "the page may use a non-input picker such as showOpenFilePicker(); when effect_state is none, re-observe and use `--mode drop` once only for a reliably identified attachment-receiving area — otherwise use `tolva request-help` with the exact original local path"},
    {"tab_not_active", false, {C::InvalidParams}, "screenshot requires the visible active tab",
     "select the tab with `tolva tab select <tab-id> --session <id>` or omit `--tab-id` to capture the Agent Window's active tab"},
    {"option_not_found", false, {C::InvalidParams}, "option value not found in <select>",
     "rerun `tolva snapshot` or `tolva get-html` to list valid option values, then pass them via `--value`"},
    {"target_not_select", false, {C::InvalidParams}, "target element is not a <select>",
     "choose a native <select> ref or selector from the latest snapshot, or use `tolva click` / `tolva fill` for other controls"},
    {"fill_value_invalid", false, {C::InvalidParams}, "the requested text does not fit the field constraints",
     "check the field's input type and maxlength; use a compatible value without silently truncating or changing the user's intended data"},
    {"target_not_fillable", false, {C::InvalidParams}, "target element is not fillable",
     "observe the page and choose an enabled, editable text input, textarea, or contenteditable editor root; internal paragraphs and spans are not fill targets"},
    {"visual_capture_invalid", false, {C::InvalidParams}, "invalid screenshot-bound Canvas click",
     "provide a visual ref, --capture, --image-x and --image-y in the original PNG dimensions"},
    {"visual_coordinate_invalid", false, {C::InvalidParams}, "invalid screenshot-bound Canvas click",
     "provide a visual ref, --capture, --image-x and --image-y in the original PNG dimensions"},
    {"single_select_value_count", false, {C::InvalidParams}, "single-select requires exactly one option value",
     "pass exactly one `--value` for a regular <select>; repeat `--value` only for <select multiple>"},
    {"ref_not_found", false, {C::NotFound}, "observation ref was not found for this tab",
     "rerun `tolva observe` for the current tab and use one of the returned refs"},
    {"selector_not_found", false, {C::NotFound}, "selector did not match any element",
     "verify the CSS selector or wait for the element to appear before retrying"},
    {"visual_capture_stale", false, {C::NotFound}, "Canvas screenshot capture is no longer usable",
     "run `tolva observe`, screenshot the current Canvas ref, and use its new capture_id"},
    {"visual_target_changed", false, {C::NotFound}, "visual target needs a fresh observation",
     "observe the page again and use the current visual ref; the previous identity or region cannot be used"},
    {"element_not_visible", false, {C::PermissionDenied}, "target element has no visible geometry",
     "rerun snapshot and choose a visible child ref, or wait/scroll/reload before retrying"},
    {"incognito_borrow_disabled", false, {C::PermissionDenied}, "tab borrowing is unavailable for incognito sessions and tabs",
     "create a new task tab with `tolva tab create <url> --session <id>`"},
    {"borrow_conflict", false, {C::PermissionDenied}, "tab is borrowed by another session",
     "return the tab from the borrowing session via `tolva tab return <tab-id> --session <id>` or stop that session"},
    {"session_busy", false, {C::Timeout}, "previous session command is still running",
     "wait for the current command to finish, cancel it with Ctrl-C, or stop/restart the session"},
    {"loading_stalled", false, {C::Timeout}, "page loading stalled at the bottom",
     "use --full-page --scope current only if the currently loaded document range satisfies the request"},
    {"transfer_timeout", false, {C::Timeout}, "the file transfer timed out after browser dispatch",
     "do not retry when effect_state is unknown or committed; inspect the page before taking another action"},
    {"watchdog_timeout", false, {C::Timeout}, "screenshot lost contact with the page",
     "check that the browser is responsive; increasing the total deadline does not repair page communication"},
    {"screenshot_capture_failed", false, {C::Timeout}, "viewport screenshot timed out",
     "check that the tab is responsive before capturing again; if capture keeps timing out, reload the tab or restart the browser"},
    {"screenshot_capture_failed", false, {C::CdpFailed}, "the browser could not capture the tab image",
     "both the visible-tab capture and the CDP compositor fallback failed inside the browser; this points at a browser-side rendering/readback issue — try reloading the tab, restarting the browser, or upgrading/downgrading Chrome"},
    {"navigation", false, {C::CdpFailed}, "screenshot page navigated",
     "inspect the current page before starting another screenshot"},
    {"fill_failed", false, {C::CdpFailed}, "fill encountered a browser or page-script error",
     "observe the page before retrying because the field may already have changed; retry only if the intended result is missing and the target is still available"},
    {"page_hidden", false, {C::CdpFailed}, "screenshot page became hidden",
     "keep the capture tab visible before starting another screenshot"},
    {"stale_frame", false, {C::CdpFailed}, "screenshot pixels did not update after scrolling",
     "keep the capture window visible; do not stitch repeated viewport images"},
    {"fill_focus_lost", false, {C::CdpFailed}, "the page moved focus away from the fill target",
     "observe the page for a dialog or rerender and resolve it before retrying; fill manages field focus and does not require bringing the browser to the foreground"},
    {"fill_target_changed", false, {C::CdpFailed}, "the fill target changed during the action",
     "observe the current page and field value; if the intended result is missing, use a fresh editable target before retrying"},
    {"fill_value_mismatch", false, {C::CdpFailed}, "the fill result could not be confirmed",
     "observe the field before retrying; the page may have formatted the value. Continue if the visible result satisfies the user's intent; otherwise correct the remaining difference. Do not blindly repeat fill or immediately request human help"},
    {"visual_pixel_budget_exceeded", false, {C::CdpFailed}, "visual screenshot exceeds the image size limit",
     "the screenshot could not be reduced within the pixel budget"},
    {"user_cancelled", false, {C::Cancelled}, "full-page screenshot cancelled by user input",
     "respect the interruption; do not automatically retry"},
    {"record_start_page_unreachable", false, {C::InvalidParams, C::Timeout, C::CdpFailed}, start_page_unreachable_summary,
     "that site may be unreachable from your network. Pass --url with a page you can open, e.g. `tolva record start --url https://<site>/`"},
    {"set_file_input_failed", false, {C::Timeout, C::CdpFailed}, "the browser could not attach the staged file to the input",
     "check that Ferrule has Chrome's 'Allow access to file URLs' permission; otherwise use `tolva request-help`"},
    {"file_input_probe_failed", false, {C::Timeout, C::CdpFailed}, "the browser upload transaction could not be established",
     "do not retry the same upload blindly; use `tolva request-help` when human help is available"},
    {"upload_mechanism_unsupported", false, {C::Unsupported}, "the browser does not support native file-drop upload",
     "do not retry the same drop; use a standard file-input target or `tolva request-help`"},
    {"file_drop_failed", false, {C::Timeout, C::CdpFailed}, "the browser could not complete the native file drop",
     "do not retry when effect_state is unknown; observe the page first, otherwise use `tolva request-help`"},
    {"file_drop_target_unavailable", false, {C::PermissionDenied, C::Timeout, C::CdpFailed}, "the file-drop target could not be safely resolved",
     "rerun observe and select the attachment-receiving editor or drop zone itself; do not guess another target — no file was delivered when effect_state is none"},
    {"download_path_mismatch", false, {C::CdpFailed}, "the browser did not use the requested download directory",
     "find the saved file in the browser's Downloads list; check for a competing rename, a browser-rejected filename, or a different save location before retrying"},
    {"download_capture_failed", false, {C::CdpFailed}, "the browser download could not be attributed or completed",
     "do not retry blindly; the target browser may not expose a reliable download intent signal"},
};

void write_all(std::FILE* f, std::string_view text) {
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), f);
}

}  // namespace

std::string CliError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Rpc> || std::is_same_v<T, Rendered>) return v.message;
            else if constexpr (std::is_same_v<T, RenderedExit>) return "command reported an unsuccessful status";
            else return v.error.chain();
        },
        value);
}

std::optional<std::string> CliError::cause() const {
    if (const auto* r = std::get_if<Rpc>(&value)) return r->source;
    if (const auto* l = std::get_if<Local>(&value)) return l->error.chain();
    return std::nullopt;
}

std::uint8_t exit_code_for(ErrorCode code) {
    switch (code) {
        case C::UnknownMethod:
        case C::VersionTooOld: return 5;
        case C::Timeout: return 4;
        case C::DialogPending: return 6;
        case C::CdpFailed: return 3;
        case C::ProtocolError:
        case C::Cancelled:
        case C::UserAborted: return 2;
        default: return 1;
    }
}

std::uint8_t CliError::exit_code() const {
    if (const auto* r = std::get_if<Rpc>(&value)) return exit_code_for(r->code);
    if (const auto* r = std::get_if<Rendered>(&value)) return exit_code_for(r->code);
    if (const auto* r = std::get_if<RenderedExit>(&value)) return r->exit_code;
    return 2;
}

LocalError with_context(LocalError error, std::string context) {
    error.causes.insert(error.causes.begin(), std::move(error.message));
    error.message = std::move(context);
    return error;
}

LocalError auto_start_disabled_error() { return ipc_client::local_error(std::string(daemon_start_failure_text)); }

bool is_daemon_start_failure(const LocalError& error) {
    if (error.message == daemon_start_failure_text) return true;
    return std::find(error.causes.begin(), error.causes.end(), daemon_start_failure_text) != error.causes.end();
}

bool is_daemon_reach_failure(const LocalError& error) {
    auto reach = [](std::string_view t) {
        return t == "ensure daemon is running" || t.starts_with("connect") || t == "IPC write timed out" ||
               t == "IPC read timed out";
    };
    return reach(error.message) || std::any_of(error.causes.begin(), error.causes.end(), reach);
}

HintInfo info_for_error(ErrorCode code, const nlohmann::json* data) {
    HintInfo info{};
    for (const auto& d : default_entries)
        if (d.code == code) info = {d.summary, d.hint};
    if (!data || !data->is_object()) return info;
    auto it = data->find("reason");
    if (it == data->end() || !it->is_string()) return info;
    const auto& reason = it->get_ref<const std::string&>();
    for (const auto& r : reason_entries) {
        if (r.reason != reason) continue;
        if (r.any_code || std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end())
            return {r.summary, r.hint};
    }
    return info;
}

std::string json_error_object(const CliError& error, std::uint8_t exit_code, std::optional<std::string_view> hint) {
    try {
        nlohmann::ordered_json o;
        if (const auto* r = std::get_if<CliError::Rpc>(&error.value)) o["code"] = protocol::wire_name(r->code);
        else if (const auto* d = std::get_if<CliError::Rendered>(&error.value)) o["code"] = protocol::wire_name(d->code);
        else o["code"] = nullptr;
        o["message"] = error.message();
        if (hint) o["hint"] = *hint;
        else o["hint"] = nullptr;
        o["exit_code"] = exit_code;
        if (const auto* r = std::get_if<CliError::Rpc>(&error.value); r && r->data)
            o["data"] = nlohmann::ordered_json::parse(r->data->dump());
        return o.dump(2);
    } catch (const std::exception&) {
        return R"({"message":"failed to encode error"})";
    }
}

std::uint8_t render_with_extras(const CliError& error, bool json, RenderExtras* extras, Streams streams) {
    std::uint8_t code = error.exit_code();
    if (std::holds_alternative<CliError::Rendered>(error.value) ||
        std::holds_alternative<CliError::RenderedExit>(error.value))
        return code;
    std::string summary;
    std::string hint;
    const auto* rpc = std::get_if<CliError::Rpc>(&error.value);
    if (rpc) {
        auto info = info_for_error(rpc->code, rpc->data ? &*rpc->data : nullptr);
        summary = info.summary;
        hint = info.hint;
        if (rpc->data && rpc->data->is_object()) {
            auto it = rpc->data->find("recovery");
            if (it != rpc->data->end() && it->is_string()) hint = it->get<std::string>();
        }
    } else {
        const auto& local = std::get<CliError::Local>(error.value);
        summary = error.message();
        if (is_daemon_start_failure(local.error))
            hint = "Restore the daemon in its owning environment with its original configuration. For a new "
                   "local daemon, run `tolva daemon start --foreground` in a task that outlives this command, "
                   "using the same TOLVA_HOME and OS user as the clients. Keep that task running; verify `tolva "
                   "status --json` with TOLVA_AUTO_START=0 in a separate invocation.";
        else if (is_daemon_reach_failure(local.error))
            hint = default_local_hint;
    }
    if (json) {
        write_all(streams.out, json_error_object(error, code, hint.empty() ? std::nullopt : std::optional<std::string_view>(hint)) + "\n");
        (void)std::fflush(streams.out);
        return code;
    }
    // Messages, hints and data can come from the daemon, an extension or a page: on a terminal
    // they must not carry control sequences.
    bool terminal = ::isatty(::fileno(streams.err)) == 1;
    auto shown = [terminal](std::string_view t) { return output::page_text(t, terminal); };
    std::string text = fmt::format("error: {}\n", shown(summary));
    if (rpc && rpc->code == ErrorCode::DialogPending && rpc->data) {
        try {
            text += shown(rpc->data->dump(2)) + "\n";
        } catch (const std::exception&) {
            text += "\n";
        }
    }
    write_all(streams.err, text);
    text.clear();
    if (extras) {
        (void)std::fflush(streams.err);
        if (auto r = extras->write_extras(streams.err); !r)
            write_all(streams.err, fmt::format("(failed to render extras: {})\n", r.error()));
    }
    if (!hint.empty()) text += fmt::format("hint: {}\n", shown(hint));
    if (rpc && !rpc->message.empty() && rpc->message != summary) text += fmt::format("details: {}\n", shown(rpc->message));
    write_all(streams.err, text);
    (void)std::fflush(streams.err);
    return code;
}

std::string parse_error_message(const args::ParseError& error) {
    if (error.kind == args::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand)
        return "a subcommand is required but one was not provided";
    std::string text = error.render();
    std::string_view t = text;
    if (t.starts_with("error: ")) t.remove_prefix(7);
    if (auto p = t.find("\n\n"); p != std::string_view::npos) t = t.substr(0, p);
    std::string out;
    while (!t.empty()) {
        auto nl = t.find('\n');
        std::string_view line = t.substr(0, nl);
        t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

namespace {

// Rebuilds an unknown --session/--tab-id error with the tip and the usage of the command it was
// typed under; nothing when any step does not hold.
std::optional<args::ParseError> rebuild_misplaced(const args::ParseError& error,
                                                  const std::vector<std::string>& arguments,
                                                  const args::Command& root) {
    if (error.kind != args::ErrorKind::UnknownArgument || !error.argument) return std::nullopt;
    const std::string& offending = *error.argument;
    if (offending != "--session" && offending != "--tab-id") return std::nullopt;
    if (arguments.empty()) return std::nullopt;
    if (error.suggestion) {
        std::string_view s = *error.suggestion;
        if (s.starts_with("--")) s.remove_prefix(2);
        bool root_option = s == "help" || s == "version" || (root.find_long(s) != nullptr);
        if (!root_option) return std::nullopt;
    }
    std::size_t position = 0;
    bool found = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view a = arguments[i];
        if (auto eq = a.find('='); eq != std::string_view::npos) a = a.substr(0, eq);
        if (a == offending) {
            position = i;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    std::vector<std::string> before(arguments.begin() + 1, arguments.begin() + static_cast<long>(position));
    std::vector<std::string> chain = args::partial_chain(root, before);
    std::string bin = root.name;
    {
        std::string file = std::filesystem::path(arguments.front()).filename().string();
        if (!file.empty() && common::text::valid_utf8(file)) bin = file;
    }
    args::ParseError e;
    e.kind = args::ErrorKind::UnknownArgument;
    e.message = fmt::format("unexpected argument '{}' found", offending);
    e.argument = offending;
    e.tips.push_back(std::string(misplaced_option_tip));
    e.usage = args::usage_text(root, chain, bin);
    if (e.usage.empty()) return std::nullopt;
    return e;
}

}  // namespace

std::uint8_t render_parse_error(args::ParseError error, const std::vector<std::string>& arguments,
                                const args::Command& root, Streams streams) {
    if (error.is_help_or_version()) {
        write_all(streams.out, error.output);
        (void)std::fflush(streams.out);
        return 0;
    }
    bool json = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--json") {
            json = true;
            break;
        }
        if (arguments[i] == "--") break;
    }
    bool rebuilt = false;
    if (auto r = rebuild_misplaced(error, arguments, root)) {
        error = std::move(*r);
        rebuilt = true;
    }
    if (!json) {
        write_all(streams.err, error.render());
        (void)std::fflush(streams.err);
        return 1;
    }
    std::string details = error.render();
    while (!details.empty() && std::isspace(static_cast<unsigned char>(details.back()))) details.pop_back();
    nlohmann::json data = nlohmann::json::object();
    CliError rpc(CliError::Rpc{ErrorCode::InvalidParams, parse_error_message(error), std::nullopt, std::nullopt});
    std::string body;
    try {
        nlohmann::ordered_json o;
        o["code"] = "invalid_params";
        o["message"] = rpc.message();
        o["hint"] = rebuilt ? std::string(misplaced_option_tip) : std::string(parse_error_hint);
        o["exit_code"] = 1;
        o["data"]["details"] = details;
        o["data"]["reason"] = "cli_parse_error";
        body = o.dump(2);
    } catch (const std::exception&) {
        body = R"({"message":"failed to encode error"})";
    }
    write_all(streams.out, body + "\n");
    (void)std::fflush(streams.out);
    return 1;
}

}  // namespace tolva::cli
