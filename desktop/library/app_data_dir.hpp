#pragma once
// The application's data folder, and the handle through which the library store finds it.
// On Linux it is $XDG_DATA_HOME/<app>, or ~/.local/share/<app> when that is unset.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace desktop::library {

inline constexpr std::string_view kAppDirName = "quillary";

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_name = kAppDirName);
// $XDG_CACHE_HOME/<app>, or ~/.cache/<app>.
std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view app_name = kAppDirName);

// What the store needs of the application: its data folder. Tests point it at a temporary
// folder.
struct App {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;

    static App system();
    static App at(std::filesystem::path dir);
};

}  // namespace desktop::library
