#pragma once
// `tolva logs`: prints the end of the daemon's newest log file and can follow it across rotation
// and truncation.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::logs {

struct LogsCmd {
    bool follow = false;
    std::uint64_t lines = 200;
};

void declare_logs(args::Command& command);
LogsCmd read_logs_cmd(const args::Matches& matches);

// The newest file whose name begins with "daemon.log" in `home`; none when there is none or
// the home cannot be inspected.
std::expected<std::optional<std::filesystem::path>, LocalError> latest_log_file(const std::filesystem::path& home);

struct RunOptions {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::chrono::milliseconds poll_interval{200};
    // Following ends when this returns true (tests); the command itself follows until a signal.
    std::function<bool()> stop;
};

std::expected<void, LocalError> run(std::uint64_t lines, bool follow);
std::expected<void, LocalError> run_in(const std::filesystem::path& home, std::uint64_t lines, bool follow,
                                       const RunOptions& options);

}  // namespace tolva::cli::logs
