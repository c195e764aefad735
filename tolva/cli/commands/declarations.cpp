/*
 * Describes the commands' arguments to the parser: names, value names, help, defaults, ranges and
 * the ties between options. Each declare function fills the Command it is given, and commands with
 * sub-commands go through wrapper, which builds one Command per table entry. Nothing here reads a
 * value or talks to the daemon. The first argument of each Arg is the id under which it is looked
 * up after parsing, as read_args does for debug, and ties between options use the same ids. They
 * are plain strings, so the compiler does not notice a misspelt one.
 */
#include "tolva/cli/commands/declarations.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cli/values.hpp"

namespace tolva::cli::commands {

using args::Arg;
using args::Command;

namespace {

// One row of a sub-command table. The declare member is a plain function pointer, so it takes a
// named helper such as video_selector or a lambda without captures; a lambda that captures will
// not compile here.
struct Nested {
    const char* name;
    const char* about;
    void (*declare)(Command&);
};

// Marks the parent as needing a sub-command and adds the children in the order of the table. Each
// child is completely declared before it is moved into the parent, because sub is not usable for
// that afterwards.
void wrapper(Command& c, std::initializer_list<Nested> subs) {
    c.subcommand_required = true;
    c.help_when_empty = true;
    for (const auto& s : subs) {
        Command sub(s.name, s.about);
        // A row may carry a null pointer when the sub-command takes no arguments of its own, as
        // `session list` does.
        if (s.declare) s.declare(sub);
        c.subcommand(std::move(sub));
    }
}

constexpr const char* target_help = "Snapshot ref (`@e3`, `e3`) or CSS selector. Optional when `--ref`/`--selector` is used";

// Spans the whole signed 64-bit range, so the converter only asks for an integer that fits and
// negative ids are let through. `evaluate` is the exception and declares an unsigned tab id of its
// own.
args::Converter tab_id() {
    return args::i64_in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// Sets no range: fractions and large magnitudes are accepted as long as read_decimal_float can
// read them. It has the shape of a converter and is passed to convert directly, without
// converter_of.
args::Converted any_float(std::string_view t) {
    auto v = read_decimal_float(t);
    if (!v) return std::unexpected(std::string("invalid float literal"));
    return std::any(*v);
}

// The element locator: positional target, --ref, --selector, then --session and --tab-id.
void locator(Command& c, const char* ref_help = "", const char* selector_help = "") {
    // None of the three ways to name an element is marked as required, because any one of them
    // will do and the parser cannot tell which the user will choose. Session, by contrast, is
    // needed in each case.
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    c.arg(Arg::option("ref", "ref", "REF", ref_help));
    c.arg(Arg::option("selector", "selector", "SELECTOR", selector_help));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
}

// The fallback is written the way a user would type it, such as "30s" or "2m". This helper always
// sets a default; options whose absence must remain visible are declared by hand instead, as `tab
// borrow` and `screenshot` do.
void timeout(Command& c, const char* fallback = "30s", const char* help = "") {
    c.arg(Arg::option("timeout", "timeout", "TIMEOUT", help).default_text(fallback).convert(timeout_converter()));
}

constexpr const char* modifiers_help = "Comma-separated modifiers (`alt,ctrl,shift,meta`)";

// Held as 64 bits because it is used as a bound for u64_in, while the value itself is the largest
// that a 32-bit field can take.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr const char* active_session_help = "Session id (must be active)";
constexpr const char* default_tab_help = "Target tab. Defaults to the Agent Window's active tab";
// The recorder opens this page when `record start` names no URL; the unreachable-page hint quotes it.
constexpr std::string_view record_start_page = "https://example.com/";

// Zero is allowed here. Options that must be at least one spell out their own range, for example
// `console --limit`.
args::Converter u32_any() { return args::u64_in(0, u32_max); }

// One list for the commands that wait on a page phase. declare_navigate repeats the same four
// words inline, so a new phase has to be added there as well.
std::vector<std::string> wait_until_values() { return {"load", "domcontentloaded", "networkidle", "commit"}; }

// For commands where the session is compulsory. `debug` and `navigate` declare the option
// themselves, because there it may be left out.
void session(Command& c, const char* help = "") { c.arg(Arg::option("session", "session", "SESSION", help).make_required()); }

void tab_id_option(Command& c, const char* help = "") {
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID", help).convert(tab_id()));
}

// A tab id as the command's first word; a negative one only after "--".
void tab_id_positional(Command& c, const char* help) {
    c.arg(Arg::positional_arg("tab_id", "TAB_ID", help).make_required().convert(tab_id()));
}

}  // namespace

// The tool name is checked against a closed list, so a new tool has to be added here before it can
// be called. The content of --params is not checked at this level; without the option it is the
// empty object "{}".
void declare_quillary_tool(Command& c) {
    c.arg(Arg::positional_arg("name", "NAME")
              .make_required()
              .values({"screenshot", "screenshot_full_page", "screenshot_read", "screenshot_release", "record_start",
                       "record_stop", "record_await", "video_start", "video_capabilities", "video_list", "video_status",
                       "video_stop", "video_read", "video_save", "video_discard"}));
    session(c);
    c.arg(Arg::option("params", "params", "PARAMS", "Bounded JSON object without session_id. The caller supplies typed tool fields")
              .default_text("{}"));
}
void declare_dialog(Command& c) {
    // Status covers a session and optionally one tab, so it takes no dialog id. Accept and dismiss
    // act on one particular dialog and require its id as the first word.
    wrapper(c, {{"status", "Read pending native JS dialogs without querying the blocked renderer",
                 [](Command& s) {
                     session(s);
                     tab_id_option(s);
                 }},
                {"accept", "Confirm a dialog; --text supplies prompt input, including an empty string",
                 [](Command& s) {
                     s.arg(Arg::positional_arg("dialog_id", "DIALOG_ID").make_required());
                     session(s);
                     // There is no default text, so leaving out --text stays distinct from `--text
                     // ""`, which answers a prompt with an empty string.
                     s.arg(Arg::option("text", "text", "TEXT"));
                 }},
                {"dismiss", "Cancel a dialog (beforeunload stays on the page)", [](Command& s) {
                     s.arg(Arg::positional_arg("dialog_id", "DIALOG_ID").make_required());
                     session(s);
                 }}});
}
void declare_operation(Command& c) {
    // Await and cancel both name an existing operation by id. Only await has options for time and
    // output, since it is the one that delivers a result.
    wrapper(c, {{"await", "Retrieve the ORIGINAL result; never repeats its browser action",
                 [](Command& s) {
                     s.arg(Arg::positional_arg("operation_id", "OPERATION_ID").make_required());
                     session(s);
                     // The default of 10000 ms lies inside the accepted 0..60000, and 0 is
                     // allowed, for asking without a wait.
                     s.arg(Arg::option("wait_ms", "wait-ms", "WAIT_MS").default_text("10000").convert(args::u64_in(0, 60000)));
                     s.arg(Arg::option("out", "out", "OUT", "Save a completed download's retained bytes without repeating its browser action")
                               .path());
                     // Overwriting means nothing without a file to write, so the flag is tied to
                     // --out and refused alone.
                     s.arg(Arg::flag("overwrite", "overwrite").requires_arg("out"));
                 }},
                {"cancel", "Cancel an outstanding operation and reject its pending modal", [](Command& s) {
                     s.arg(Arg::positional_arg("operation_id", "OPERATION_ID").make_required());
                     session(s);
                 }}});
}
void declare_cooperate(Command& c) {
    // Four actions share one flat set of options instead of being sub-commands. Help texts such as
    // "sync only" say which action an option belongs to; the declarations do not tie the options
    // to an action.
    c.arg(Arg::positional_arg("action", "ACTION",
                              "Synchronize default shared control, inspect ownership, or wait for hand-back. Enable remains an "
                              "optional alias for synchronization and task-tab binding")
              .make_required()
              .values({"enable", "status", "sync", "wait"}));
    session(c);
    // No default is set, unlike the same option of `step`, so a reader can tell that no policy was
    // asked for.
    c.arg(Arg::option("policy", "policy", "POLICY",
                      "Session control policy (sync/enable only). Auto preserves an existing choice or starts target control")
              .values({"auto", "strict", "target"}));
    tab_id_option(c);
    // The upper bound of 25000 ms is enforced by the converter: `--timeout-ms 30000` is refused
    // while parsing and not shortened to the limit.
    c.arg(Arg::option("timeout_ms", "timeout-ms", "TIMEOUT_MS", "Bounded wait, up to 25 seconds. Waiting never holds the action queue")
              .convert(args::u64_in(0, 25000)));
    c.arg(Arg::option("max_tokens", "max-tokens", "MAX_TOKENS").convert(u32_any()));
    // May be given several times, each use adding one text to match. The short help is for the
    // list of options, and the long text repeats it and adds what may and may not be folded.
    c.arg(Arg::option("match_text", "match-text", "MATCH_TEXT",
                      "Fold only plain numbered fallback buttons outside literal-match windows (repeatable, sync only)")
              .long_help_text("Fold only plain numbered fallback buttons outside literal-match windows (repeatable, sync only)\n\n"
                              "Only stateless `button \"item N\"` lines may be omitted. Keeps business text, named/stateful "
                              "controls and complete forms/dialogs. Use `tolva view <saved.json> --find <text>` for text "
                              "search. Changes CLI presentation only; refs and guards are unchanged.")
              .repeatable()
              .convert(converter_of(parse_match_text)));
    // Tied to --match-text because the lines are counted around a match. It has no default here,
    // so it is present only when the user typed it. At 0 no neighbouring lines are asked for.
    c.arg(Arg::option("context_lines", "context-lines", "CONTEXT_LINES",
                      "Keep numbered fallback buttons within this many lines before/after each match")
              .requires_arg("match_text")
              .convert(args::u64_in(0, 200)));
    c.arg(Arg::option("save_full", "save-full", "SAVE_FULL",
                      "Save the unfiltered reply to a new local JSON file before presenting it (sync only)")
              .path());
    c.arg(Arg::option("baseline", "baseline", "BASELINE",
                      "Saved unfiltered predecessor; reuse its VOM only for an exact unchanged reply")
              .path());
    // A plain switch; the limit of three attempts appears in the help alone and is not an option
    // that can be set.
    c.arg(Arg::flag("settle", "settle",
                    "Recover transient read-only sync refusals with wait then sync, at most 3 attempts. Never repeats a "
                    "browser action. A human hold returns without a context"));
}
void declare_step(Command& c) {
    session(c, "");
    // The default "auto" makes the policy present on each call, in contrast to `cooperate`, where
    // leaving it out is visible.
    c.arg(Arg::option("policy", "policy", "POLICY",
                      "Post-action sync policy. Auto preserves an existing choice or starts target control. Use cooperate "
                      "sync first when choosing a policy before the action")
              .values({"auto", "strict", "target"})
              .default_text("auto"));
    tab_id_option(c);
    // Exactly one action per call, chosen from a closed list. The names are spelt with hyphens, as
    // in scroll-to, and an action outside the list is refused during parsing.
    c.arg(Arg::option("action", "action", "ACTION", "Exactly one ordinary browser action; never retried")
              .make_required()
              .values({"click", "press", "fill", "hover", "select", "drag", "scroll-to", "wheel", "navigate"}));
    // Required even when there is little to say, unlike the --params of declare_quillary_tool,
    // which falls back to an empty object.
    c.arg(Arg::option("params", "params", "PARAMS",
                      "JSON object using the action's protocol fields (ref/selector/value/key/etc.). Session, tab, context "
                      "and dependencies come from CLI flags, not this object")
              .make_required());
    c.arg(Arg::option("until_visible", "until-visible", "UNTIL_VISIBLE",
                      "Known main-document CSS selector that should become visible after the action. Use a positive "
                      "readiness signal; visibility alone does not prove business success"));
    // The lower bound is 1, so a zero budget is refused. This is a separate option from the
    // action's own timeout, which means the two limits can be set independently of each other.
    c.arg(Arg::option("wait_timeout_ms", "wait-timeout-ms", "WAIT_TIMEOUT_MS",
                      "Readiness budget in milliseconds, independent of the action timeout")
              .default_text("5000")
              .convert(args::u64_in(1, 25000)));
    c.arg(Arg::option("save_full", "save-full", "SAVE_FULL", "Save the unfiltered combined result, atomically, without overwriting")
              .path());
    c.arg(Arg::option("baseline", "baseline", "BASELINE", "Exact saved predecessor for an unchanged post-action sync").path());
    c.arg(Arg::option("match_text", "match-text", "MATCH_TEXT",
                      "Fold only plain numbered fallback buttons outside literal-match windows (repeatable)")
              .long_help_text("Fold only plain numbered fallback buttons outside literal-match windows (repeatable).\n\n"
                              "Only stateless `button \"item N\"` lines may be omitted. Keeps business text, named/stateful "
                              "controls and complete forms/dialogs. Use `tolva view <saved.json> --find <text>` for text "
                              "search. A requested full reply is saved before folding.")
              .repeatable()
              .convert(converter_of(parse_match_text)));
    // Here the count has a default of 12 and is not tied to --match-text, so it is present on each
    // call. In `cooperate` the same option has no default and requires a match text.
    c.arg(Arg::option("context_lines", "context-lines", "CONTEXT_LINES",
                      "Keep numbered fallback buttons within this many lines before/after each match")
              .default_text("12")
              .convert(args::u64_in(0, 200)));
}
void declare_view(Command& c) {
    // The file is the only required argument. The command shows a saved reply, so it takes neither
    // a session nor a tab.
    c.arg(Arg::positional_arg("file", "FILE", "A saved cooperate sync or step JSON reply. This is historical evidence")
              .make_required()
              .path());
    c.arg(Arg::option("start_line", "start-line", "START_LINE", "First VOM line to display (1-based)")
              .default_text("1")
              .convert(args::u64_in(1, u32_max)));
    // The ceiling of 2000 keeps one call from printing a huge reply; a longer stretch is read by
    // moving the start line.
    c.arg(Arg::option("line_count", "line-count", "LINE_COUNT", "Maximum lines displayed; omission is always explicit")
              .default_text("120")
              .convert(args::u64_in(1, 2000)));
    c.arg(Arg::option("find", "find", "FIND", "Find a literal, case-sensitive string; report every matching line number"));
}
void declare_install_skill(Command& c) {
    // The short form is a capital H. The option may be repeated, once for each harness, and the
    // ids are not checked against a list here.
    c.arg(Arg::option("harness", "harness", "HARNESS", "Harness id to install into (repeatable). Run with `--list` to see ids")
              .short_('H')
              .repeatable());
    // No conflict is declared between --all, --list and named harnesses, so the parser accepts
    // them together and the order of precedence is settled by whoever reads the flags.
    c.arg(Arg::flag("all", "all", "Install into every harness detected on this machine"));
    c.arg(Arg::flag("list", "list", "Show harness paths and detection status without installing"));
    c.arg(Arg::flag("yes", "yes", "Non-interactive mode (required for scripts when not specifying harnesses explicitly)").short_('y'));
    c.arg(Arg::option("source", "source", "PATH", "Path to a skill directory (with SKILL.md and resources), or a single SKILL.md")
              .path());
    c.arg(Arg::flag("force", "force", "Overwrite an existing `ferrule` skill installation"));
}
void declare_update(Command& c) {
    // The three flags are independent as far as parsing goes: --check may stand beside --yes
    // without an error.
    c.arg(Arg::flag("check", "check", "Only check whether a newer version is available; do not install it"));
    c.arg(Arg::flag("yes", "yes", "Skip interactive confirmation prompts").short_('y'));
    // Present means the daemon is left alone after the swap.
    c.arg(Arg::flag("no_restart_daemon", "no-restart-daemon", "Do not restart the daemon after replacing the CLI binary"));
}
void declare_session(Command& c) {
    // Start, stop and request carry their own options, while list has none and passes a null
    // declare pointer to wrapper.
    wrapper(c, {{"start", "Start a browser session with automatic human collaboration",
                 [](Command& s) {
                     s.arg(Arg::flag("unattended", "unattended",
                                     "Deprecated compatibility flag. Automation settings in the extension take precedence"));
                     s.arg(Arg::option("request_id", "request-id", "REQUEST_ID",
                                       "Recoverable request token: <expiry-unix-ms>:<UUID>. Valid for at most ten minutes"));
                     // Resuming needs to know which request and which browser it concerns, hence
                     // the two requirements. The options it conflicts with all describe a new
                     // window, its size, focus or incognito state, and no window is opened when
                     // resuming. --name is not among them and stays allowed.
                     s.arg(Arg::option("resume_session", "resume-session", "RESUME_SESSION",
                                       "Restore an existing extension session without opening a new window")
                               .requires_arg("request_id")
                               .requires_arg("browser")
                               .conflicts_with("width")
                               .conflicts_with("height")
                               .conflicts_with("focus")
                               .conflicts_with("no_focus")
                               .conflicts_with("incognito"));
                     s.arg(Arg::option("name", "name", "NAME", "Optional task name displayed in local operation history"));
                     s.arg(Arg::option("browser", "browser", "BROWSER",
                                       "Target browser instance ID or unique label. Always set this when a specific browser "
                                       "profile is required"));
                     s.arg(Arg::flag("incognito", "incognito",
                                     "Open an incognito Agent Window (requires the extension's Allow in incognito setting)"));
                     // Each dimension is converted on its own. That width and height work only as
                     // a pair is told to the user in the help but not declared as a requirement,
                     // so one of them alone gets through parsing.
                     s.arg(Arg::option("width", "width", "WIDTH",
                                       "Agent Window outer width in CSS pixels (100..=7680). Both `--width` and `--height` "
                                       "must be given to take effect")
                               .convert(converter_of(parse_window_dimension)));
                     s.arg(Arg::option("height", "height", "HEIGHT",
                                       "Agent Window outer height in CSS pixels (100..=7680). Both `--width` and `--height` "
                                       "must be given to take effect")
                               .convert(converter_of(parse_window_dimension)));
                     // States the default explicitly, which lets a script spell out its choice.
                     // The conflict with --focus is declared once, on this side.
                     s.arg(Arg::flag("no_focus", "no-focus", "Keep the Agent Window in the background (the default)")
                               .conflicts_with("focus"));
                     s.arg(Arg::flag("focus", "focus", "Bring the new Agent Window to the foreground"));
                 }},
                {"stop", "Stop a single session, or all sessions with `--all`",
                 [](Command& s) {
                     // Optional, because `--all` replaces it. The parser does not insist on one of
                     // the two.
                     s.arg(Arg::positional_arg("session_id", "SESSION_ID", "Session id to stop (omit when `--all` is set)"));
                     // Names where a single stopped session lives, so it needs the session id and
                     // makes no sense with --all.
                     s.arg(Arg::option("browser", "browser", "BROWSER",
                                       "Stop an owned checkpoint on this browser even after the daemon restarted")
                               .requires_arg("session_id")
                               .conflicts_with("all"));
                     s.arg(Arg::flag("all", "all", "Stop every active session"));
                 }},
                {"list", "List active sessions", nullptr},
                {"request", "Inspect, claim, or cancel a recoverable start request", [](Command& s) {
                     s.arg(Arg::positional_arg("request_id", "REQUEST_ID").make_required());
                     // Three flags that exclude each other, with each pair named once: cancel
                     // lists claim and prepare, prepare lists claim, and claim therefore lists
                     // nothing. With none of them the request is just inspected.
                     s.arg(Arg::flag("cancel", "cancel").conflicts_with("claim").conflicts_with("prepare"));
                     s.arg(Arg::flag("prepare", "prepare").conflicts_with("claim"));
                     s.arg(Arg::flag("claim", "claim"));
                 }}});
}
void declare_tab(Command& c) {
    // List and create state in their help that the session must be active; the sub-commands that
    // act on one existing tab take its id as their first word, followed by the session.
    wrapper(c, {{"list", "List tabs visible to the session, filtered by scope",
                 [](Command& s) {
                     session(s, active_session_help);
                     // The help texts are matched to the values by position, so user, agent and
                     // all must stay in the same order in both lists. A new scope needs an entry
                     // in each.
                     s.arg(Arg::option("scope", "scope", "SCOPE", "View scope (defaults to `all`)")
                               .values({"user", "agent", "all"})
                               .value_helps({"Tabs owned by the user (any window that is not an Agent Window)",
                                             "Tabs in this session's Agent Window only",
                                             "Union of `user` + this session's `agent` tabs"})
                               .default_text("all"));
                 }},
                {"create", "Open a new tab inside the session's Agent Window",
                 [](Command& s) {
                     session(s, active_session_help);
                     // The extension opens its new-tab page when no URL is sent.
                     s.arg(Arg::option("url", "url", "URL", "Destination URL (default `chrome://newtab`)"));
                     // The flag is phrased negatively because the new tab takes focus by default;
                     // its absence means active.
                     s.arg(Arg::flag("no_active", "no-active", "Open as a *background* tab (default focuses the new tab)"));
                     // Checked against the signed 32-bit range although it is parsed as 64 bits,
                     // so a value such as 3000000000 is refused here and not cut down later.
                     s.arg(Arg::option("index", "index", "INDEX", "Insertion index within the Agent Window's tab strip")
                               .convert(args::i64_in(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max())));
                 }},
                {"close", "Close a tab in the session's Agent Window",
                 [](Command& s) {
                     tab_id_positional(s, "Tab id to close (must be in the session's Agent Window)");
                     session(s);
                 }},
                {"select", "Activate (focus) a tab in the session's Agent Window",
                 [](Command& s) {
                     tab_id_positional(s, "Tab id to activate");
                     session(s);
                 }},
                {"borrow", "Borrow a user tab into the session's Agent Window",
                 [](Command& s) {
                     tab_id_positional(s, "User-window tab id to borrow into the session's Agent Window");
                     session(s);
                     // Still accepted so that older scripts do not fail while parsing. According
                     // to its help it no longer decides whether the user is asked.
                     s.arg(Arg::flag("no_confirm", "no-confirm",
                                     "Deprecated compatibility flag. The extension decides whether confirmation is required"));
                     // Declared by hand and not through timeout(), which would fill in a default.
                     // The 60 seconds exist only in the help, so leaving the option out remains
                     // visible to the reader of the arguments.
                     s.arg(Arg::option("timeout", "timeout", "TIMEOUT", "Maximum time to wait for user confirmation (default 60s)")
                               .convert(timeout_converter()));
                 }},
                {"return", "Return a previously borrowed tab to its origin window", [](Command& s) {
                     tab_id_positional(s, "Borrowed tab id to return to its origin window");
                     session(s);
                 }}});
}
void declare_window(Command& c) {
    // Has a single sub-command but is still a wrapper, so the word resize has to be typed. Both
    // dimensions are required, in contrast to `session start`, where the size is optional.
    wrapper(c, {{"resize", "Resize the session's Agent Window", [](Command& s) {
                     session(s, active_session_help);
                     s.arg(Arg::option("width", "width", "WIDTH", "New Agent Window outer width in CSS pixels (100..=7680)")
                               .make_required()
                               .convert(converter_of(parse_window_dimension)));
                     s.arg(Arg::option("height", "height", "HEIGHT", "New Agent Window outer height in CSS pixels (100..=7680)")
                               .make_required()
                               .convert(converter_of(parse_window_dimension)));
                 }}});
}
void declare_emulate(Command& c) {
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    // The presets are listed in the help, not in a values() list, so an unknown device name passes
    // the parser. A preset added elsewhere needs this text updated.
    c.arg(Arg::option("device", "device", "DEVICE",
                      "Built-in device preset (iphone-14, iphone-14-pro-max, iphone-se, pixel-7, galaxy-s23, ipad-mini, "
                      "galaxy-tab-s8). Manual flags override individual preset fields"));
    // Uses the viewport converter and not the one for window sizes, since the two quantities have
    // separate rules. The need for the other dimension depends on whether --device is given, and
    // is therefore described in the help instead of being declared.
    c.arg(Arg::option("width", "width", "WIDTH", "Viewport width in CSS pixels (requires --height unless --device supplies it)")
              .convert(converter_of(parse_viewport_dimension)));
    c.arg(Arg::option("height", "height", "HEIGHT", "Viewport height in CSS pixels (requires --width unless --device supplies it)")
              .convert(converter_of(parse_viewport_dimension)));
    c.arg(Arg::option("dpr", "dpr", "DPR", "Device pixel ratio (requires --width/--height without --device)")
              .convert(converter_of(parse_device_pixel_ratio)));
    c.arg(Arg::flag("mobile", "mobile", "Emulate a mobile viewport (requires --width/--height without --device)"));
    // Gives the setting three states: --mobile turns it on, --no-mobile turns it off against a
    // preset, and neither leaves it to the preset. A single flag could not express the second.
    c.arg(Arg::flag("no_mobile", "no-mobile", "Turn a preset's mobile viewport flag back off").conflicts_with("mobile"));
    c.arg(Arg::option("ua", "ua", "UA", "User-Agent override string"));
    c.arg(Arg::option("accept_language", "accept-language", "ACCEPT_LANGUAGE",
                      "Accept-Language header override (requires --ua or --device)"));
    c.arg(Arg::flag("touch", "touch", "Enable touch emulation (combines with --device or manual flags)"));
    // The same three-state pattern as for mobile. The conflict keeps both answers from being given
    // at once.
    c.arg(Arg::flag("no_touch", "no-touch", "Turn a preset's touch emulation back off").conflicts_with("touch"));
    // That this implies --touch is stated to the user but not linked here: the parser does not set
    // the touch flag when it sees the option.
    c.arg(Arg::option("max_touch_points", "max-touch-points", "MAX_TOUCH_POINTS",
                      "Touch points reported while touch emulation is enabled (implies --touch)")
              .convert(converter_of(parse_max_touch_points)));
    // The exclusion from the other options is not built from conflicts_with here, so an option
    // added to this command is not covered by any rule in this function.
    c.arg(Arg::flag("off", "off",
                    "Clear all emulation overrides and restore the tab's real environment. Mutually exclusive with every "
                    "other option"));
}
void declare_screenshot(Command& c) {
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    c.arg(Arg::option("ref", "ref", "REF",
                      "Optional `@eN` ref from the latest `tolva observe` or `tolva snapshot`. Crops the capture to the "
                      "referenced DOM element or Canvas region"));
    // A crop to one element and a stitched picture of the whole page are different captures, so
    // the two cannot be combined.
    c.arg(Arg::flag("full_page", "full-page", "Scroll an ordinary web page from top to bottom and stitch a full-page PNG")
              .conflicts_with("ref"));
    // Tied to --full-page and without a default, so the range is present only when the user chose
    // one.
    c.arg(Arg::option("scope", "scope", "SCOPE", "Full-page range: follow appended content, or capture the initial document height")
              .values({"follow", "current"})
              .requires_arg("full_page"));
    // The timeout belongs to full-page capture alone, which is why it requires that flag and does
    // not use the timeout() helper: the 2m stands in the help and is not filled in for an ordinary
    // screenshot.
    c.arg(Arg::option("timeout", "timeout", "TIMEOUT", "Full-page capture/encoding timeout (e.g. 30s, 5m). Defaults to 2m")
              .convert(timeout_converter())
              .requires_arg("full_page"));
    c.arg(Arg::option("out", "out", "OUT", "Output PNG path. Defaults to `$TMPDIR/tolva-screenshot-<unix-ms>.png`").path());
}
void declare_snapshot(Command& c) {
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    // Both caps are optional and accept any unsigned 32-bit number, including 0. With neither
    // given, no limit is set at this level.
    c.arg(Arg::option("max_depth", "max-depth", "MAX_DEPTH", "Cap on aria-tree depth before truncating").convert(u32_any()));
    c.arg(Arg::option("max_tokens", "max-tokens", "MAX_TOKENS", "Soft cap on rendered tokens (estimated; CJK-aware)")
              .convert(u32_any()));
}
void declare_observe(Command& c) {
    // Continues an earlier observation, so the options that shaped it, namely depth, hover probing
    // and surface diagnostics, may not be given again. --max-tokens is left out of the conflicts
    // and can be chosen anew for each continuation. The ids refer to arguments declared further
    // down, which works because they are only names at this point.
    c.arg(Arg::option("cursor", "cursor", "CURSOR", "Continue the same observation. Use current refs before continuing")
              .conflicts_with("max_depth")
              .conflicts_with("probe_hover")
              .conflicts_with("debug_surfaces"));
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    c.arg(Arg::option("max_depth", "max-depth", "MAX_DEPTH", "Cap on VOM tree depth before truncating").convert(u32_any()));
    c.arg(Arg::option("max_tokens", "max-tokens", "MAX_TOKENS", "Soft cap on rendered tokens (estimated; CJK-aware)")
              .convert(u32_any()));
    c.arg(Arg::flag("debug_surfaces", "debug-surfaces", "Include conditional surface probe diagnostics in JSON output"));
    // Off by default because, unlike the other options here, it acts on the page: hovering can
    // change what is shown, and it takes time.
    c.arg(Arg::flag("probe_hover", "probe-hover",
                    "Actively hover page controls to reveal hover-only menus and tooltips. Costs seconds of wall clock "
                    "and touches the live page, so it is off unless a static observation looks like it is missing hover "
                    "content"));
}
namespace {
// The buffered-entry readers share their options; only the text limit's help differs.
void buffered_entries(Command& c, const char* max_text_help) {
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    // The cursor is exclusive: `--since 42` asks for entries from 43 on, so the last sequence
    // number seen can be passed back as it is.
    c.arg(Arg::option("since", "since", "SINCE", "Return entries with sequence greater than this cursor")
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
    // Only zero and values beyond 32 bits are refused here. The cap of 200 belongs to the
    // extension, so `--limit 500` is valid on the command line.
    c.arg(Arg::option("limit", "limit", "LIMIT", "Maximum number of entries to return. Defaults to 50; extension caps at 200")
              .convert(args::u64_in(1, u32_max)));
    c.arg(Arg::option("max_text_chars", "max-text-chars", "MAX_TEXT_CHARS", max_text_help).convert(args::u64_in(1, u32_max)));
}
}  // namespace
void declare_console(Command& c) {
    // The only difference from `network` is the stack flag and the wording of the text limit; a
    // change to the shared options affects both commands.
    buffered_entries(c, "Maximum characters per entry text. Defaults to 1000; extension caps at 4096");
    c.arg(Arg::flag("include_stack", "include-stack", "Include structured stack frames in JSON/human output"));
}
void declare_network(Command& c) {
    buffered_entries(c, "Maximum characters per URL / error text. Defaults to 1000; extension caps at 4096");
}
void declare_debug(Command& c) {
    // The words listed here are later parsed again into a DebugAction by build_debug_params, so a
    // new action has to exist in both places. Unlike the actions of `step`, they are written with
    // underscores, as in rule_add.
    c.arg(Arg::positional_arg("action", "ACTION", "Capture/inspect evidence, manage request rules, or replay a recorded request")
              .make_required()
              .values({"performance", "aggregate", "duplicates", "start", "stop", "status", "requests", "request",
                       "operations", "operation", "console", "pages", "export", "rules", "rule_add", "rule_enable",
                       "rule_disable", "rule_remove", "replay", "capabilities", "activity", "wait", "pin", "unpin"}));
    // Optional for the parser, since many actions work on the whole capture. build_debug_params
    // refuses actions such as request, replay or pin when it is missing.
    c.arg(Arg::positional_arg("id", "ID", "Request, operation or rule ID returned by an earlier debug action"));
    // Not marked as required, because `debug capabilities` also works without a session. For the
    // other actions build_debug_params makes the demand.
    c.arg(Arg::option("session", "session", "SESSION"));
    tab_id_option(c);
    c.arg(Arg::option("run_id", "run-id", "RUN_ID"));
    c.arg(Arg::option("name", "name", "NAME", "A short task name shown in the extension"));
    c.arg(Arg::option("since", "since", "SINCE", "Incremental cursor; records may reappear when their evidence changes")
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
    // The bounds fit the 32-bit field that read_args narrows into. Reading further than 100
    // entries takes several calls, each with the cursor or offset returned by the one before.
    c.arg(Arg::option("limit", "limit", "LIMIT", "List size: 1..100, default 30. Follow next_since or next_offset")
              .convert(args::u64_in(1, 100)));
    // Five parts may be named, but --pointer goes with request or response only; that combination
    // is checked in build_debug_params.
    c.arg(Arg::option("part", "part", "PART").values({"metadata", "request", "response", "headers", "timing"}));
    // Zero-based. For a long body, offset and --max-chars work together: with the default slice of
    // 4096 characters the second piece starts at `--offset 4096`.
    c.arg(Arg::option("offset", "offset", "OFFSET", "Body character or pages/console/performance/analysis entry offset: 0..65536")
              .convert(args::u64_in(0, 65536)));
    c.arg(Arg::option("max_chars", "max-chars", "MAX_CHARS", "Body slice: 1..16384 characters, default 4096")
              .convert(args::u64_in(1, 16384)));
    c.arg(Arg::option("pointer", "pointer", "POINTER", "RFC 6901 JSON pointer applied to the selected complete, redacted body"));
    // A definition comes either inline or from a file. The conflict stops both from being given,
    // since read_debug_options would take the file and leave the inline text unread.
    c.arg(Arg::option("rule", "rule", "RULE", "Rule definition as JSON. Rules default to one match in the current capture")
              .conflicts_with("rule_file"));
    c.arg(Arg::option("rule_file", "rule-file", "RULE_FILE").path());
    c.arg(Arg::option("replay", "replay", "REPLAY", "Replay JSON with a unique key; reusing the key never sends twice")
              .conflicts_with("replay_file"));
    c.arg(Arg::option("replay_file", "replay-file", "REPLAY_FILE").path());
    // The default is not set here but applied in dispatch from default_budget, so the parameters
    // sent to the daemon carry a budget only when the user chose one. The help and that constant
    // both say 65536 and must agree.
    c.arg(Arg::option("budget", "budget", "BUDGET", "Output budget: 4096..262144 UTF-8 JSON bytes, default 65536. Export is exempt")
              .convert(args::u64_in(4096, 262144)));
    // No default_text here, and the same goes for --window-ms and --wait-ms: build_debug_params
    // treats a present value as the user's choice and refuses it for the wrong action. A default
    // filled in by the parser would make the other actions fail.
    c.arg(Arg::option("slow_ms", "slow-ms", "SLOW_MS", "Aggregate only: slow-request threshold in ms, 0..60000; default 1000")
              .convert(args::u64_in(0, 60000)));
    c.arg(Arg::option("window_ms", "window-ms", "WINDOW_MS", "Duplicates only: fixed burst window in ms, 100..10000; default 1000")
              .convert(args::u64_in(100, 10000)));
    c.arg(Arg::flag("include_controlled", "include-controlled", "Analysis only: include requests affected by rules or agent replay"));
    // The filters from here to --kind, --method and --status among them, are valid with requests,
    // aggregate and duplicates; build_debug_params turns them down for other actions.
    c.arg(Arg::option("url", "url", "URL", "Requests/analysis: URL substring (case-sensitive)"));
    c.arg(Arg::option("method", "method", "METHOD"));
    c.arg(Arg::option("resource_type", "resource-type", "RESOURCE_TYPE"));
    // The upper bound matters beyond HTTP: read_args casts the number to 16 bits, which holds 599
    // with room to spare.
    c.arg(Arg::option("status", "status", "STATUS").convert(args::u64_in(100, 599)));
    c.arg(Arg::option("state", "state", "STATE").values({"pending", "complete", "failed", "redirected", "interrupted"}));
    c.arg(Arg::option("kind", "kind", "KIND").values({"all", "business", "resource", "extension"}));
    // Can be given as one comma list or repeated, or both. Each use is converted to a list of its
    // own, and read_args joins them.
    c.arg(Arg::option("fields", "fields", "FIELDS", "Comma-separated optional request fields. Identity and body availability remain")
              .repeatable()
              .convert(converter_of(parse_comma_list)));
    c.arg(Arg::option("wait_ms", "wait-ms", "WAIT_MS", "Wait for the running command: 0..60000 ms, default 10000; does not resend it")
              .convert(args::u64_in(0, 60000)));
    // Valid with wait only. Without it the wait concerns the session as a whole, not one command.
    c.arg(Arg::option("command_id", "command-id", "COMMAND_ID",
                      "Wait until this command is no longer running; otherwise wait until the session is idle"));
    // Accepted for export alone. The file must not exist yet, and there is no overwrite flag to
    // change that.
    c.arg(Arg::option("output", "output", "OUTPUT", "Export JSON to a new file, returning only its path and size to the agent").path());
}
void declare_get_html(Command& c) {
    session(c, active_session_help);
    tab_id_option(c, default_tab_help);
    c.arg(Arg::option("ref", "ref", "REF",
                      "Optional `@eN` ref from the last `tolva snapshot`. Scopes the dump to the matching subtree"));
    // A cap in bytes with no default here; any 32-bit value is accepted, 0 included.
    c.arg(Arg::option("max_bytes", "max-bytes", "MAX_BYTES", "Maximum HTML bytes to return before truncation").convert(u32_any()));
    c.arg(Arg::option("out", "out", "OUT", "Write HTML to this path instead of stdout").path());
}
void declare_extract(Command& c) {
    c.arg(Arg::positional_arg("action", "ACTION", "Discover containers, extract a table, or extract list items")
              .make_required()
              .values({"discover", "table", "list"}));
    session(c, "");
    tab_id_option(c, "");
    // Selector, target and ref are three ways to name the same container, so each excludes the
    // other two. None is required, because discover is there to find containers before one can be
    // named.
    c.arg(Arg::option("selector", "selector", "SELECTOR", "Unique CSS container selector in the top-level document")
              .conflicts_with("target")
              .conflicts_with("ref"));
    c.arg(Arg::option("target", "target", "TARGET", "A session/document-bound target_id returned by extract discover")
              .conflicts_with("selector")
              .conflicts_with("ref"));
    c.arg(Arg::option("ref", "ref", "REF", "Fresh DOM reference from observe/snapshot")
              .conflicts_with("selector")
              .conflicts_with("target"));
    c.arg(Arg::option("item_selector", "item-selector", "ITEM_SELECTOR", "Item selector relative to the list container"));
    // The field definitions come from a file or inline, not both. That they apply to list
    // extraction only is stated in the help, not enforced by the declaration.
    c.arg(Arg::option("fields", "fields", "FIELDS", "JSON file containing { \"fields\": [...] }; list extraction only")
              .path()
              .conflicts_with("fields_json"));
    c.arg(Arg::option("fields_json", "fields-json", "FIELDS_JSON", "Inline { \"fields\": [...] }, useful for tool adapters")
              .conflicts_with("fields"));
    c.arg(Arg::option("max_rows", "max-rows", "MAX_ROWS").convert(args::u64_in(1, 5000)));
    c.arg(Arg::option("max_columns", "max-columns", "MAX_COLUMNS").convert(args::u64_in(1, 200)));
    // From 1 KiB to 4 MiB. Rows, columns and bytes are separate limits, each optional, and a value
    // outside its range is refused instead of being adjusted.
    c.arg(Arg::option("max_bytes", "max-bytes", "MAX_BYTES").convert(args::u64_in(1024, 4194304)));
    c.arg(Arg::option("timeout_ms", "timeout-ms", "TIMEOUT_MS", "Renderer collection budget in milliseconds (default 5000)")
              .convert(args::u64_in(100, 15000)));
    // The id differs from the flag: the user types --format, but the value is looked up as
    // output_format.
    c.arg(Arg::option("output_format", "format", "OUTPUT_FORMAT").values({"json", "csv"}).default_text("json"));
    c.arg(Arg::option("out", "out", "OUT", "Save on the CLI host. CSV also saves <out>.meta.json").path());
    c.arg(Arg::flag("overwrite", "overwrite", "Replace existing output files after successful extraction"));
    // Changes the content of cells, which is why it must be asked for and why the originals are
    // kept in the metadata.
    c.arg(Arg::flag("csv_safe", "csv-safe", "Prefix formula-like CSV cells with an apostrophe; record originals in metadata"));
}
void declare_navigate(Command& c) {
    // Lets `navigate <url>` and `navigate back` live side by side: the command's own arguments and
    // a sub-command cannot be mixed in one call.
    c.args_conflict_with_subcommands = true;
    Command back("back", "Step back in history one entry");
    // Back and forward receive the same set of options from declare_navigate_history, so they
    // cannot drift apart.
    declare_navigate_history(back);
    Command forward("forward", "Step forward in history one entry");
    declare_navigate_history(forward);
    c.subcommand(std::move(back));
    c.subcommand(std::move(forward));
    // Neither the URL nor the session can be marked as required at this level, because `navigate
    // back --session s` has no URL and gives its session to the sub-command.
    c.arg(Arg::positional_arg("url", "URL", "Destination URL"));
    c.arg(Arg::option("session", "session", "SESSION", "Session id (must be active)"));
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID", "Target tab. Defaults to the Agent Window's active tab").convert(tab_id()));
    c.arg(Arg::option("wait_until", "wait-until", "WAIT_UNTIL", "Lifecycle phase to wait for. Defaults to `load`")
              .values({"load", "domcontentloaded", "networkidle", "commit"})
              .default_text("load"));
    timeout(c, "30s", "Hard timeout (default 30s). Accepts `30s`, `1m`, `1500ms`");
}
// Shared by back, forward and reload. The default timeout is 15s, half of what a navigation to a
// new URL gets.
void declare_navigate_history(Command& c) {
    session(c, "");
    tab_id_option(c, "");
    c.arg(Arg::option("wait_until", "wait-until", "WAIT_UNTIL").values(wait_until_values()).default_text("load"));
    timeout(c, "15s");
}
void declare_reload(Command& c) {
    // Takes over the options of the history commands unchanged and adds one flag, so an option
    // added there also appears on reload.
    declare_navigate_history(c);
    c.arg(Arg::flag("hard", "hard", "Bypass the HTTP cache when reloading (CDP `Page.reload(ignoreCache=true)`)"));
}
void declare_click(Command& c) {
    // Capture and the two image coordinates form a closed group: capture requires both
    // coordinates, and each coordinate requires capture. Giving `--image-x 10` alone therefore
    // fails, as does a capture with one coordinate. A selector is excluded because the point is
    // tied to the captured image.
    c.arg(Arg::option("capture", "capture", "CAPTURE_ID", "Bind a Canvas point click to the image returned by screenshot --ref")
              .requires_arg("image_x").requires_arg("image_y").conflicts_with("selector"));
    c.arg(Arg::option("image_x", "image-x", "IMAGE_X", "X coordinate in the original screenshot PNG, not viewport CSS pixels")
              .requires_arg("capture").convert(any_float));
    c.arg(Arg::option("image_y", "image-y", "IMAGE_Y", "Y coordinate in the original screenshot PNG")
              .requires_arg("capture").convert(any_float));
    locator(c, "Force-treat the value as a snapshot ref (overrides positional detection)", "Force-treat the value as a CSS selector");
    c.arg(Arg::option("button", "button", "BUTTON").values({"left", "middle", "right"}).default_text("left"));
    // At least one press is needed, so 0 is refused. The hidden alias lets --count work without
    // showing it in the help.
    c.arg(Arg::option("click_count", "click-count", "CLICK_COUNT", "Number of consecutive presses (double-click = 2)")
              .hidden_alias("count").default_text("1").convert(args::u64_in(1, std::numeric_limits<std::uint32_t>::max())));
    // The empty default means no modifiers, so the reader gets a string in each case and need not
    // treat a missing option separately.
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    timeout(c);
}
void declare_hover(Command& c) {
    locator(c, "Force-treat the value as a snapshot ref (overrides positional detection)", "Force-treat the value as a CSS selector");
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    // Measured after the pointer has moved and separate from the timeout. It uses the same
    // duration format, so `--settle 1s` is as good as `--settle 1000ms`.
    c.arg(Arg::option("settle", "settle", "SETTLE", "Wait after moving the mouse so hover-triggered UI can settle")
              .default_text("200ms")
              .convert(timeout_converter()));
    timeout(c);
}
void declare_wheel(Command& c) {
    // Written out instead of calling locator, because here the target is only a point for the
    // wheel event and may be left out altogether, which its help has to say.
    c.arg(Arg::positional_arg("target", "TARGET", "Optional snapshot ref (`@e3`, `e3`) or CSS selector used as the wheel hit-test point"));
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    // Both axes point either way, so values with a leading minus must be read as numbers and not
    // as options: `--delta-y -300` scrolls up by 300 pixels. An axis that is not given counts as
    // 0.
    c.arg(Arg::option("delta_x", "delta-x", "DELTA_X", "Horizontal wheel input in CSS pixels (positive is right)")
              .negative_numbers().default_text("0").convert(converter_of(parse_wheel_delta)));
    c.arg(Arg::option("delta_y", "delta-y", "DELTA_Y", "Vertical wheel input in CSS pixels (positive is down)")
              .negative_numbers().default_text("0").convert(converter_of(parse_wheel_delta)));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    timeout(c);
}
void declare_drag(Command& c) {
    // The source is one required word that may be a ref or a selector; unlike the other pointer
    // commands there are no --ref and --selector options to force the reading.
    c.arg(Arg::positional_arg("source", "SOURCE", "Source ref or CSS selector (selectors must match exactly one element)").make_required());
    c.arg(Arg::option("mode", "mode", "MODE", "Mouse gesture. Click-move-click releases before moving, then clicks the destination")
              .values({"press-move-release", "click-move-click"})
              .default_text("press-move-release"));
    // The destination is either an element or a distance from the source. The conflicts keep the
    // two forms apart, and the required_unless rules make --to the one asked for when no distance
    // is given.
    c.arg(Arg::option("to", "to", "TO", "Destination ref or CSS selector; mutually exclusive with --dx/--dy")
              .required_unless("dx").required_unless("dy").conflicts_with("dx").conflicts_with("dy"));
    // No default, in contrast to the source offsets below: the rules on --to depend on whether an
    // axis was given, so an omitted one must not look like 0.
    c.arg(Arg::option("dx", "dx", "DX").negative_numbers().convert(any_float));
    c.arg(Arg::option("dy", "dy", "DY").negative_numbers().convert(any_float));
    c.arg(Arg::option("from_offset_x", "from-offset-x", "FROM_OFFSET_X", "Source offset from its visible action point, in viewport CSS pixels")
              .negative_numbers().default_text("0").convert(any_float));
    c.arg(Arg::option("from_offset_y", "from-offset-y", "FROM_OFFSET_Y").negative_numbers().default_text("0").convert(any_float));
    // Shifts the drop point relative to the destination element, so it needs --to and is refused
    // together with a pure distance. There is no default, so it is absent unless typed.
    c.arg(Arg::option("to_offset_x", "to-offset-x", "TO_OFFSET_X").negative_numbers().requires_arg("to").convert(any_float));
    c.arg(Arg::option("to_offset_y", "to-offset-y", "TO_OFFSET_Y").negative_numbers().requires_arg("to").convert(any_float));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::option("observation_id", "observation-id", "OBSERVATION_ID"));
    c.arg(Arg::option("button", "button", "BUTTON").values({"left", "middle", "right"}).default_text("left"));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS").default_text(""));
    // Has its own converter, parse_hold, and a default of "0ms", while --duration and the timeout
    // go through timeout_converter. The rules for these durations may therefore differ and should
    // not be merged without checking.
    c.arg(Arg::option("hold", "hold", "HOLD").default_text("0ms").convert(converter_of(parse_hold)));
    c.arg(Arg::option("duration", "duration", "DURATION").convert(timeout_converter()));
    timeout(c);
}
void declare_scroll_to(Command& c) {
    // Takes the element options and the default 30s timeout with nothing added; `focus` is
    // declared in the same way.
    locator(c);
    timeout(c);
}
void declare_focus(Command& c) {
    locator(c);
    timeout(c);
}
void declare_fill(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    // Required, so the text to type is always stated explicitly. The locator options are listed
    // separately because this one stands directly after the target.
    c.arg(Arg::option("value", "value", "VALUE", "Text to type into the element").make_required());
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    // Phrased negatively since clearing the field is the normal case; with the flag, the text is
    // typed without the wipe.
    c.arg(Arg::flag("no_clear", "no-clear", "Skip the default \"wipe the field first\" pass"));
    timeout(c);
}
void declare_press(Command& c) {
    // The key may already contain modifiers, as in `Ctrl+A`; those from --modifiers come in
    // addition.
    c.arg(Arg::positional_arg("key", "KEY", "Key spec (`Enter`, `Ctrl+A`, `ArrowLeft`, `a`)").make_required());
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", "Comma-separated modifiers in addition to anything baked into `<key>`").default_text(""));
    // Unlike in the click family, ref and selector are a convenience here: with neither, the key
    // is sent without focusing an element first.
    c.arg(Arg::option("ref", "ref", "REF", "Optional snapshot ref to focus before dispatching the key"));
    c.arg(Arg::option("selector", "selector", "SELECTOR", "Optional CSS selector to focus before dispatching the key"));
    // Without a default, a press with no stated hold time stays distinct from an explicit
    // `--hold-ms 0`.
    c.arg(Arg::option("hold_ms", "hold-ms", "HOLD_MS", "Hold the key down for N milliseconds between keyDown and keyUp")
              .convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
    timeout(c);
}
void declare_select(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    // The flag is --value, in the singular, because it is repeated once per choice; the collected
    // list is looked up as values.
    c.arg(Arg::option("values", "value", "VALUES", "Option `value` to select. Repeat for multi-select (`--value a --value b`)").repeatable());
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    timeout(c);
}
void declare_upload(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", "Snapshot ref (`@e3`) or CSS selector for the chooser trigger / drop target"));
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    // At least one file is required, and the option is repeated for more. The flag is --file but
    // the id is files.
    c.arg(Arg::option("files", "file", "FILES", "Local file to upload. Repeat for a multiple-file input")
              .repeatable()
              .make_required()
              .path());
    c.arg(Arg::option("mode", "mode", "MODE", "Browser mechanism used to deliver the staged files")
              .values({"input", "drop"})
              .default_text("input"));
    session(c);
    tab_id_option(c);
    // Two minutes instead of the usual 30s, the same as for downloads, since moving file contents
    // can take far longer than a click.
    timeout(c, "2m");
}
void declare_download(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", "Snapshot ref (`@e3`) or CSS selector for the download trigger"));
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    // Required, as a download has to end up somewhere. That is also why the overwrite flag below
    // needs no tie to --out, while the one in `operation await` has it.
    c.arg(Arg::option("out", "out", "OUT").make_required().path());
    session(c);
    tab_id_option(c);
    timeout(c, "2m");
    c.arg(Arg::flag("overwrite", "overwrite"));
}
void declare_evaluate(Command& c) {
    // The record's order; the tab id of this command is unsigned.
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID", default_tab_help)
              .convert(args::u64_in(0, std::numeric_limits<std::uint64_t>::max())));
    // A single required word for the shell, so an expression with spaces has to be quoted.
    c.arg(Arg::positional_arg("expression", "EXPRESSION",
                              "JavaScript expression to evaluate. Wrap with quotes; statements that need an explicit return "
                              "should `return` from an IIFE or place the value last (CDP returns the expression's value, not "
                              "a statement's)")
              .make_required());
    session(c, active_session_help);
    timeout(c, "30s", "Hard timeout (default 30s). Accepts `30s`, `1m`, `1500ms`");
    // Takes a value and is not a flag, because it is on by default and has to be switched off
    // somehow: `--await-promise false`. --return-by-value follows the same pattern.
    c.arg(Arg::option("await_promise", "await-promise", "AWAIT_PROMISE",
                      "Await the expression's resolved value when it returns a Promise (CDP `awaitPromise`). Defaults to true")
              .default_text("true")
              .convert(args::bool_value()));
    c.arg(Arg::option("return_by_value", "return-by-value", "RETURN_BY_VALUE",
                      "Ask CDP to serialise the result by value. Defaults to true so the CLI receives a plain JSON value "
                      "instead of a RemoteObject id")
              .default_text("true")
              .convert(args::bool_value()));
}
void declare_wait_for_navigation(Command& c) {
    session(c);
    tab_id_option(c, default_tab_help);
    c.arg(Arg::option("wait_until", "wait-until", "WAIT_UNTIL", "Lifecycle phase to wait on. Defaults to `load`")
              .values(wait_until_values())
              .default_text("load"));
    // The time limit is the usual 30s, but the help is written out because the accepted forms are
    // not obvious from the option name.
    timeout(c, "30s", "Hard timeout (default 30s). Accepts `30s`, `1m`, `1500ms`");
}
void declare_wait_for_element(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", "Snapshot/observe ref (`@e3`, `e3`) or CSS selector"));
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    // The four states form two pairs that differ for elements present in the document but not
    // shown: such an element satisfies attached and hidden, but neither visible nor detached.
    c.arg(Arg::option("state", "state", "STATE",
                      "State to wait for: `visible`, `hidden`, `attached`, `detached`. `hidden` means absent or not visible; "
                      "`detached` requires absence")
              .values({"visible", "hidden", "attached", "detached"})
              .default_text("visible"));
    // Running out of time is a regular answer here, not a failure, so scripts must look at the
    // satisfied value and not at the exit code.
    timeout(c, "10s", "Inspection budget (default 10s, max 5m). Timeout returns satisfied=false, exit 0");
    // The converter lets any 32-bit number through; the range of 16 to 2000 ms is described in the
    // help and not applied by this declaration.
    c.arg(Arg::option("poll_ms", "poll-ms", "POLL_MS", "Poll interval (16..=2000ms, default 100ms); shortened near the deadline")
              .default_text("100")
              .convert(u32_any()));
    session(c);
    tab_id_option(c, default_tab_help);
}
void declare_wait_ms(Command& c) {
    // Has its own converter since a bare number is allowed: `1500` and `1500ms` mean the same.
    // There is no session, as the command only waits.
    c.arg(Arg::positional_arg("duration", "DURATION",
                              "Duration to wait. Accepts `30s`, `1m`, `1500ms`, or a bare integer (interpreted as milliseconds)")
              .make_required()
              .convert(converter_of(parse_wait_duration)));
}
void declare_request_help(Command& c) {
    session(c);
    // Required, because the user would otherwise face a request without knowing what to do; title,
    // tab and highlighted targets are optional.
    c.arg(Arg::option("prompt", "prompt", "PROMPT", "Message shown to the user explaining what they need to do").make_required());
    c.arg(Arg::option("title", "title", "TITLE", "Optional custom title for the overlay panel"));
    tab_id_option(c, default_tab_help);
    // Each use adds one element to highlight. Refs and selectors share this option and are told
    // apart by their form, so `e3` is read as a ref and `#login` as a selector.
    c.arg(Arg::option("target", "target", "TARGET",
                      "Component to highlight. Repeatable. Accepts a snapshot ref (`@e3`) or a CSS selector (`#login`). A "
                      "value starting with `@` or matching `eN` is treated as a ref; everything else is a selector")
              .repeatable());
    // Five minutes by default, much longer than for browser actions, as a person has to notice the
    // request and act on it.
    timeout(c, "5m", "Hard timeout (default 5m). Accepts `5m`, `300s`, `300000ms`");
    c.arg(Arg::option("completion_criteria", "completion-criteria", "COMPLETION_CRITERIA",
                      "JSON success detector, e.g. '{\"any\":[{\"url_contains\":\"/dashboard\"}],\"stable_for_ms\":1000}'"));
}
namespace {
// Used by both forms of stopping a recording: start writes the bundle when the user finishes in
// the browser, and stop writes it from the terminal. Sharing the helper keeps the default
// directory the same for both.
void record_output(Command& c) {
    c.arg(Arg::option("output", "output", "OUTPUT",
                      "Output directory for the trace bundle (default `./trace`). Writes `<dir>/trace.json` and "
                      "`<dir>/states/*.txt`")
              .default_text("trace")
              .path());
}
// Which recording a video sub-command means; both are optional while exactly one recording matches.
void video_selector(Command& c) {
    // Marked as optional because the parser cannot know how many recordings exist; an ambiguous
    // choice can only be detected after parsing.
    c.arg(Arg::option("recording", "recording", "RECORDING", "Omit only when exactly one recording matches"));
    c.arg(Arg::option("browser", "browser", "BROWSER", "Browser instance ID or label; required when connected browsers are ambiguous"));
}
}  // namespace
void declare_record(Command& c) {
    // Start blocks until recording ends, so stop is meant to be run from a second terminal. Stop
    // needs nothing but the output directory and passes record_output directly as its declare
    // function.
    wrapper(c, {{"start", "Open the Agent Window, record user actions, and block until finished in the browser",
                 [](Command& s) {
                     s.arg(Arg::option("browser", "browser", "BROWSER",
                                       "Target browser instance id or label. Required when multiple browsers are connected; "
                                       "omit when only one is online"));
                     tab_id_option(s);
                     // The help is put together from record_start_page so that the text shown and
                     // the constant cannot disagree. No default_text is set, so an omitted URL can
                     // still be recognised as omitted.
                     s.arg(Arg::option("url", "url", "URL",
                                       "Navigate to this http(s) URL before recording. When omitted, defaults to `" +
                                           std::string(record_start_page) +
                                           "`. If that page does not load, pass `--url` with a site you can open in this browser"));
                     s.arg(Arg::option("purpose", "purpose", "PURPOSE", "Optional goal text stored on the exported trace for LLM context"));
                     s.arg(Arg::option("max_page_tokens", "max-page-tokens", "MAX_PAGE_TOKENS",
                                       "Max VOM tokens per page observation file (default 3000)")
                               .convert(u32_any()));
                     // Off by default, so form values appear in the observation files unless this
                     // is given.
                     s.arg(Arg::flag("redact_values", "redact-values", "Redact all form values in page observations (`[filled]` only)"));
                     record_output(s);
                 }},
                {"stop",
                 "Stop recording from the terminal (fallback), write trace JSON, and close the window. Works even while "
                 "`record start` is blocked in `record_await` (daemon forwards `tool.record_stop` without the per-session "
                 "busy gate)",
                 record_output}});
}
void declare_video(Command& c) {
    // Start returns at once, so the other sub-commands find the recording again later. Status and
    // discard take just the selector pair and pass video_selector itself as their declare
    // function.
    wrapper(c, {{"start", "Record a fixed task tab as H.264 MP4 (no audio), then return immediately",
                 [](Command& s) {
                     session(s);
                     tab_id_option(s);
                     // --duration is the name earlier releases taught; it still works, unshown.
                     s.arg(Arg::option("duration", "max-duration", "DURATION")
                               .hidden_alias("duration")
                               .default_text("60s")
                               .convert(converter_of(parse_video_duration)));
                     s.arg(Arg::option("quality", "quality", "QUALITY").values({"standard", "clear"}).default_text("standard"));
                     // Optional, but only a caller who chose an id beforehand can repeat a start
                     // safely after losing the reply.
                     s.arg(Arg::option("request_id", "request-id", "REQUEST_ID",
                                       "Reuse the same ID to recover a start whose reply was lost"));
                 }},
                {"status", "Read state, including an automatically stopped recording", video_selector},
                {"stop", "Stop idempotently. Optionally export to an explicit path",
                 [](Command& s) {
                     // Saving is optional when stopping: without --out the recording stays in the
                     // browser and can be fetched with save. Overwrite is therefore tied to --out
                     // here.
                     video_selector(s);
                     s.arg(Arg::option("out", "out", "OUT").path());
                     s.arg(Arg::flag("overwrite", "overwrite").requires_arg("out"));
                 }},
                {"save", "Save an already finished recording on this CLI's compute",
                 [](Command& s) {
                     // Here the output path is the point of the command and is required, so
                     // --overwrite needs no such tie.
                     s.arg(Arg::option("out", "out", "OUT").make_required().path());
                     video_selector(s);
                     s.arg(Arg::flag("overwrite", "overwrite"));
                 }},
                {"list", "List this connection's browser-owned recordings (retained for 24 hours)",
                 [](Command& s) { s.arg(Arg::option("browser", "browser", "BROWSER")); }},
                {"discard", "Delete a stopped browser copy; files already saved are unaffected", video_selector}});
}

}  // namespace tolva::cli::commands
