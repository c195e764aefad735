#pragma once
// The application's built-in context: configuration, identity, window icon,
// embedded front end, permission manifests and the resolved access table. It
// is built once at start-up from constants and handed to the framework.
#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/framework/core/config.hpp"

namespace desktop::app::context {

// The application plugin's framework-version query.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";
// The application's own commands that answer pages of every origin; the framework refuses the
// others to any page that is not the application's own. The three captured-PDF commands decide
// by the sending page's origin themselves. Pages of other origins (tab contents) reach the native
// side otherwise only through the event plugin, which the access table governs. Start-up hands
// this list to fw::Builder::app_commands_open_to_any_origin.
inline constexpr std::array<std::string_view, 3> kAppCommandsOpenToAnyOrigin = {
    "read_captured_pdf_range", "get_captured_pdf_preview", "save_external_pdf_preview"};
// The application's command arguments that carry whole files as arrays of byte values
// (command, argument). Start-up hands this list to fw::Builder::byte_array_arguments, so they are
// read straight into bytes and a save of a hundred megabytes does not take gigabytes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kByteArrayArguments = {{
    {"save_generated_file", "bytes"}, {"copy_image_to_clipboard", "imageBytes"}}};
// Folder of the application's own pages inside the embedded assets.
inline constexpr std::string_view kShellFolder = "appshell";

// Whether this build runs in development mode (a build option that a release build refuses).
bool development_build();

// The built-in values that are parsed while the context is built. Production
// uses defaults(); tests swap single values to see construction fail.
struct ContextValues {
  std::string dev_url;
  std::string version;
  std::vector<std::string> front_end_labels;
  std::vector<std::string> automation_labels;
  // The development servers' origins; granted only in development mode.
  std::vector<std::string> remote_origins;
  bool development = false;
  std::string update_feed;
  std::string update_pubkey;
  static ContextValues defaults();
};

fw::acl::ManifestMap build_manifests();
std::vector<fw::acl::GrantGroup> grant_groups(const ContextValues& values);
std::expected<fw::AppConfig, std::string> build_app_config(const ContextValues& values);

// Builds the context into `place`, which is left empty when a built-in value
// does not parse; the error then names the value, the parser's reason and
// where the context is produced.
std::expected<void, std::string> build_app_context(std::optional<fw::AppContext>& place);
std::expected<void, std::string> build_app_context(std::optional<fw::AppContext>& place, const ContextValues& values);

// Runs the construction on its own thread with an 8 MiB stack and waits.
using ContextBuild = std::function<std::expected<void, std::string>(std::optional<fw::AppContext>&)>;
std::expected<fw::AppContext, std::string> build_on_context_thread(ContextBuild build);

// The process entry's form: on failure one line goes to standard error and
// the process ends with status 101.
fw::AppContext build_app_context_or_exit(ContextBuild build = {});

inline constexpr int kContextFailureExitCode = 101;

}  // namespace desktop::app::context
