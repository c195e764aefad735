/*
 * Implements the page action commands: each turns parsed arguments into a parameter record, sends
 * it to the daemon and prints the result as JSON or as a summary line. dispatch looks the command
 * up in a table and calls its run function, which resolves the target and modifiers, obtains the
 * daemon socket, makes the call and hands two callbacks to print_result. One callback writes JSON
 * members and the other builds the text line, and only the one needed runs. Text from the page
 * passes through the output helpers, which replace control characters when standard output is a
 * terminal.
 */
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/status.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/call/business_rpc.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
using protocol::Method;

// ---- locator, modifiers, label ----

namespace target {

// Exactly one of the three sources may be given. A bare target is sorted by its form: "e12" and
// "@e12" become a ref, while "e", "e12x" and "#save" become a selector.
std::expected<Locator, LocalError> resolve_target(std::optional<std::string> target, std::optional<std::string> ref,
                                                  std::optional<std::string> selector) {
    constexpr std::string_view exactly_one = "pass exactly one of: <target>, --ref, or --selector";
    if (!target) {
        if (!ref && !selector)
            return std::unexpected(
                ipc_client::local_error("missing target: pass <ref-or-selector>, --ref @eN, or --selector <css>"));
        if (ref && selector) return std::unexpected(ipc_client::local_error(std::string(exactly_one)));
        return Locator{std::move(ref), std::move(selector)};
    }
    if (ref || selector) return std::unexpected(ipc_client::local_error(std::string(exactly_one)));
    std::string_view t = *target;
    // The "@" is dropped only for the test; the ref that is returned keeps the text as it was
    // typed.
    std::string_view r = t.starts_with('@') ? t.substr(1) : t;
    // Needs at least one character after the "e", so a lone "e" stays a selector for an element
    // name.
    bool is_ref = r.size() >= 2 && r[0] == 'e';
    for (std::size_t i = 1; is_ref && i < r.size(); ++i) is_ref = r[i] >= '0' && r[i] <= '9';
    // The views t and r point into target, so they must not be used once it has been moved.
    if (is_ref) return Locator{std::move(target), std::nullopt};
    return Locator{std::nullopt, std::move(target)};
}

}  // namespace target

namespace {

// Leading and trailing white space, ASCII and the common Unicode spaces.
std::string_view trim(std::string_view s) {
    // The end is cut once by the shared helper; the loop then works on the front alone.
    s = ipc_client::trim_trailing_whitespace(s);
    for (;;) {
        if (s.empty()) return s;
        auto c = static_cast<unsigned char>(s.front());
        // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage
        // return.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            s.remove_prefix(1);
            continue;
        }
        // UTF-8 sequences are compared whole, so a character that merely shares a first byte with
        // a space is not cut in half.
        static constexpr std::string_view multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                                     "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        bool cut = false;
        for (auto m : multi)
            if (s.starts_with(m)) {
                s.remove_prefix(m.size());
                cut = true;
                break;
            }
        // Covers U+2000 to U+200A, which share their first two bytes and differ only in the third,
        // from 0x80 to 0x8A.
        if (!cut && s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 &&
            static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) >= 0x80 &&
            static_cast<unsigned char>(s[2]) <= 0x8A) {
            s.remove_prefix(3);
            cut = true;
        }
        // Every pass that continues has shortened the view, so the loop ends.
        if (!cut) return s;
    }
}

}  // namespace

