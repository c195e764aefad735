#pragma once
// Commands that move a tab or wait on the daemon: navigate (with its `back` and `forward`
// forms), navigate-back, navigate-forward, reload, wait-ms and wait-for-navigation.

#include <expected>
#include <string_view>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::navigate {

bool is_navigation(std::string_view name);
std::expected<void, CliError> dispatch(std::string_view name, const args::Matches& m, bool json);

}  // namespace tolva::cli::navigate
