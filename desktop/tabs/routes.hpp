#pragma once
// Application routes and the asset URLs that render them: the pure rules that
// connect front-end routes (/app/search?q=x#top) with the embedded pages.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::tabs {

// The scheme the framework serves the embedded pages from (host "localhost"),
// and the host name of the http(s) form of the same origin.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHttpHost = "app.localhost";
inline constexpr std::string_view kRouteKey = "__quillary_route";
// Deep-link scheme of this build; "quillary" where the build setting is blank.
inline constexpr std::string_view kDeepLinkScheme = "orvan";

struct RouteParts {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

struct WebviewTarget {
  enum class Kind : uint8_t { External, AppPath } kind = Kind::AppPath;
  std::string value;  // the external URL, or the relative asset path
  bool operator==(const WebviewTarget&) const = default;
};

RouteParts split_path_query_fragment(std::string_view route);
std::string encode_route(std::string_view route);
std::string app_asset_with_route(std::string_view asset_path, std::string_view route);
std::string packaged_route_to_app_path(std::string_view route);
// `current_url` is the webview's current URL; absent when it cannot be read.
std::optional<std::string> app_asset_absolute_url(const std::optional<std::string>& current_url,
                                                  std::string_view asset_path);
std::expected<std::string, std::string> workspace_navigation_url(const std::optional<std::string>& current_url,
                                                                 std::string_view route);
std::string normalize_desktop_app_url(std::string_view text);
std::expected<std::string, std::string> canonical_tab_key_for_runtime(std::string_view text, bool dev_origin_allowed);
std::expected<WebviewTarget, std::string> resolve_webview_url(std::string_view text);
std::optional<std::string> first_auth_callback_route(const std::vector<std::string>& urls,
                                                     std::string_view scheme = kDeepLinkScheme);

// The text without surrounding white space, ASCII or the Unicode spaces UTF-8 text carries.
std::string_view trim_space(std::string_view text);
// Whether a URL is one of the embedded pages: the asset scheme on "localhost", or http(s) on the
// asset host name, in both forms with no port written and no user information.
bool is_app_asset_url(std::string_view url);

// Whether a query value is a route the application may load: begins with a
// single "/" (so it cannot name another host).
bool is_safe_route(std::string_view value);

}  // namespace desktop::tabs
