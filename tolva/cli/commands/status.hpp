#pragma once
// `tolva status`, the one daemon status fetch every command shares, and the protocol gate that
// refuses an option the running daemon is too old for.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::cli {

// A browser wait from the environment: decimal milliseconds with an optional leading "+",
// capped at 60 s; unset or unreadable values are absent.
std::optional<std::chrono::milliseconds> browser_wait_from_env(std::string_view name);

inline constexpr std::string_view env_browser_wait = "TOLVA_BROWSER_WAIT_MS";
inline constexpr std::chrono::milliseconds max_browser_wait{60000};

// Fails with the `unsupported` refusal naming the operation and both versions when the daemon's
// protocol fails `supported`; a failed status fetch comes back unchanged.
std::expected<void, CliError> require_daemon_protocol(const std::string& socket, std::string_view operation,
                                                      std::string_view required, bool (*supported)(std::string_view));

namespace status {

// One system.status call; a non-zero wait asks the daemon to wait for a browser first.
std::expected<protocol::tools::StatusResult, CliError> fetch_status(const std::string& socket,
                                                                    std::chrono::milliseconds wait);

// "59s", "1m 01s", "1h 01m 01s".
std::string format_uptime(std::uint64_t secs);

// The text report: eight lines for standard output, and the version-skew notice for standard
// error (empty when no browser is skewed). `terminal`: whether the stream is one, so texts the
// daemon or an extension reports lose their control characters.
std::string report_lines(const protocol::tools::StatusResult& s, bool terminal);
std::string skew_notice(const protocol::tools::StatusResult& s, bool terminal);

std::expected<void, CliError> run(bool json);

}  // namespace status

}  // namespace tolva::cli
