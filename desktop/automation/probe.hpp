#pragma once
// Which browser profiles have the extension installed, read from the browsers' own folders.
// Linux: Chrome and Edge profiles under ~/.config; their installs under /opt and as Flatpak
// launchers (system and user). Browsers from sandboxed packages (Flatpak, Snap) keep their
// profiles elsewhere and those are not scanned.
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

// The browser's executable in each folder applications are installed in, the system's first,
// then the user's own (none of those without HOME).
std::vector<std::filesystem::path> application_executables(std::string_view browser);
// "detected" at the first regular file; otherwise "unknown" when a look failed other than by
// the file being absent, or the user's folders could not be looked at; else "not_detected".
std::string installation_evidence(const std::vector<std::filesystem::path>& executables, bool home_set);
// (installation, extension) evidence words for "chrome" or "edge".
std::pair<std::string, std::string> environment_evidence(std::string_view browser);

}  // namespace desktop::automation::extension_probe
