#include "tolva/cli/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tolva::cli {

std::expected<std::filesystem::path, ipc_client::LocalError> tolva_home() {
    if (const char* h = std::getenv("TOLVA_HOME"); h && *h) return std::filesystem::path(h);
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".tolva";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".tolva";
    return std::unexpected(ipc_client::local_error(
        "could not determine user home directory; set TOLVA_HOME to a writable private directory; when using a host "
        "daemon, use the same shared directory and allow access to it and its IPC endpoint in the sandbox settings"));
}

}  // namespace tolva::cli
