#pragma once
// `debug`: one network-debug call through the daemon, its evidence printed as indented JSON
// within a byte budget, or a recording saved as a new export file; `capabilities` without a
// session is answered offline.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/debug_rule.hpp"

namespace tolva::cli::debug {

struct DebugArgs {
    std::string action;
    std::optional<std::string> id;
    std::optional<std::string> session;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> run_id;
    std::optional<std::string> name;
    std::optional<std::uint64_t> since;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> part;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> max_chars;
    std::optional<std::string> pointer;
    std::optional<std::string> rule;
    std::optional<std::filesystem::path> rule_file;
    std::optional<std::string> replay;
    std::optional<std::filesystem::path> replay_file;
    std::optional<std::uint32_t> budget;
    std::optional<std::uint32_t> slow_ms;
    std::optional<std::uint32_t> window_ms;
    bool include_controlled = false;
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::optional<std::string> resource_type;
    std::optional<std::uint16_t> status;
    std::optional<std::string> state;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> fields;
    std::optional<std::uint32_t> wait_ms;
    std::optional<std::string> command_id;
    std::optional<std::filesystem::path> output;
};

inline constexpr std::size_t max_options_bytes = 81920;
inline constexpr std::uint32_t default_budget = 65536;

DebugArgs read_args(const args::Matches& m);

// A rule or replay definition from its file or inline text, at most 80 KiB; none when neither.
std::expected<std::optional<std::string>, LocalError> read_debug_options(const std::optional<std::filesystem::path>& file,
                                                                        const std::optional<std::string>& inline_text);

// The checks of the options against the action, then the wire parameters.
std::expected<protocol::tools::DebugParams, LocalError> build_debug_params(DebugArgs args);

nlohmann::json cli_metadata();

std::expected<void, CliError> dispatch(DebugArgs args, bool json);

}  // namespace tolva::cli::debug