namespace interaction {

// Splits at commas and skips empty pieces, so "Ctrl, shift,,control" gives Ctrl and Shift. Order
// follows the first mention, and empty text gives an empty list rather than an error.
std::expected<std::vector<pt::KeyModifier>, std::string> parse_modifiers(std::string_view text) {
    std::vector<pt::KeyModifier> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // For the last piece npos itself serves as the count, which substr reads as up to the end.
        std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!piece.empty()) {
            std::string lower(piece);
            // Folds ASCII letters only, so the result does not depend on the locale.
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            std::optional<pt::KeyModifier> m;
            if (lower == "alt" || lower == "opt" || lower == "option") m = pt::KeyModifier::Alt;
            else if (lower == "ctrl" || lower == "control") m = pt::KeyModifier::Ctrl;
            else if (lower == "meta" || lower == "cmd" || lower == "command" || lower == "super") m = pt::KeyModifier::Meta;
            else if (lower == "shift") m = pt::KeyModifier::Shift;
            // The message names the lowercased piece but not the option; a caller that wants the
            // option name adds it.
            if (!m) return std::unexpected(fmt::format("unknown modifier '{}'", lower));
            // Aliases map to one value before this test, so "cmd,meta" yields a single Meta.
            if (std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The ref wins when both are present. The "@" is added here, so a ref "e5" is shown as "@e5", the
// form resolve_target accepts.
std::string target_label(const std::optional<std::string>& used_ref, const std::optional<std::string>& used_selector) {
    if (used_ref) return "@" + *used_ref;
    if (used_selector) return *used_selector;
    return "?";
}

}  // namespace interaction

// ---- output ----

namespace output {

// Prints the shortest digits that read back as the same double, without an exponent: 120.0 becomes
// "120" and 12.5 stays "12.5". The buffer holds even the extremes, which need over 300 characters
// in fixed notation.
std::string plain_number(double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

// On a terminal, control characters from a page could move the cursor or change colours, so each
// becomes U+FFFD; an escape byte followed by "[31m" prints as the replacement character and
// "[31m". Line feeds and tabs stay. Output to a file or pipe is left byte for byte.
std::string page_text(std::string_view text, bool terminal) {
    if (!terminal) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += "\xEF\xBF\xBD";
            // Skips the second byte, so the two-byte control becomes one replacement character and
            // no stray continuation byte is left.
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// For text that must stay on one line: on a terminal it replaces line feeds and tabs too.
std::string line_text(std::string_view text, bool terminal) {
    std::string out = page_text(text, terminal);
    // The search starts over after each replacement and still ends, because U+FFFD contains
    // neither character.
    if (terminal)
        for (std::size_t at; (at = out.find_first_of("\n\t")) != std::string::npos;) out.replace(at, 1, "\xEF\xBF\xBD");
    return out;
}

}  // namespace output

namespace {

bool is_terminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

void write_text(std::FILE* out, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

namespace dialogs {

void print_dialog_summaries(const std::vector<pt::JavaScriptDialogInfo>& list) {
    if (list.empty()) return;
    std::FILE* out = stdout;
    bool terminal = is_terminal(out);
    // All entries are gathered first, so output from another thread cannot fall between two of
    // them.
    std::string text;
    for (const auto& d : list) {
        text += fmt::format("dialog: type={} handled={} message={}\n", cj::wire_name(d.type), cj::wire_name(d.handled),
                            output::page_text(d.message, terminal));
        if (d.url) text += fmt::format("  url={}\n", output::page_text(*d.url, terminal));
        if (d.default_prompt) text += fmt::format("  default_prompt={}\n", output::page_text(*d.default_prompt, terminal));
    }
    // One write under the stream's lock; a failed write (a closed pipe) is not an error here.
    ::flockfile(out);
    (void)std::fwrite(text.data(), 1, text.size(), out);
    (void)std::fflush(out);
    ::funlockfile(out);
}


// The writer must be inside an open object. With no dialogs the key is left out entirely, so
// readers must treat a missing "dialogs" as an empty list.
void write_dialogs_json(cj::Writer& w, const std::vector<pt::JavaScriptDialogInfo>& list) {
    if (list.empty()) return;
    w.key("dialogs");
    w.begin_array();
    for (const auto& d : list) cj::write_any(w, d);
    w.end_array();
}

}  // namespace dialogs

namespace actions {

namespace {

using Json = std::function<void(cj::Writer&)>;

// Adds members to an object the caller has already opened. An absent ref or selector is omitted
// rather than written as null.
void write_used(cj::Writer& w, std::int64_t tab_id, const std::optional<std::string>& used_ref,
                const std::optional<std::string>& used_selector) {
    w.key("tab_id");
    w.signed_integer(tab_id);
    if (used_ref) {
        w.key("used_ref");
        w.string(*used_ref);
    }
    if (used_selector) {
        w.key("used_selector");
        w.string(*used_selector);
    }
}

void number(cj::Writer& w, std::string_view key, double v) {
    w.key(key);
    w.floating(v);
}

void boolean(cj::Writer& w, std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
}

void string_list(cj::Writer& w, std::string_view key, const std::vector<std::string>& values) {
    w.key(key);
    w.begin_array();
    for (const auto& v : values) w.string(v);
    w.end_array();
}

// One result: the JSON object with `--json`, else the summary line and the dialog lines.
void print_result(bool json, const std::vector<pt::JavaScriptDialogInfo>& dialog_list, const Json& members,
                  const std::function<std::string(bool terminal)>& line) {
    // The JSON text is completed in memory before anything is written. The members callback must
    // neither open nor close the outer object, since the dialogs are appended to it afterwards.
    if (json) {
        std::string out;
        cj::Writer w(out, cj::Style::Pretty);
        w.begin_object();
        members(w);
        dialogs::write_dialogs_json(w, dialog_list);
        w.end_object();
        out.push_back('\n');
        write_text(stdout, out);
        std::fflush(stdout);
        return;
    }
    // The flag is passed to the callback because only the callback knows which parts came from the
    // page and need page_text.
    bool terminal = is_terminal(stdout);
    write_text(stdout, line(terminal) + "\n");
    std::fflush(stdout);
    dialogs::print_dialog_summaries(dialog_list);
}

std::string label(const std::optional<std::string>& used_ref, const std::optional<std::string>& used_selector,
                  bool terminal) {
    return output::page_text(interaction::target_label(used_ref, used_selector), terminal);
}

std::optional<std::string> opt_string(const args::Matches& m, std::string_view id) { return m.get<std::string>(id); }
std::string string_or_empty(const args::Matches& m, std::string_view id) {
    return m.get<std::string>(id).value_or(std::string());
}
// Without --timeout the limit is 30000 ms. Commands send this value to the daemon and also derive
// their own waiting time from it.
std::uint32_t timeout_ms(const args::Matches& m) { return m.get<std::uint32_t>("timeout").value_or(30000); }

// The client waits longer than the daemon is told to: a timeout of 30000 ms gives a limit of 45000
// ms for the write and again for the read.
template <class R, class P>
std::expected<R, CliError> call(const std::string& socket, std::string_view label_text, Method method, const P& params,
                                std::uint32_t timeout) {
    return business_rpc::call_sync<R>(socket, label_text, method, params, business_rpc::action_limit(timeout));
}

// Fails when no target is given. Press and wheel work without one, so they do not use this helper.
std::expected<target::Locator, CliError> locator(const args::Matches& m) {
    auto l = target::resolve_target(opt_string(m, "target"), opt_string(m, "ref"), opt_string(m, "selector"));
    if (!l) return std::unexpected(CliError(std::move(l.error())));
    return std::move(*l);
}

// Two layers: the expected carries a bad name as an error, while the inner optional is empty when
// no modifier was named, as with "" or ",". The field is then left unset instead of being sent as
// an empty list.
std::expected<std::optional<std::vector<pt::KeyModifier>>, CliError> modifiers_field(const args::Matches& m) {
    auto mods = interaction::parse_modifiers(string_or_empty(m, "modifiers"));
    if (!mods) return std::unexpected(CliError(ipc_client::local_error(fmt::format("--modifiers: {}", mods.error()))));
    if (mods->empty()) return std::optional<std::vector<pt::KeyModifier>>{};
    return std::optional<std::vector<pt::KeyModifier>>(std::move(*mods));
}

// Anything but "middle" or "right" means left, including a missing option.
pt::MouseButton button(const args::Matches& m) {
    auto b = string_or_empty(m, "button");
    if (b == "middle") return pt::MouseButton::Middle;
    if (b == "right") return pt::MouseButton::Right;
    return pt::MouseButton::Left;
}

// The daemon is ensured before the locator is checked, so with both at fault the daemon's error is
// the one reported. Hover, focus, blur, fill and select follow the same order.
std::expected<void, CliError> run_click(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    TRY_ASSIGN(mods, modifiers_field(m));
    pt::ClickParams p;
    p.session_id = string_or_empty(m, "session");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = loc.ref;
    p.selector = loc.selector;
    // The capture id and the image coordinates are forwarded as given and stay unset when absent;
    // no combination is checked here.
    p.capture_id = opt_string(m, "capture");
    p.image_x = m.get<double>("image_x");
    p.image_y = m.get<double>("image_y");
    p.button = button(m);
    p.click_count = static_cast<std::uint32_t>(m.get<std::uint64_t>("click_count").value_or(1));
    p.modifiers = std::move(mods);
    p.timeout_ms = timeout_ms(m);
    // Dereferencing the timeout is fine because the line above filled it; the other commands rely
    // on the same order.
    TRY_ASSIGN(r, bind::call(bind::click, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            // The output shows the ref or selector and the position from the reply, not the
            // arguments that were typed.
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            number(w, "x", r.x);
            number(w, "y", r.y);
        },
        [&](bool t) {
            return fmt::format("click ok tab={} target={} at=({}, {})", r.tab_id, label(r.used_ref, r.used_selector, t),
                               output::plain_number(r.x), output::plain_number(r.y));
        });
    return {};
}

// Works like run_click, without button, count or capture fields and with a settle time added.
std::expected<void, CliError> run_hover(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    TRY_ASSIGN(mods, modifiers_field(m));
    pt::HoverParams p;
    p.session_id = string_or_empty(m, "session");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.modifiers = std::move(mods);
    // The settle time defaults to 200 ms and is separate from the timeout.
    p.settle_ms = m.get<std::uint32_t>("settle").value_or(200);
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::hover, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            number(w, "x", r.x);
            number(w, "y", r.y);
        },
        [&](bool t) {
            return fmt::format("hover ok tab={} target={} at=({}, {})", r.tab_id, label(r.used_ref, r.used_selector, t),
                               output::plain_number(r.x), output::plain_number(r.y));
        });
    return {};
}

// Focus and blur have different parameter types with the same fields, so one template fills both.
// The session becomes an empty string when absent, while the tab id stays unset.
template <class Params>
Params focus_like(const args::Matches& m, const target::Locator& loc) {
    Params p;
    p.session_id = string_or_empty(m, "session");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.timeout_ms = timeout_ms(m);
    return p;
}

std::expected<void, CliError> run_focus(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    auto p = focus_like<pt::FocusParams>(m, loc);
    TRY_ASSIGN(r, bind::call(bind::focus, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            boolean(w, "focused", r.focused);
        },
        [&](bool t) {
            return fmt::format("focus ok tab={} target={} focused={}", r.tab_id, label(r.used_ref, r.used_selector, t),
                               r.focused);
        });
    return {};
}

// Reports the state before and after, so a blur on an element that never had focus can be told
// from one that took it away.
std::expected<void, CliError> run_blur(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    auto p = focus_like<pt::BlurParams>(m, loc);
    TRY_ASSIGN(r, bind::call(bind::blur, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            boolean(w, "was_focused", r.was_focused);
            boolean(w, "focused", r.focused);
        },
        [&](bool t) {
            return fmt::format("blur ok tab={} target={} was_focused={} focused={}", r.tab_id,
                               label(r.used_ref, r.used_selector, t), r.was_focused, r.focused);
        });
    return {};
}

std::expected<void, CliError> run_fill(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    pt::FillParams p;
    p.session_id = string_or_empty(m, "session");
    // A missing value becomes the empty string, so the call is still made.
    p.value = string_or_empty(m, "value");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    // Assigned only when the flag is given; otherwise the record's own default stands.
    if (m.flag("no_clear")) p.clear_before = false;
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::fill, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            // Only the length is printed, so the filled text, which may be a password, is not
            // repeated in the output.
            w.key("value_length");
            w.unsigned_integer(r.value_length);
        },
        [&](bool t) {
            return fmt::format("fill ok tab={} target={} length={}", r.tab_id, label(r.used_ref, r.used_selector, t),
                               r.value_length);
        });
    return {};
}

// A key press needs no target, so resolve_target is not used: --ref and --selector are passed on
// as typed, and both may be absent.
std::expected<void, CliError> run_press(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(mods, modifiers_field(m));
    pt::PressParams p;
    p.session_id = string_or_empty(m, "session");
    p.key = string_or_empty(m, "key");
    p.modifiers = std::move(mods);
    p.ref = opt_string(m, "ref");
    p.selector = opt_string(m, "selector");
    p.tab_id = m.get<std::int64_t>("tab_id");
    if (auto h = m.get<std::uint64_t>("hold_ms")) p.hold_ms = static_cast<std::uint32_t>(*h);
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::press, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            w.key("tab_id");
            w.signed_integer(r.tab_id);
            w.key("key");
            w.string(r.key);
            w.key("code");
            w.string(r.code);
            // JSON always has the array, even when it is empty, whereas the text line drops the
            // whole part.
            w.key("modifiers");
            w.begin_array();
            for (auto mod : r.modifiers) w.string(cj::wire_name(mod));
            w.end_array();
        },
        [&](bool t) {
            std::string mods_text;
            if (!r.modifiers.empty()) {
                // The leading space belongs to the optional part, so a press without modifiers
                // ends its line without a trailing blank. Two modifiers appear as "
                // modifiers=[a,b]", using their wire names.
                mods_text = " modifiers=[";
                for (std::size_t i = 0; i < r.modifiers.size(); ++i)
                    mods_text += (i ? "," : "") + std::string(cj::wire_name(r.modifiers[i]));
                mods_text += "]";
            }
            return fmt::format("press ok tab={} key={} code={}{}", r.tab_id, output::page_text(r.key, t),
                               output::page_text(r.code, t), mods_text);
        });
    return {};
}

std::expected<void, CliError> run_select(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(loc, locator(m));
    pt::SelectParams p;
    p.session_id = string_or_empty(m, "session");
    // Collects every value given, so several options can be chosen in one call.
    p.values = m.get_all<std::string>("values");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::select, socket, p, *p.timeout_ms));
    // Joins with commas and cleans each item separately: "a" and "b" give "a,b", and an empty list
    // gives an empty pair of brackets in the line.
    auto joined = [](const std::vector<std::string>& v, bool t) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + output::page_text(v[i], t);
        return s;
    };
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            boolean(w, "multiple", r.multiple);
            string_list(w, "selected_values", r.selected_values);
            string_list(w, "selected_labels", r.selected_labels);
        },
        [&](bool t) {
            return fmt::format("select ok tab={} target={} multiple={} values=[{}] labels=[{}]", r.tab_id,
                               label(r.used_ref, r.used_selector, t), r.multiple, joined(r.selected_values, t),
                               joined(r.selected_labels, t));
        });
    return {};
}

