#pragma once
// Which browser profiles have the extension installed, read from the browsers' own folders.
// Linux: Chrome and Edge profiles under ~/.config and their installs under /opt. Browsers
// from sandboxed packages (Flatpak, Snap) keep their profiles elsewhere and are not scanned.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop::automation::extension_probe {

std::optional<std::filesystem::path> browser_user_data_root(std::string_view browser);
std::expected<std::vector<std::string>, std::string> installed_extension_profiles(const std::filesystem::path& root,
                                                                                 std::string_view extension_id);

struct Found {
    std::string extension_id;
    std::optional<std::string> detected;     // "chrome" or "edge"
    std::optional<std::string> recommended;  // "chrome" when found nowhere
};
std::expected<Found, std::string> probe(std::string_view brand, bool edge_enabled);
// {"extensionId", "detectedBrowser", "recommendedBrowser"}.
std::string found_json_text(const Found& f);

std::pair<std::string, std::string> environment_evidence(std::string_view browser);

}  // namespace desktop::automation::extension_probe
