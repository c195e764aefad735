/*
 * Plain data types nest into one AppContext: AppConfig gathers the app, build and bundle sections,
 * and AppContext sets the assets, icons, identity and access authority beside it. Optional members
 * keep a setting that was left out apart from one given as empty, while the other members start
 * from the defaults written here. Some members are views of text or bytes held elsewhere, and that
 * storage has to outlive the context. SemVer alone has functions of its own, and its reading and
 * printing go through the shared semver code.
 */
#pragma once
// The build-time context an application hands to the framework: its
// configuration, identity, icon, embedded assets, access control and the
// plugins' global scripts. Nothing in it changes after start-up.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/framework/core/acl.hpp"
#include "desktop/framework/core/assets.hpp"
#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/window.hpp"
#include "common/url/url.hpp"

namespace fw {

// Equality compares all five members, build metadata included, so 1.2.0+a and 1.2.0+b differ here
// although semantic versioning ranks them the same. No ordering is defined.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width = 800, height = 600;
};

struct AssetProtocolConfig {
  std::vector<std::string> scope;  // path patterns such as "$APPDATA/**"
  bool enable = false;
};

enum class Pattern : uint8_t { Plain };

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  Pattern pattern = Pattern::Plain;
  std::vector<std::string> capabilities;
  // Held as undecoded JSON, so this type does not check its shape.
  std::optional<nlohmann::json> headers;
};

struct TrayIconConfig {
  std::string icon_path;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::optional<TrayIconConfig> tray_icon;
  bool macos_private_api = false;
  bool with_global_api = false;  // define the page global and inject plugin scripts
  bool enable_gtk_app_id = false;
};

struct BuildSection {
  std::optional<std::string> runner;
  std::optional<common::url::Url> dev_url;
  std::optional<std::string> frontend_dist;  // a directory, relative to the configuration file
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  // Unset and an empty list stay distinguishable here; in additional_watch_folders they look the
  // same.
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

struct PlatformBundleSettings {};  // every platform keeps the framework defaults

struct BundleSection {
  bool active = false;
  std::string targets = "all";
  bool create_updater_artifacts = false;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::vector<std::string> icon;
  std::optional<std::vector<std::string>> resources;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<nlohmann::json> file_associations;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  bool use_local_tools_dir = false;
  std::optional<std::vector<std::string>> external_bin;
  PlatformBundleSettings windows, linux, macos, ios, android;
};

struct AppConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  // The map is unordered, so nothing may depend on the order in which plugins are visited.
  std::unordered_map<std::string, nlohmann::json> plugins;
};

// The name and version own their storage, but the three views only borrow theirs. Copying the
// identity copies the pointers, so that text must outlive every copy; string literals do.
struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The unique_ptr makes the context move-only, and a moved-from context is left with null assets.
struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<Icon> default_window_icon;
  // The span neither copies nor frees the icon bytes.
  std::optional<std::span<const uint8_t>> app_icon;
  PackageIdentity package_info;
  // A separate value from config.app.security.pattern; nothing in these types copies one to the
  // other.
  Pattern pattern = Pattern::Plain;
  acl::AccessAuthority authority;
  // The vector owns the list but not the script text, so an entry made from a temporary
  // std::string would dangle.
  std::optional<std::vector<std::string_view>> plugin_global_scripts;
};

}  // namespace fw