// ---- drag ----

constexpr std::string_view drag_range_message =
    "drag requires a finite nonzero delta, hold 0..5000ms, duration 1..5000ms and positive timeout";

bool is_zero(double v) { return v == 0.0; }  // minus zero compares equal

// Refuses blank text and infinite or NaN offsets before anything is sent. The untrimmed text is
// what goes on to resolve_target.
std::expected<pt::DragTarget, LocalError> build_drag_target(const std::string& text, double off_x, double off_y) {
    if (trim(text).empty() || !std::isfinite(off_x) || !std::isfinite(off_y))
        return std::unexpected(ipc_client::local_error("drag target must be nonempty and offsets finite"));
    // Cannot fail: both error cases for a given target need a ref or a selector as well, and
    // neither is passed. That is why loc is used unchecked.
    auto loc = target::resolve_target(text, std::nullopt, std::nullopt);
    pt::DragTarget t;
    t.ref = loc->ref;
    t.selector = loc->selector;
    // One nonzero part is enough to send the pair, so (0, 5) is sent whole, while (0, 0) leaves
    // the offset unset.
    if (!is_zero(off_x) || !is_zero(off_y)) t.offset = pt::DragPoint{off_x, off_y};
    return t;
}

}  // namespace

// The click-move-click gesture needs a daemon of protocol 1.7 or later within 1.x.
std::expected<void, CliError> require_click_move_click_support(const std::string& socket) {
    // Asks the daemon for its protocol version, at the cost of a separate status request. It has
    // to run before the gesture is sent.
    auto st = status::fetch_status(socket, std::chrono::milliseconds(0));
    if (!st) return std::unexpected(std::move(st.error()));
    if (!protocol::supports_click_move_click(st->protocol_version))
        return std::unexpected(
            CliError(ipc_client::local_error("click-move-click requires daemon protocol 1.7; use the matching daemon")));
    return {};
}

