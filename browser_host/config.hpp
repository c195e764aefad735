#pragma once
// Build-wide bridge settings: the brand and environment pick the pair of extension ids, from
// which come the host names, the trusted extension origins and the discovery folder. The
// desktop application and the host find each other only when built with the same setting.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_host/error.hpp"

namespace bridge {

inline constexpr std::string_view kHostNamePrefix = "com.quillary.browser.";

// The configured brand and environment of this build.
std::string_view configured_brand();
std::string_view configured_environment();

// The ordered pair of extension ids for a brand and environment; empty for an unknown brand.
std::vector<std::string> extension_ids(std::string_view brand, std::string_view environment);
// The first id of that pair, or none.
std::optional<std::string> extension_id(std::string_view brand, std::string_view environment);

// The pair this build is configured with (never empty: the build refuses an unknown brand).
std::vector<std::string> configured_extension_ids();

// "com.quillary.browser." followed by the first configured id.
std::string host_name();

struct ExtensionHost {
    std::string host_name;  // "com.quillary.browser." + id
    std::string origin;     // "chrome-extension://" + id + "/"
};
// One entry per configured id, in pair order.
std::vector<ExtensionHost> extension_hosts();

// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_id(std::string_view text);

// HOME/.quillary/browser-bridge.<first configured id>; creates nothing.
std::expected<std::filesystem::path, IoError> discovery_dir();

}  // namespace bridge
