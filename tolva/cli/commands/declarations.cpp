#include "tolva/cli/commands/declarations.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "tolva/cli/values.hpp"

namespace tolva::cli::commands {

using args::Arg;
using args::Command;

namespace {

struct Nested {
    const char* name;
    const char* about;
    void (*declare)(Command&);
};

void wrapper(Command& c, std::initializer_list<Nested> subs) {
    c.subcommand_required = true;
    c.help_when_empty = true;
    for (const auto& s : subs) {
        Command sub(s.name, s.about);
        if (s.declare) s.declare(sub);
        c.subcommand(std::move(sub));
    }
}

constexpr const char* target_help = "Snapshot ref (`@e3`, `e3`) or CSS selector. Optional when `--ref`/`--selector` is used";

args::Converter tab_id() {
    return args::i64_in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

args::Converted any_float(std::string_view t) {
    auto v = read_decimal_float(t);
    if (!v) return std::unexpected(std::string("invalid float literal"));
    return std::any(*v);
}

// The element locator: positional target, --ref, --selector, then --session and --tab-id.
void locator(Command& c, const char* ref_help = "", const char* selector_help = "") {
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    c.arg(Arg::option("ref", "ref", "REF", ref_help));
    c.arg(Arg::option("selector", "selector", "SELECTOR", selector_help));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
}

void timeout(Command& c, const char* fallback = "30s", const char* help = "") {
    c.arg(Arg::option("timeout", "timeout", "TIMEOUT", help).default_text(fallback).convert(timeout_converter()));
}

constexpr const char* modifiers_help = "Comma-separated modifiers (`alt,ctrl,shift,meta`)";

}  // namespace

void declare_quillary_tool(Command&) {}
void declare_dialog(Command& c) { wrapper(c, {{"status", "", nullptr}, {"accept", "", nullptr}, {"dismiss", "", nullptr}}); }
void declare_operation(Command& c) { wrapper(c, {{"await", "", nullptr}, {"cancel", "", nullptr}}); }
void declare_cooperate(Command& c) {
    c.arg(Arg::positional_arg("action", "ACTION").values({"enable", "status", "sync", "wait"}));
    c.arg(Arg::option("policy", "policy", "POLICY",
                      "Session control policy (sync/enable only). Auto preserves an existing choice or starts target control")
              .values({"auto", "strict", "target"}));
}
void declare_step(Command& c) {
    c.arg(Arg::option("policy", "policy", "POLICY",
                      "Post-action sync policy. Auto preserves an existing choice or starts target control. Use cooperate "
                      "sync first when choosing a policy before the action")
              .values({"auto", "strict", "target"})
              .default_text("auto"));
}
void declare_view(Command&) {}
void declare_install_skill(Command&) {}
void declare_update(Command&) {}
void declare_session(Command& c) {
    wrapper(c, {{"start", "", nullptr}, {"stop", "", nullptr}, {"list", "", nullptr}, {"request", "", nullptr}});
}
void declare_tab(Command& c) {
    wrapper(c, {{"list", "", nullptr},
                {"create", "", nullptr},
                {"close", "", nullptr},
                {"select", "", nullptr},
                {"borrow", "", nullptr},
                {"return", "", nullptr}});
}
void declare_window(Command& c) { wrapper(c, {{"resize", "", nullptr}}); }
void declare_emulate(Command&) {}
void declare_screenshot(Command&) {}
void declare_snapshot(Command&) {}
void declare_observe(Command&) {}
void declare_console(Command& c) {
    c.arg(Arg::option("limit", "limit", "LIMIT").convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
}
void declare_network(Command& c) {
    c.arg(Arg::option("limit", "limit", "LIMIT").convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
}
void declare_debug(Command&) {}
void declare_get_html(Command&) {}
void declare_extract(Command& c) {
    c.arg(Arg::positional_arg("action", "ACTION").values({"discover", "table", "list"}));
    c.arg(Arg::option("output_format", "format", "OUTPUT_FORMAT").values({"json", "csv"}).default_text("json"));
}
void declare_navigate(Command& c) {
    c.args_conflict_with_subcommands = true;
    Command back("back", "Step back in history one entry");
    declare_navigate_history(back);
    Command forward("forward", "Step forward in history one entry");
    declare_navigate_history(forward);
    c.subcommand(std::move(back));
    c.subcommand(std::move(forward));
    c.arg(Arg::positional_arg("url", "URL", "Destination URL"));
    c.arg(Arg::option("session", "session", "SESSION", "Session id (must be active)"));
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID", "Target tab. Defaults to the Agent Window's active tab").convert(tab_id()));
    c.arg(Arg::option("wait_until", "wait-until", "WAIT_UNTIL", "Lifecycle phase to wait for. Defaults to `load`")
              .values({"load", "domcontentloaded", "networkidle", "commit"})
              .default_text("load"));
    timeout(c, "30s", "Hard timeout (default 30s). Accepts `30s`, `1m`, `1500ms`");
}
void declare_navigate_history(Command& c) {
    c.arg(Arg::option("session", "session", "SESSION", "Session id (must be active)"));
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID", "Target tab. Defaults to the Agent Window's active tab").convert(tab_id()));
    c.arg(Arg::option("wait_until", "wait-until", "WAIT_UNTIL", "Lifecycle phase to wait for. Defaults to `load`")
              .values({"load", "domcontentloaded", "networkidle", "commit"})
              .default_text("load"));
    timeout(c, "30s", "Hard timeout (default 30s). Accepts `30s`, `1m`, `1500ms`");
}
void declare_reload(Command&) {}
void declare_click(Command& c) {
    c.arg(Arg::option("capture", "capture", "CAPTURE_ID", "Bind a Canvas point click to the image returned by screenshot --ref")
              .requires_arg("image_x").requires_arg("image_y").conflicts_with("selector"));
    c.arg(Arg::option("image_x", "image-x", "IMAGE_X", "X coordinate in the original screenshot PNG, not viewport CSS pixels")
              .requires_arg("capture").convert(any_float));
    c.arg(Arg::option("image_y", "image-y", "IMAGE_Y", "Y coordinate in the original screenshot PNG")
              .requires_arg("capture").convert(any_float));
    locator(c, "Force-treat the value as a snapshot ref (overrides positional detection)", "Force-treat the value as a CSS selector");
    c.arg(Arg::option("button", "button", "BUTTON").values({"left", "middle", "right"}).default_text("left"));
    c.arg(Arg::option("click_count", "click-count", "CLICK_COUNT", "Number of consecutive presses (double-click = 2)")
              .hidden_alias("count").default_text("1").convert(args::u64_in(1, std::numeric_limits<std::uint32_t>::max())));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    timeout(c);
}
void declare_hover(Command& c) {
    locator(c, "Force-treat the value as a snapshot ref (overrides positional detection)", "Force-treat the value as a CSS selector");
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    c.arg(Arg::option("settle", "settle", "SETTLE").default_text("200ms").convert(timeout_converter()));
    timeout(c);
}
void declare_wheel(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", "Optional snapshot ref (`@e3`, `e3`) or CSS selector used as the wheel hit-test point"));
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::option("delta_x", "delta-x", "DELTA_X", "Horizontal wheel input in CSS pixels (positive is right)")
              .negative_numbers().default_text("0").convert(converter_of(parse_wheel_delta)));
    c.arg(Arg::option("delta_y", "delta-y", "DELTA_Y", "Vertical wheel input in CSS pixels (positive is down)")
              .negative_numbers().default_text("0").convert(converter_of(parse_wheel_delta)));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", modifiers_help).default_text(""));
    timeout(c);
}
void declare_drag(Command& c) {
    c.arg(Arg::positional_arg("source", "SOURCE", "Source ref or CSS selector (selectors must match exactly one element)").make_required());
    c.arg(Arg::option("mode", "mode", "MODE").values({"press-move-release", "click-move-click"}).default_text("press-move-release"));
    c.arg(Arg::option("to", "to", "TO", "Destination ref or CSS selector; mutually exclusive with --dx/--dy")
              .required_unless("dx").required_unless("dy").conflicts_with("dx").conflicts_with("dy"));
    c.arg(Arg::option("dx", "dx", "DX").negative_numbers().convert(any_float));
    c.arg(Arg::option("dy", "dy", "DY").negative_numbers().convert(any_float));
    c.arg(Arg::option("from_offset_x", "from-offset-x", "FROM_OFFSET_X", "Source offset from its visible action point, in viewport CSS pixels")
              .negative_numbers().default_text("0").convert(any_float));
    c.arg(Arg::option("from_offset_y", "from-offset-y", "FROM_OFFSET_Y").negative_numbers().default_text("0").convert(any_float));
    c.arg(Arg::option("to_offset_x", "to-offset-x", "TO_OFFSET_X").negative_numbers().requires_arg("to").convert(any_float));
    c.arg(Arg::option("to_offset_y", "to-offset-y", "TO_OFFSET_Y").negative_numbers().requires_arg("to").convert(any_float));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::option("observation_id", "observation-id", "OBSERVATION_ID"));
    c.arg(Arg::option("button", "button", "BUTTON").values({"left", "middle", "right"}).default_text("left"));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS").default_text(""));
    c.arg(Arg::option("hold", "hold", "HOLD").default_text("0ms").convert(converter_of(parse_hold)));
    c.arg(Arg::option("duration", "duration", "DURATION").convert(timeout_converter()));
    timeout(c);
}
void declare_scroll_to(Command& c) {
    locator(c);
    timeout(c);
}
void declare_focus(Command& c) {
    locator(c);
    timeout(c);
}
void declare_fill(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    c.arg(Arg::option("value", "value", "VALUE", "Text to type into the element").make_required());
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::flag("no_clear", "no-clear"));
    timeout(c);
}
void declare_press(Command& c) {
    c.arg(Arg::positional_arg("key", "KEY", "Key spec (`Enter`, `Ctrl+A`, `ArrowLeft`, `a`)").make_required());
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    c.arg(Arg::option("modifiers", "modifiers", "MODIFIERS", "Comma-separated modifiers in addition to anything baked into `<key>`").default_text(""));
    c.arg(Arg::option("ref", "ref", "REF", "Optional snapshot ref to focus before dispatching the key"));
    c.arg(Arg::option("selector", "selector", "SELECTOR", "Optional CSS selector to focus before dispatching the key"));
    c.arg(Arg::option("hold_ms", "hold-ms", "HOLD_MS", "Hold the key down for N milliseconds between keyDown and keyUp")
              .convert(args::u64_in(0, std::numeric_limits<std::uint32_t>::max())));
    timeout(c);
}
void declare_select(Command& c) {
    c.arg(Arg::positional_arg("target", "TARGET", target_help));
    c.arg(Arg::option("values", "value", "VALUES", "Option `value` to select. Repeat for multi-select (`--value a --value b`)").repeatable());
    c.arg(Arg::option("ref", "ref", "REF"));
    c.arg(Arg::option("selector", "selector", "SELECTOR"));
    c.arg(Arg::option("session", "session", "SESSION").make_required());
    c.arg(Arg::option("tab_id", "tab-id", "TAB_ID").convert(tab_id()));
    timeout(c);
}
void declare_upload(Command&) {}
void declare_download(Command&) {}
void declare_evaluate(Command&) {}
void declare_wait_for_navigation(Command&) {}
void declare_wait_for_element(Command&) {}
void declare_wait_ms(Command&) {}
void declare_request_help(Command&) {}
void declare_record(Command& c) { wrapper(c, {{"start", "", nullptr}, {"stop", "", nullptr}}); }
void declare_video(Command& c) {
    wrapper(c, {{"start", "", nullptr},
                {"status", "", nullptr},
                {"stop", "", nullptr},
                {"save", "", nullptr},
                {"list", "", nullptr},
                {"discard", "", nullptr}});
}

}  // namespace tolva::cli::commands
