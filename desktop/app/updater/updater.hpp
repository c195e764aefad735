#pragma once
// The desktop application's self-update: the release feed, the signed download and the
// replacement of the per-user install root (the executable's folder), and the two front-end
// commands on top of them.
//
// On Linux the artifact is a gzip tar of the install root. It is streamed to a private file
// under a size cap and its minisign signature is verified before anything else is touched;
// the tree is unpacked beside the root, and, when the root is the application's own folder
// (install_folder.hpp), synced, swapped in with one RENAME_EXCHANGE; the old tree is removed
// at the next start.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/minisign/minisign.hpp"
#include "common/semver/semver.hpp"
#include "desktop/app/updater/updater_error.hpp"

namespace desktop::app::updater {

// The builds a release feed knows: the operating-system name and processor name that fill the
// endpoint's {{target}} and {{arch}}, and the key of the build's entry in a manifest's
// `platforms` (also the target written into log lines and errors).
struct UpdateTarget {
    std::string_view os;
    std::string_view arch;
    std::string_view key;
};
inline constexpr std::array<UpdateTarget, 2> kUpdateTargets = {{
    {"darwin", "x86_64", "darwin-x86_64"},
    {"linux", "x86_64", "linux-x86_64"},
}};
constexpr std::optional<UpdateTarget> update_target(std::string_view os, std::string_view arch) {
    for (const auto& t : kUpdateTargets) {
        if (t.os == os && t.arch == arch) return t;
    }
    return std::nullopt;
}

#if defined(__APPLE__)
inline constexpr std::string_view kBuildOs = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOs = "linux";
#else
inline constexpr std::string_view kBuildOs = "";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "aarch64";
#else
inline constexpr std::string_view kBuildArch = "";
#endif
static_assert(update_target(kBuildOs, kBuildArch).has_value(),
              "this build's operating system and processor have no row in kUpdateTargets");

// This build's target.
inline constexpr UpdateTarget kBuildTarget = *update_target(kBuildOs, kBuildArch);
inline constexpr std::string_view kTargetOs = kBuildTarget.os;
inline constexpr std::string_view kTargetArch = kBuildTarget.arch;
inline constexpr std::string_view kTarget = kBuildTarget.key;
inline constexpr std::string_view kKeySettingName = "UPDATER_PUBLIC_KEY";

// The build-time settings, and where this installation lives.
struct Settings {
    std::string public_key;  // base64 of a minisign public-key file
    std::string endpoints;   // URLs separated by commas or line breaks; blank: the default list
    std::string current_version;
    std::filesystem::path install_root;  // the executable's folder
    std::filesystem::path executable;    // recorded at start; the path a restart runs
    std::uint64_t max_artifact_bytes = std::uint64_t(1) << 30;
    // The whole feed request, and the window over which a feed or artifact transfer must average
    // at least the HTTP client's least rate; tests shorten both.
    std::chrono::milliseconds feed_timeout{60000};
    std::chrono::seconds low_speed_time{30};
};
void set_settings(Settings settings);
Settings settings();
// The default endpoint list (a development feed).
std::string_view default_endpoints();

// What an install needs of the rest of the application.
struct Hooks {
    std::function<void()> retry_distribution;  // the distribution record's retry
    std::function<void()> shutdown_automation; // the exit cleanup, waited for
    std::function<void()> clear_exit_flags;     // after a failed install
    std::function<void()> restart;              // runs Settings::executable; does not return
};
void set_hooks(Hooks hooks);
Hooks hooks();

struct Release {
    std::string version;  // as the feed wrote it
    common::semver::Version parsed;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // "2025-01-14 8:30:00.0 +00:00:00"
    std::string url;
    std::string signature;  // base64 of the signature file
};

class Updater {
public:
    std::expected<std::optional<Release>, OperationError> check() const;
    // Streams the artifact into a private file under the size cap and verifies it; answers the
    // verified file, which the caller removes.
    std::expected<std::filesystem::path, OperationError> download(
        const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
        const std::function<void()>& on_finish) const;
    std::expected<void, OperationError> install(const std::filesystem::path& artifact) const;

    common::minisign::PublicKey key;
    std::vector<std::string> endpoints;
    std::string current_version;
    std::filesystem::path install_root;
    std::filesystem::path executable;
    std::uint64_t max_artifact_bytes = 0;
    std::chrono::milliseconds feed_timeout{60000};
    std::chrono::seconds low_speed_time{30};
};

// A fresh updater from the settings; logs what it configured.
std::expected<Updater, DesktopUpdaterError> configured_updater();

// Removes what earlier installs left beside the root: the trees they swapped out
// ("<root>.new-XXXXXX") and their downloads, and nothing of anyone else.
void remove_previous_install_trees(const std::filesystem::path& install_root);

// The commands: the payload or null as JSON text, or the error.
std::expected<std::string, DesktopUpdaterError> check_for_update();
// The failure, or nothing once the release is installed and the restart is asked for: that
// call is never answered.
std::optional<DesktopUpdaterError> download_and_install_update(const std::optional<std::string>& expected_version);

// "2025-01-14 8:30:00.0 +00:00:00" from an RFC 3339 time; none when it is not one.
std::optional<std::string> display_date(std::string_view rfc3339);

}  // namespace desktop::app::updater
