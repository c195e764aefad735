#pragma once
// The root command `tolva`: its global options, its 48 sub-commands in their fixed order, and
// the reading of the global options from a parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"

namespace tolva::cli {

inline constexpr std::string_view tolva_version = "0.4.1";

struct GlobalFlags {
    std::optional<std::string> context;
    std::vector<std::string> depends_on;
    std::optional<std::string> observation;
    std::optional<nlohmann::json> expect;
    bool json = false;
    bool quiet = false;
    std::uint8_t verbose = 0;
};

// Adds the seven global options to a command.
void declare_global_flags(args::Command& command);
GlobalFlags read_global_flags(const args::Matches& root_matches);

// One row of the sub-command table.
struct SubcommandSpec {
    std::string_view name;
    std::string_view about;
    void (*declare)(args::Command&);  // the options record's declarations; may be null
    bool hidden = false;
};

const std::vector<SubcommandSpec>& subcommand_table();

// Builds the whole root command afresh.
args::Command root_command();

}  // namespace tolva::cli