namespace {

// All argument checks come before daemon_socket, so a mistyped drag neither starts a daemon nor
// reaches one. The record ends up with either a target or a delta, never both.
std::expected<void, CliError> run_drag(const args::Matches& m, bool json) {
    auto local = [](std::string_view text) { return std::unexpected(CliError(ipc_client::local_error(std::string(text)))); };
    bool click_move_click = string_or_empty(m, "mode") == "click-move-click";
    auto to = opt_string(m, "to");
    std::uint32_t hold = m.get<std::uint32_t>("hold").value_or(0);
    std::uint32_t duration = m.get<std::uint32_t>("duration").value_or(500);
    std::uint32_t timeout = timeout_ms(m);
    // This mode has to end on an element, so a delta alone will not do, and it takes no hold time.
    // An omitted --hold counts as 0 and passes.
    if (click_move_click && (!to || hold != 0)) return local("click-move-click requires --to and --hold 0ms");
    auto source = build_drag_target(string_or_empty(m, "source"), m.get<double>("from_offset_x").value_or(0),
                                    m.get<double>("from_offset_y").value_or(0));
    if (!source) return std::unexpected(CliError(std::move(source.error())));
    pt::DragParams p;
    if (to) {
        auto dest = build_drag_target(*to, m.get<double>("to_offset_x").value_or(0), m.get<double>("to_offset_y").value_or(0));
        if (!dest) return std::unexpected(CliError(std::move(dest.error())));
        p.target = std::move(*dest);
    } else {
        double dx = m.get<double>("dx").value_or(0), dy = m.get<double>("dy").value_or(0);
        // One axis may be zero: (0, -5) is accepted, while (0, 0) would move nothing and is
        // refused.
        if (!std::isfinite(dx) || !std::isfinite(dy) || (is_zero(dx) && is_zero(dy))) return local(drag_range_message);
        p.delta = pt::DragPoint{dx, dy};
    }
    // The values are unsigned, so hold needs only its upper bound. Holds of 0 and 5000 pass, as do
    // durations of 1 and 5000; a timeout of 0 does not.
    if (hold > 5000 || duration < 1 || duration > 5000 || timeout < 1) return local(drag_range_message);
    // Unlike modifiers_field, this reports the parser's text without the option name and keeps an
    // empty list as a list.
    auto mods = interaction::parse_modifiers(string_or_empty(m, "modifiers"));
    if (!mods) return std::unexpected(CliError(ipc_client::local_error(mods.error())));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    if (click_move_click) {
        if (auto ok = require_click_move_click_support(socket); !ok) return std::unexpected(std::move(ok.error()));
    }
    p.session_id = string_or_empty(m, "session");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.source = std::move(*source);
    // Set only for this gesture; for any other mode text the field keeps its default.
    if (click_move_click) p.mode = pt::DragMode::ClickMoveClick;
    p.button = button(m);
    p.modifiers = std::move(*mods);
    p.hold_ms = hold;
    p.duration_ms = duration;
    p.observation_id = opt_string(m, "observation_id");
    p.timeout_ms = timeout;
    // The label becomes the front of the request id, which looks like "drag-1-" followed by eight
    // hexadecimal digits.
    TRY_ASSIGN(r, call<pt::DragResult>(socket, "drag-1", Method::ToolDrag, p, timeout));
    auto point = [](cj::Writer& w, std::string_view key, const pt::DragPoint& pnt) {
        w.key(key);
        w.begin_object();
        number(w, "x", pnt.x);
        number(w, "y", pnt.y);
        w.end_object();
    };
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            w.key("tab_id");
            w.signed_integer(r.tab_id);
            point(w, "source", r.source);
            point(w, "target", r.target);
        },
        [&](bool) {
            // Claims only that the input was delivered, since the reply's two points do not show
            // whether the page accepted the drop. The line holds nothing but numbers, so the
            // terminal flag is unused.
            return fmt::format("drag input delivered tab={} from=({}, {}) to=({}, {}); observe to verify", r.tab_id,
                               output::plain_number(r.source.x), output::plain_number(r.source.y),
                               output::plain_number(r.target.x), output::plain_number(r.target.y));
        });
    return {};
}

