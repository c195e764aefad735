#pragma once
// `dialog` and `operation`: deciding the native dialogs a page holds open, and collecting (or
// cancelling) the action such a dialog suspended, instead of repeating it.

#include <expected>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::dialog_control {

inline constexpr std::string_view save_hint =
    "Use operation await with --out PATH and optional --overwrite to save this retained download; do not repeat the "
    "browser action";

std::expected<void, CliError> dispatch_dialog(const args::Matches& sub);
std::expected<void, CliError> dispatch_operation(const args::Matches& sub);

}  // namespace tolva::cli::dialog_control
