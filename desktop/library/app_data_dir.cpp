#include "desktop/library/app_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace desktop::library {

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_name) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(app_name);
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return std::unexpected(std::string("unable to resolve the application data directory: no home directory"));
    return std::filesystem::path(home_dir) / ".local" / "share" / std::string(app_name);
}

App App::system() {
    return App{[] { return app_data_dir(); }};
}

App App::at(std::filesystem::path dir) {
    return App{[dir = std::move(dir)]() -> std::expected<std::filesystem::path, std::string> { return dir; }};
}

}  // namespace desktop::library
