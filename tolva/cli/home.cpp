/*
 * Both functions delegate to the daemon's path code and, on failure, copy the message, causes and
 * OS error into a LocalError, which the command line's error type can hold directly.
 */
#include "tolva/cli/home.hpp"

#include "tolva/daemon/paths.hpp"

namespace tolva::cli {

std::expected<std::filesystem::path, ipc_client::LocalError> tolva_home() {
    auto home = daemon::paths::tolva_home();
    if (!home) return std::unexpected(ipc_client::LocalError{home.error().message, home.error().causes, home.error().os_error});
    return *home;
}

std::expected<std::filesystem::path, ipc_client::LocalError> ensure_tolva_home() {
    auto home = daemon::paths::ensure_tolva_home();
    if (!home) return std::unexpected(ipc_client::LocalError{home.error().message, home.error().causes, home.error().os_error});
    return *home;
}

}  // namespace tolva::cli
