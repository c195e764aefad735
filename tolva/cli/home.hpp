#pragma once
// The tolva home folder: TOLVA_HOME when set to a non-empty value, else ".tolva" in the user's
// home folder.

#include <expected>
#include <filesystem>

#include "tolva/ipc_client/error.hpp"

namespace tolva::cli {

std::expected<std::filesystem::path, ipc_client::LocalError> tolva_home();

}  // namespace tolva::cli