// ---- wheel, scroll-to ----

std::expected<void, CliError> run_wheel(const args::Matches& m, bool json) {
    auto local = [](std::string text) { return std::unexpected(CliError(ipc_client::local_error(std::move(text)))); };
    double dx = m.get<double>("delta_x").value_or(0), dy = m.get<double>("delta_y").value_or(0);
    // NaN and infinity are refused first, because NaN would pass the zero test that follows.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return local("wheel deltas must be finite numbers");
    if (is_zero(dx) && is_zero(dy)) return local("at least one of --delta-x or --delta-y must be non-zero");
    auto target_text = opt_string(m, "target"), ref = opt_string(m, "ref"), selector = opt_string(m, "selector");
    // Blank text is caught here, since resolve_target would take it for a selector.
    for (const auto* given : {&target_text, &ref, &selector})
        if (*given && trim(**given).empty()) return local("wheel target must not be empty");
    target::Locator loc;
    // No target at all is allowed and leaves both locator fields unset; resolve_target would
    // report that case as missing.
    if (target_text || ref || selector) {
        auto l = target::resolve_target(target_text, ref, selector);
        if (!l) return std::unexpected(CliError(std::move(l.error())));
        loc = std::move(*l);
    }
    // Modifiers are parsed before the daemon is ensured, so a bad name does not start one.
    TRY_ASSIGN(mods, modifiers_field(m));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::WheelParams p;
    p.session_id = string_or_empty(m, "session");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.delta_x = dx;
    p.delta_y = dy;
    p.modifiers = std::move(mods);
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::wheel, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            number(w, "x", r.x);
            number(w, "y", r.y);
            number(w, "delta_x", r.delta_x);
            number(w, "delta_y", r.delta_y);
        },
        [&](bool t) {
            // Judged by the reply rather than the arguments: when it names neither ref nor
            // selector, the line says "viewport-center" instead of the "?" that label would give.
            std::string where = r.used_ref || r.used_selector ? label(r.used_ref, r.used_selector, t) : "viewport-center";
            return fmt::format("wheel ok tab={} target={} at=({}, {}) delta=({}, {})", r.tab_id, where,
                               output::plain_number(r.x), output::plain_number(r.y), output::plain_number(r.delta_x),
                               output::plain_number(r.delta_y));
        });
    return {};
}

