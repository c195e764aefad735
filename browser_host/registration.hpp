#pragma once
// Registers quillary-browser-host with Chrome and Edge: one native-messaging manifest per
// (browser, host name), rewritten only when its bytes differ.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::browser_host_registration {

struct BrowserFolder {
    std::string_view browser;
    std::filesystem::path relative;  // from the home folder to the browser's user-data folder
    bool all_hosts;                  // false: only the primary host name
};

// Linux user-data folders, in registration order: Chrome, then Edge.
const std::vector<BrowserFolder>& browser_folders();

// The manifest bytes for one host: pretty JSON, keys in byte order, no final newline.
std::string manifest_text(std::string_view host_name, std::string_view origin, std::string_view host_path);

// Writes the manifests for a host executable beside `app_exe`, under `home`. The error is the
// text the callers show.
std::expected<void, std::string> register_with(const std::filesystem::path& home, const std::filesystem::path& app_exe);

// The same for the running executable and the user's home folder.
std::expected<void, std::string> register_host();

}  // namespace bridge::browser_host_registration
