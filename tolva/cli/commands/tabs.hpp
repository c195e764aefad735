#pragma once
// The `tab` sub-commands (list, create, close, select, borrow, return) and `window resize`.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/tabs.hpp"

namespace tolva::cli::tab {

// The aligned text table of `tab list`, or "(no tabs)\n".
std::string render_tab_table(const std::vector<protocol::tools::TabInfo>& tabs);

std::expected<void, CliError> dispatch(const args::Matches& tab, bool json);
std::expected<void, CliError> dispatch_window(const args::Matches& window, bool json);

}  // namespace tolva::cli::tab
