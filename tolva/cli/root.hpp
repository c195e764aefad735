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
#include "tolva/protocol/version.hpp"

namespace tolva::cli {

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
// The root command for one command line: every sub-command is named and described, but only
// those whose name occurs among `words` get their arguments and nested commands. The parser
// enters a sub-command only through a word naming it, so the parse is the same as with the
// whole tree; the start-up is cheaper.
args::Command root_command(const std::vector<std::string>& words);

}  // namespace tolva::cli
