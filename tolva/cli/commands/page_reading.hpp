#pragma once
// Commands that read from a page without acting on it: `evaluate`, `get-html`, and the
// buffered `console` and `network` read-outs.

#include <expected>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::page_reading {

std::expected<void, CliError> evaluate(const args::Matches& m, bool json);
std::expected<void, CliError> get_html(const args::Matches& m, bool json);
std::expected<void, CliError> console(const args::Matches& m, bool json);
std::expected<void, CliError> network(const args::Matches& m, bool json);

}  // namespace tolva::cli::page_reading
