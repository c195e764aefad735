#include "tolva/cli/root.hpp"

#include <algorithm>

#include "tolva/cli/commands/daemon.hpp"
#include "tolva/cli/commands/declarations.hpp"
#include "tolva/cli/commands/logs.hpp"
#include "tolva/cli/values.hpp"

namespace tolva::cli {

using args::Arg;
using args::Command;

void declare_global_flags(Command& c) {
    c.arg(Arg::option("context", "context", "CONTEXT",
                      "Control context returned by cooperate sync. Required for shared-tab actions")
              .make_global());
    c.arg(Arg::option("depends_on", "depends-on", "DEPENDS_ON",
                      "Legacy strict-policy decision regions. Target policy uses --expect instead")
              .repeatable()
              .make_global());
    c.arg(Arg::option("observation", "observation", "OBSERVATION",
                      "Explicit observation ID for visual or untargeted actions; never inferred from cached state")
              .make_global());
    c.arg(Arg::option("expect", "expect", "EXPECT",
                      "JSON array of target facts to check before input: "
                      "[{\"target\":\"@e1\",\"field\":\"text\",\"equals\":\"Save\"}]")
              .convert(converter_of(parse_expect_value))
              .make_global());
    c.arg(Arg::flag("json", "json", "Emit machine-readable JSON output (when meaningful)").make_global());
    c.arg(Arg::flag("quiet", "quiet", "Suppress informational output").make_global());
    c.arg(Arg::count("verbose", "verbose", 'v', "Increase log verbosity (`-v` debug, `-vv` trace)").make_global());
    c.about = "Global flags shared by every subcommand";
}

GlobalFlags read_global_flags(const args::Matches& m) {
    GlobalFlags g;
    g.context = m.get<std::string>("context");
    g.depends_on = m.get_all<std::string>("depends_on");
    g.observation = m.get<std::string>("observation");
    g.expect = m.get<nlohmann::json>("expect");
    g.json = m.flag("json");
    g.quiet = m.flag("quiet");
    g.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(m.occurrences("verbose"), 255));
    return g;
}

const std::vector<SubcommandSpec>& subcommand_table() {
    using namespace commands;
    static const std::vector<SubcommandSpec> table = {
        {"quillary-tool", "Owned-session tools for the Quillary desktop integration", declare_quillary_tool, true},
        {"dialog", "Decide native JavaScript dialogs (alert, confirm, prompt, beforeunload)", declare_dialog},
        {"operation", "Retrieve or cancel the original operation suspended by a native dialog", declare_operation},
        {"cooperate", "Cooperate with a person on the same browser tab", declare_cooperate},
        {"step", "Execute one action, await a known condition, and return synchronized state", declare_step},
        {"view", "Read a saved observation locally, without refreshing refs or contacting the browser", declare_view},
        {"daemon", "Manage the local `tolva` daemon process", nullptr},
        {"status", "Show daemon status", nullptr},
        {"doctor", "Run diagnostics + repair hints", nullptr},
        {"install-skill", "Install the ferrule agent skill into local agent harnesses", declare_install_skill},
        {"update", "Check for and install tolva CLI updates", declare_update},
        {"logs", "Print (and optionally follow) the daemon log file", logs::declare_logs},
        {"session", "Session lifecycle", declare_session},
        {"browsers", "List connected browsers", nullptr},
        {"tab", "Tab management commands", declare_tab},
        {"window", "Agent Window management commands", declare_window},
        {"emulate", "Emulate a mobile device environment (viewport, UA, touch) on a tab", declare_emulate},
        {"screenshot", "Capture a PNG of the viewport, full page, DOM element or Canvas region", declare_screenshot},
        {"snapshot", "Produce an indented aria-snapshot with @eN refs", declare_snapshot},
        {"observe", "Produce a semantic VOM observation with perception probes", declare_observe},
        {"console", "Read buffered console/log/exception messages", declare_console},
        {"network", "Read buffered network responses / failures", declare_network},
        {"debug", "Opt-in website debugging: requests, page context, and recording export", declare_debug},
        {"get-html", "Dump raw HTML for a tab or a snapshot ref", declare_get_html},
        {"extract", "Extract loaded tables/lists with column definitions and source metadata", declare_extract},
        {"navigate", "Navigate the Agent Window's tab to a URL", declare_navigate},
        {"navigate-back", "Step back in history one entry", declare_navigate_history},
        {"navigate-forward", "Step forward in history one entry", declare_navigate_history},
        {"reload", "Reload the current tab", declare_reload},
        {"click", "Click a snapshot ref or CSS selector", declare_click},
        {"hover", "Hover a snapshot ref or CSS selector", declare_hover},
        {"wheel", "Dispatch a native mouse-wheel event at the viewport centre or an element", declare_wheel},
        {"drag", "Drag an element to another element or by a relative offset", declare_drag},
        {"scroll-to", "Scroll a snapshot ref or CSS selector into the visible viewport", declare_scroll_to},
        {"focus", "Focus a snapshot ref or CSS selector", declare_focus},
        {"blur", "Remove focus from a snapshot ref or CSS selector", declare_focus},
        {"fill", "Fill a text input, textarea, or contenteditable editor root", declare_fill},
        {"press", "Dispatch a keyboard key combo", declare_press},
        {"select", "Set `<select>` option values by `value` attribute", declare_select},
        {"upload", "Upload files through a page file input or explicit drop target", declare_upload},
        {"download", "Capture one browser download and write it to a local path", declare_download},
        {"evaluate", "Evaluate a JavaScript expression inside the Agent Window", declare_evaluate},
        {"wait-for-navigation", "Wait for a page-lifecycle event", declare_wait_for_navigation},
        {"wait-for-element", "Wait until an element becomes visible / hidden / attached / detached",
         declare_wait_for_element},
        {"wait-ms", "Sleep for a duration on the daemon side", declare_wait_ms},
        {"request-help", "Ask the human to complete an in-page step (captcha / login / confirm)", declare_request_help},
        {"record", "Record user actions into a semantic `trace.json` textbook for LLMs", declare_record},
        {"video", "Record a task tab to MP4 and save it to an explicit destination", declare_video},
    };
    return table;
}

namespace {

Command build_root(const std::vector<std::string>* words) {
    Command root("tolva");
    declare_global_flags(root);
    auto named = [words](std::string_view name) {
        return !words || std::find(words->begin(), words->end(), name) != words->end();
    };
    root.subcommands.reserve(subcommand_table().size());
    for (const auto& spec : subcommand_table()) {
        Command sub(std::string(spec.name));
        if (named(spec.name)) {
            if (spec.name == "daemon") sub = daemon::daemon_command();
            if (spec.declare) spec.declare(sub);
        }
        // The table's description replaces whatever the options record set.
        sub.about = std::string(spec.about);
        sub.hidden = spec.hidden;
        root.subcommand(std::move(sub));
    }
    root.subcommand_required = true;
    root.help_when_empty = true;
    root.about = "ferrule \xE2\x80\x94 drive your browser from AI agents";
    root.version = std::string(protocol::TOLVA_VERSION);
    return root;
}

}  // namespace

Command root_command() { return build_root(nullptr); }

Command root_command(const std::vector<std::string>& words) { return build_root(&words); }

}  // namespace tolva::cli
