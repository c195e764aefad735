#pragma once
// The server-mode configuration checks: the public WebSocket URL and the whole configuration,
// both pure.

#include <expected>
#include <string>
#include <string_view>

#include "common/url/url.hpp"
#include "tolva/daemon/options.hpp"

namespace tolva::daemon::remote {

// The public URL check: WSS, or WS on a loopback host; no credentials, query or fragment.
std::expected<common::url::Url, std::string> validate_endpoint(std::string_view text);

// 127.0.0.0/8 or ::1 (not the IPv4-mapped form).
bool loopback_address(std::string_view address);

// The configuration check, first failure only, in a fixed order.
std::expected<void, std::string> validate(const ServerConfig& config);

// The upgrade path with one trailing "/" removed, followed by "/authorize".
std::string authorize_path_for(std::string_view ws_path);

}  // namespace tolva::daemon::remote
