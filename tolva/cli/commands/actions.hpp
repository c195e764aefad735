#pragma once
// The element action commands (click, hover, focus, blur, fill, press, select, drag, wheel,
// scroll-to) and the pieces they share with other page commands: the element locator, the
// modifier list, the target label and the dialog summaries.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/interaction.hpp"

namespace common::json {
class Writer;
}

namespace tolva::cli {

namespace target {
struct Locator {
    std::optional<std::string> ref;
    std::optional<std::string> selector;
};
std::expected<Locator, LocalError> resolve_target(std::optional<std::string> target, std::optional<std::string> ref,
                                                  std::optional<std::string> selector);
}  // namespace target

namespace interaction {
std::expected<std::vector<protocol::tools::KeyModifier>, std::string> parse_modifiers(std::string_view text);
std::string target_label(const std::optional<std::string>& used_ref, const std::optional<std::string>& used_selector);
}  // namespace interaction

namespace output {
// Shortest text that reads back to the same double, without exponent or a trailing ".0".
std::string plain_number(double v);
// Page-controlled text as it may be shown: unchanged into a pipe or file; on a terminal, C0
// and C1 control characters other than line feed and tab become U+FFFD.
std::string page_text(std::string_view text, bool terminal);
// The same for text that must stay on its own line of a report: on a terminal a line feed or
// tab inside it becomes U+FFFD too, so it cannot start a line that looks like another entry.
std::string line_text(std::string_view text, bool terminal);
}  // namespace output

namespace dialogs {
// The text lines of the dialogs handled during an action, on standard output after the command's
// own lines, for every command that reports them.
void print_dialog_summaries(const std::vector<protocol::tools::JavaScriptDialogInfo>& dialogs);
// The "dialogs" member of a JSON reply, left out when no dialog was handled.
void write_dialogs_json(common::json::Writer& w, const std::vector<protocol::tools::JavaScriptDialogInfo>& dialogs);
}  // namespace dialogs

namespace actions {
// Dispatches one element action by its sub-command name; false when `name` is none of them.
bool is_action(std::string_view name);
std::expected<void, CliError> dispatch(std::string_view name, const args::Matches& m, bool json);
// The click-move-click gesture needs a daemon of protocol 1.7 or later within 1.x.
std::expected<void, CliError> require_click_move_click_support(const std::string& socket);
}  // namespace actions

}  // namespace tolva::cli
