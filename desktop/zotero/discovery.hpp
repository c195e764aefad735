#pragma once
// Finds the one zotero.sqlite of the user's local Zotero installation without starting or
// asking Zotero and without writing anything. The order: an explicit path, else the profile
// registry and the chosen profile's preferences (a custom data folder), else the default
// data folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/zotero/config_readers.hpp"

namespace desktop::zotero {

// Where a platform keeps Zotero's files, relative to the home folder. The profile registry
// folder holds profiles.ini and, in old installations, the database itself.
struct PlatformLayout {
  std::filesystem::path registry_base_in_home;
  // Applications folders (absolute, or relative to the home folder) checked by the macOS
  // install check; unused on Linux, kept so that backend can follow.
  std::vector<std::filesystem::path> application_bundles;
};

inline const PlatformLayout kLinuxLayout{".zotero/zotero", {}};
inline const PlatformLayout kMacLayout{"Library/Application Support/Zotero",
                                       {"/Applications/Zotero.app", "Applications/Zotero.app"}};

struct DiscoveryContext {
  std::optional<std::filesystem::path> registry_base;  // folder of profiles.ini; expected absolute
  std::optional<std::filesystem::path> home;           // expected absolute
};

// Builds the context from a raw HOME value (absent when HOME is unset).
DiscoveryContext context_from_home(const std::optional<std::filesystem::path>& home,
                                   const PlatformLayout& layout = kLinuxLayout);
// The same from this process's HOME.
DiscoveryContext context_from_environment(const PlatformLayout& layout = kLinuxLayout);

// Failure texts are plain upper-case codes or the JSON text of a configuration error.
using Failure = std::string;

class DiscoveryIo {
 public:
  virtual ~DiscoveryIo() = default;
  // The whole file; absent when it does not exist.
  virtual std::expected<std::optional<std::string>, Failure> read_config(const std::filesystem::path& path) = 0;
  // The canonical path of a regular file; absent when nothing is there.
  virtual std::expected<std::optional<std::filesystem::path>, Failure> file(const std::filesystem::path& path) = 0;
};

// Plain codes for database-file failures.
class RealIo : public DiscoveryIo {
 public:
  std::expected<std::optional<std::string>, Failure> read_config(const std::filesystem::path& path) override;
  std::expected<std::optional<std::filesystem::path>, Failure> file(const std::filesystem::path& path) override;
};

inline constexpr std::string_view kDatabaseNotFound = "ZOTERO_DATABASE_NOT_FOUND";
inline constexpr std::string_view kDatabaseAmbiguous = "ZOTERO_DATABASE_AMBIGUOUS";
inline constexpr std::string_view kNotInstalled = "ZOTERO_NOT_INSTALLED";
inline constexpr std::string_view kDatabaseInvalid = "ZOTERO_DATABASE_INVALID";
inline constexpr std::string_view kPermissionDenied = "ZOTERO_PERMISSION_DENIED";
inline constexpr std::string_view kReadFailed = "ZOTERO_READ_FAILED";
inline constexpr std::string_view kConfigInvalid = "ZOTERO_CONFIG_INVALID";

// A position in a configuration file: its whole content and a byte offset into it.
struct ConfigPosition {
  std::string_view content;
  std::size_t offset;
};

// The JSON text of a configuration error (compact, keys in ascending order). The full
// detail, file path included, goes to the desktop log only.
std::string config_error(std::string_view code, const std::filesystem::path& path, std::string_view stage,
                         std::string_view reason, std::optional<ConfigPosition> position,
                         std::optional<int32_t> os_error);

// The plain code for an operating-system error number.
std::string io_error(int error_number);

// Passes a found database through the log with the source that produced it.
std::filesystem::path found(std::string_view source, std::filesystem::path path);

std::expected<std::filesystem::path, Failure> resolve_profile(DiscoveryIo& io, const DiscoveryContext& context,
                                                              const std::optional<std::filesystem::path>& profile);

// As RealIo, with the database-file failures as import diagnostics (stage "canonicalize_source").
class PreviewIo : public RealIo {
 public:
  std::expected<std::optional<std::filesystem::path>, Failure> file(const std::filesystem::path& path) override;
};

// Discovery with any file access; `discover` is this with RealIo plus the failure log line.
std::expected<std::filesystem::path, Failure> discover_with(DiscoveryIo& io, const DiscoveryContext& context,
                                                            const std::optional<std::filesystem::path>& explicit_path);
std::expected<std::filesystem::path, Failure> discover(const DiscoveryContext& context,
                                                       const std::optional<std::filesystem::path>& explicit_path);

// Discovery for the import preview: database-file failures are import diagnostics, and a
// database that is not found without an explicit path becomes ZOTERO_NOT_INSTALLED when Zotero
// itself is not installed.
std::expected<std::filesystem::path, Failure> discover_for_preview(
    const DiscoveryContext& context, const std::optional<std::filesystem::path>& explicit_path);

// What the Linux install check looks at: a `zotero` program on the search path, or a
// `zotero.desktop` entry in the XDG data folders.
struct InstallEnvironment {
  std::optional<std::string> path;             // PATH
  std::optional<std::filesystem::path> home;   // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_data_dirs;    // XDG_DATA_DIRS
};
InstallEnvironment install_environment_from_process();
// The files whose presence means Zotero is installed, in the order they are checked.
std::vector<std::filesystem::path> install_candidates(const InstallEnvironment& env);
bool detect_zotero_installed(const InstallEnvironment& env);
bool detect_zotero_installed();

}  // namespace desktop::zotero
