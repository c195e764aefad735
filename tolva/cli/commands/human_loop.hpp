#pragma once
// `tolva request-help`: asks the person at the browser to finish a step inside the page and
// reports how it ended. Every outcome, refusal and time-out included, is a successful command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/help.hpp"

namespace tolva::cli::human_loop {

struct RequestHelpArgs {
    std::string session;
    std::string prompt;
    std::optional<std::string> title;
    std::optional<std::int64_t> tab_id;
    std::vector<std::string> target;
    std::uint32_t timeout = 300000;
    std::optional<std::string> completion_criteria;
};

RequestHelpArgs read_args(const args::Matches& m);

// "@e3" and "e12" (after trimming) are references kept as written; anything else a selector.
protocol::tools::HelpTarget parse_target(std::string_view text);

// The criteria text as JSON; the error text of the reader on failure.
std::expected<protocol::tools::HelpCompletionCriteria, std::string> parse_criteria(std::string_view text);

// The params of tool.request_help as sent (before the call path adds its context).
std::expected<protocol::tools::RequestHelpParams, CliError> build_params(const RequestHelpArgs& args);

std::string result_text(const protocol::tools::RequestHelpResult& r, bool terminal);
std::string result_json(const protocol::tools::RequestHelpResult& r);

std::expected<void, CliError> dispatch(const RequestHelpArgs& args, bool json);

}  // namespace tolva::cli::human_loop
