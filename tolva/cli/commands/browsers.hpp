#pragma once
// `tolva browsers` and the connected-browser table that failed session starts print too.

#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::cli::browsers {

// One browser.list request straight over the daemon socket with its own limits: the limit
// applies to the write and again to the read.
std::expected<std::vector<protocol::tools::BrowserStatusEntry>, CliError> list_browsers_raw(
    const std::string& socket, std::optional<std::uint64_t> wait_ms, std::chrono::milliseconds limit);

// The entries of a daemon error's `browsers` member that read as browser entries; never fails.
std::vector<protocol::tools::BrowserStatusEntry> browsers_from_error_data(const std::optional<nlohmann::json>& data);

// INSTANCE, BROWSER, LABEL, SESSIONS, each row indented by two spaces. `terminal`: whether the
// stream is one, so extension-reported texts lose their control characters.
std::string connected_browser_table(const std::vector<protocol::tools::BrowserStatusEntry>& list, bool terminal);

// The five-column table of the command (with EXT) and its unresponsive notes.
std::string browsers_table(const std::vector<protocol::tools::BrowserStatusEntry>& list, bool terminal);

std::expected<void, CliError> dispatch(bool json);

}  // namespace tolva::cli::browsers
