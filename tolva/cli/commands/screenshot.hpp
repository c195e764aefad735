#pragma once
// `screenshot`: a viewport or element capture in one reply, or a full-page capture pulled from
// the daemon in checked chunks; either way the file appears complete or not at all.

#include <expected>
#include <filesystem>
#include <string>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::screenshot {

// $TMPDIR (or the system's temporary folder) / "tolva-screenshot-<unix-ms>.png".
std::filesystem::path default_output_path();

std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

}  // namespace tolva::cli::screenshot
