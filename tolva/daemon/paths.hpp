#pragma once
// The tool home and the fixed paths under it. Nothing is cached: every call reads the
// environment again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "tolva/daemon/error.hpp"

namespace tolva::daemon::paths {

inline constexpr std::string_view HOME_HINT =
    "set TOLVA_HOME to a writable private directory; when using a host daemon, use the same shared directory "
    "and allow access to it and its IPC endpoint in the sandbox settings";

// TOLVA_HOME when set to a non-empty value, else the user's home joined with ".tolva".
std::expected<std::filesystem::path, Error> tolva_home();
// Creates the home and run/ when missing and narrows both to 0700.
std::expected<std::filesystem::path, Error> ensure_tolva_home();
std::expected<std::filesystem::path, Error> sock_path();
std::expected<std::filesystem::path, Error> replacement_failure_path(std::uint32_t pid);
std::expected<std::filesystem::path, Error> info_path();
std::expected<std::filesystem::path, Error> lock_path();

}  // namespace tolva::daemon::paths