// Checks the locator first, so a wrong target is reported without contacting or starting a daemon.
std::expected<void, CliError> run_scroll_to(const args::Matches& m, bool json) {
    TRY_ASSIGN(loc, locator(m));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::ScrollToParams p;
    p.session_id = string_or_empty(m, "session");
    p.ref = loc.ref;
    p.selector = loc.selector;
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.timeout_ms = timeout_ms(m);
    TRY_ASSIGN(r, bind::call(bind::scroll_to, socket, p, *p.timeout_ms));
    print_result(
        json, r.dialogs,
        [&](cj::Writer& w) {
            write_used(w, r.tab_id, r.used_ref, r.used_selector);
            number(w, "x", r.x);
            number(w, "y", r.y);
            number(w, "width", r.width);
            number(w, "height", r.height);
        },
        [&](bool t) {
            // The four bounds are printed as x, y, width and height, in that order.
            return fmt::format("scroll-to ok tab={} target={} bounds=({}, {}, {}, {})", r.tab_id,
                               label(r.used_ref, r.used_selector, t), output::plain_number(r.x),
                               output::plain_number(r.y), output::plain_number(r.width), output::plain_number(r.height));
        });
    return {};
}

#undef TRY_ASSIGN

// Ties a command name to its function; all of them share this signature so that one table can hold
// them.
struct Entry {
    std::string_view name;
    std::expected<void, CliError> (*run)(const args::Matches&, bool);
};
// The single list behind both is_action and dispatch, so adding a line here makes a new command
// known to both at once.
constexpr Entry table[] = {{"click", run_click}, {"hover", run_hover},   {"focus", run_focus},
                           {"blur", run_blur},   {"fill", run_fill},     {"press", run_press},
                           {"select", run_select}, {"drag", run_drag},   {"wheel", run_wheel},
                           {"scroll-to", run_scroll_to}};

}  // namespace

// The match is exact and case-sensitive.
bool is_action(std::string_view name) {
    for (const auto& e : table)
        if (e.name == name) return true;
    return false;
}

// An unknown name runs nothing and returns success, so a caller that must tell the two apart asks
// is_action first.
std::expected<void, CliError> dispatch(std::string_view name, const args::Matches& m, bool json) {
    for (const auto& e : table)
        if (e.name == name) return e.run(m, json);
    return {};
}

}  // namespace actions

}  // namespace tolva::cli
