#pragma once
// `tolva record start|stop`: a user-action recording in a session of its own, exported as a
// trace bundle directory.

#include <expected>
#include <filesystem>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/commands/record_export.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::record {

std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

// Prints what a successful export wrote: one text line, or one compact JSON object.
std::expected<void, CliError> render_saved_trace(const protocol::tools::RecordedTrace& trace,
                                                 const std::filesystem::path& output, const bundle::ExportedBundle& outcome,
                                                 bool json);

}  // namespace tolva::cli::record
