#pragma once
// `wait-for-element`: one watched wait in the browser; a budget that runs out is an ordinary,
// unsatisfied result.

#include <expected>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::waits {

std::expected<void, CliError> dispatch_wait_for_element(const args::Matches& m, bool json);

}  // namespace tolva::cli::waits
