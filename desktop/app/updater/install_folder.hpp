#pragma once
// Which folder an update may replace. The install swaps the whole folder the executable lies in,
// so it replaces only a folder of the application's own: every entry in it is one the release
// holds, or one an earlier install put there. Each install writes the names it placed into the
// new tree (kInstallRecord), so a later release may drop one of them.
#include <expected>
#include <filesystem>
#include <string_view>

#include "desktop/app/updater/updater_error.hpp"

namespace desktop::app::updater {

// Top-level names, each ended by a NUL byte (a file name can hold any byte but "/" and NUL).
inline constexpr std::string_view kInstallRecord = ".quillary-install-entries";

// Refuses, before anything moves, an install root that holds an entry neither `staged` (the
// unpacked release) holds nor the root's record names. Otherwise writes the record into
// `staged`: its own entries and the root's (the very names found to be the application's), so
// the tree the swap moves out can be recognised and removed at the next start.
std::expected<void, OperationError> check_own_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& staged);

}  // namespace desktop::app::updater
