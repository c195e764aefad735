#pragma once
// The server-mode configuration checks: the public WebSocket URL (read with the WHATWG URL
// rules the gateway needs) and the whole configuration, both pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/daemon/options.hpp"

namespace tolva::daemon::remote {

// A special-scheme URL as the WHATWG URL parser reads it (the subset the gateway needs: ws, wss,
// http, https; no base URL).
struct ParsedUrl {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded
    std::optional<std::string> password;
    std::string host;                   // serialized: domains lower case, IPv4 dotted, IPv6 in brackets
    std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
    std::optional<std::uint16_t> typed_port;  // the explicit port as written, default or not
    std::string path;                   // "/" at least
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string serialize() const;
    // The explicit port, or 80 for ws/http and 443 for wss/https.
    std::uint16_t port_or_default() const;
};

// Parses an absolute URL with a special scheme; the error is the parser's own text.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// The public URL check: WSS, or WS on a loopback host; no credentials, query or fragment.
std::expected<ParsedUrl, std::string> validate_endpoint(std::string_view text);

// 127.0.0.0/8 or ::1 (not the IPv4-mapped form).
bool loopback_address(std::string_view address);

// The configuration check, first failure only, in a fixed order.
std::expected<void, std::string> validate(const ServerConfig& config);

// The upgrade path with one trailing "/" removed, followed by "/authorize".
std::string authorize_path_for(std::string_view ws_path);

}  // namespace tolva::daemon::remote
