#pragma once
// `snapshot` and `observe`: one tab of a session read as referenced text through the daemon.

#include <expected>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::observation {

std::expected<void, CliError> snapshot(const args::Matches& m, bool json);
std::expected<void, CliError> observe(const args::Matches& m, bool json);

}  // namespace tolva::cli::observation
