/*
 * Looks on disk for two separate things, browser profiles that hold the extension and installed
 * browser executables, and reports them as a result, as JSON text or as evidence words. Both
 * questions start from HOME and a browser word, "chrome" or "edge". The profile scan feeds two
 * callers: the probe stops at the first hit or error, while the evidence path turns errors into
 * "unknown" and keeps looking. Nothing is cached, so each call reads the folders again.
 */
#include "desktop/automation/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "browser_host/config.hpp"
#include "desktop/automation/runner.hpp"

namespace desktop::automation::extension_probe {

namespace fs = std::filesystem;

namespace {

// A missing folder counts as an empty one, which lets callers ask for paths that may not exist
// without testing first. Other failures come back as the error text.
std::expected<std::vector<fs::directory_entry>, std::string> read_directory(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::directory_entry>{};
    if (ec) return std::unexpected(ec.message());
    std::vector<fs::directory_entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        out.push_back(*it);
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends as if the
    // listing were complete. Without this check a partial listing would pass as a full one.
    if (ec) return std::unexpected(ec.message());
    return out;
}

// With ids {a, b}, "chrome" gets {a} and other browsers get {a, b}. The empty test must come
// first, because front() on an empty vector is undefined.
std::vector<std::string> ids_for(std::string_view browser, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    if (browser == "chrome") return {ids.front()};
    return ids;
}

// Where each browser's executable lies inside a folder applications are installed in.
struct InstallFolder {
    const char* folder;  // absolute, or under HOME when `in_home`
    bool in_home;
    const char* chrome;
    const char* edge;
};
#if defined(__APPLE__)
constexpr InstallFolder kInstallFolders[] = {
    {"/Applications", false, "Google Chrome.app/Contents/MacOS/Google Chrome", "Microsoft Edge.app/Contents/MacOS/Microsoft Edge"},
    {"Applications", true, "Google Chrome.app/Contents/MacOS/Google Chrome", "Microsoft Edge.app/Contents/MacOS/Microsoft Edge"},
};
#else
// The vendors' packages install under /opt; Flatpak exports a launcher per application, for
// the whole system and for the user's own installations.
constexpr InstallFolder kInstallFolders[] = {
    {"/opt", false, "google/chrome/chrome", "microsoft/msedge/msedge"},
    {"/var/lib/flatpak/exports/bin", false, "com.google.Chrome", "com.microsoft.Edge"},
    {".local/share/flatpak/exports/bin", true, "com.google.Chrome", "com.microsoft.Edge"},
};
#endif

}  // namespace

std::optional<fs::path> browser_user_data_root(std::string_view browser) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    if (browser == "chrome") return fs::path(home) / ".config/google-chrome";
    if (browser == "edge") return fs::path(home) / ".config/microsoft-edge";
    return std::nullopt;
}

// Returns the sorted names of the folders directly under root that hold
// Extensions/<id>/<version>/manifest.json as a regular file. A missing root gives an empty list,
// but one unreadable entry fails the whole scan.
std::expected<std::vector<std::string>, std::string> installed_extension_profiles(const fs::path& root, std::string_view id) {
    auto entries = read_directory(root);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> found;
    for (const auto& e : *entries) {
        std::error_code ec;
        // The link itself is examined here, so a symlinked profile folder is skipped; version
        // folders below are checked through their links.
        auto st = e.symlink_status(ec);
        if (ec) return std::unexpected(ec.message());
        if (!fs::is_directory(st)) continue;
        // Folders in root that are not profiles need no special case: they lack this path and
        // yield an empty list.
        auto versions = read_directory(e.path() / "Extensions" / std::string(id));
        if (!versions) return std::unexpected(versions.error());
        for (const auto& v : *versions) {
            auto vst = v.status(ec);
            if (ec) return std::unexpected(ec.message());
            if (!fs::is_directory(vst)) continue;
            struct stat mst {};
            auto manifest = v.path() / "manifest.json";
            if (::stat(manifest.c_str(), &mst) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            if (S_ISREG(mst.st_mode)) {
                found.push_back(utf8_lossy(e.path().filename().string()));
                // One valid version is enough; going on would list the profile once per version.
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Chrome is tried before Edge, so a hit in both reports "chrome". An error in Chrome's folders
// returns before Edge is looked at.
std::expected<Found, std::string> probe(std::string_view brand, bool edge_enabled) {
    auto first = bridge::extension_id(brand, "production");
    if (!first) return std::unexpected(std::string("Unsupported extension brand"));
    auto ids = bridge::extension_ids(brand, "production");
    std::vector<std::string_view> browsers{"chrome"};
    if (edge_enabled) browsers.push_back("edge");
    for (auto b : browsers) {
        for (const auto& id : ids_for(b, ids)) {
            auto root = browser_user_data_root(b);
            if (!root) return std::unexpected(std::string("Browser user data location is unavailable"));
            auto profiles = installed_extension_profiles(*root, id);
            if (!profiles) return std::unexpected(profiles.error());
            if (!profiles->empty()) return Found{id, std::string(b), std::nullopt};
        }
    }
    return Found{*first, std::nullopt, std::string("chrome")};
}

std::string found_json_text(const Found& f) {
    nlohmann::ordered_json j;
    j["extensionId"] = f.extension_id;
    j["detectedBrowser"] = f.detected ? nlohmann::ordered_json(*f.detected) : nlohmann::ordered_json(nullptr);
    j["recommendedBrowser"] = f.recommended ? nlohmann::ordered_json(*f.recommended) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

std::vector<fs::path> application_executables(std::string_view browser) {
    std::vector<fs::path> out;
    if (browser != "chrome" && browser != "edge") return out;
    const char* home = std::getenv("HOME");
    for (const auto& f : kInstallFolders) {
        fs::path folder = f.folder;
        if (f.in_home) {
            if (!home || !*home) continue;
            folder = fs::path(home) / folder;
        }
        // The choice between two columns relies on the check at the top, since any other word
        // would be taken for Edge.
        out.push_back(folder / (browser == "chrome" ? f.chrome : f.edge));
    }
    return out;
}

std::string installation_evidence(const std::vector<fs::path>& executables, bool home_set) {
    bool failed = false;
    for (const auto& path : executables) {
        struct stat st {};
        // stat follows links, so a launcher that links to a regular file counts.
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) return "detected";
            continue;
        }
        // The failure is only remembered, as a later path may still match: permission denied and
        // then a regular file gives "detected", permission denied and then absent gives "unknown".
        if (errno != ENOENT) failed = true;
    }
    // Without HOME the user's own folders were never looked at.
    return failed || !home_set ? "unknown" : "not_detected";
}

std::pair<std::string, std::string> environment_evidence(std::string_view browser) {
    if (browser != "chrome" && browser != "edge") return {"unknown", "unknown"};
    const char* home = std::getenv("HOME");
    std::string install = installation_evidence(application_executables(browser), home && *home);
    auto root = browser_user_data_root(browser);
    auto ids = ids_for(browser, bridge::extension_ids("orvan", "production"));
    if (!root || ids.empty()) return {install, "unknown"};
    std::string ext = "not_detected";
    for (const auto& id : ids) {
        auto profiles = installed_extension_profiles(*root, id);
        if (!profiles) {
            // Nothing sets the word back to "not_detected", so one failed scan keeps "unknown"
            // unless a later id is found.
            ext = "unknown";
            continue;
        }
        if (!profiles->empty()) {
            ext = "detected";
            break;
        }
    }
    return {install, ext};
}

}  // namespace desktop::automation::extension_probe
