#pragma once
// The tolva home folder as the daemon finds it, with the error in the command line's form.

#include <expected>
#include <filesystem>

#include "tolva/ipc_client/error.hpp"

namespace tolva::cli {

std::expected<std::filesystem::path, ipc_client::LocalError> tolva_home();
// The home, created private (with run/) when missing.
std::expected<std::filesystem::path, ipc_client::LocalError> ensure_tolva_home();

}  // namespace tolva::cli
