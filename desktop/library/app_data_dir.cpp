/*
 * Resolves the per-user data and cache folders from the environment, falling back to the home
 * directory, and wraps the data folder in an App that either looks it up anew at each call or
 * hands back a fixed path.
 */
#include "desktop/library/app_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace desktop::library {

namespace {

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::filesystem::path fallback,
                                                          std::string_view app_name, std::string_view what) {
    const char* xdg = std::getenv(variable);
    // The XDG rules ignore a relative value.
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(app_name);
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    // An unset or empty HOME falls through to the password database, and the lookup fails when
    // that names no home either. With XDG_DATA_HOME=data and HOME=/home/u, the relative value is
    // passed over and the data folder lies under /home/u/.local/share.
    if (home_dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty())
        return std::unexpected("unable to resolve the application " + std::string(what) + " directory: no home directory");
    return std::filesystem::path(home_dir) / fallback / std::string(app_name);
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_name) {
    return xdg_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share", app_name, "data");
}

std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view app_name) {
    return xdg_dir("XDG_CACHE_HOME", ".cache", app_name, "cache");
}

App App::system() {
    return App{[] { return app_data_dir(); }};
}

App App::at(std::filesystem::path dir) {
    return App{[dir = std::move(dir)]() -> std::expected<std::filesystem::path, std::string> { return dir; }};
}

}  // namespace desktop::library
