/*
 * Decides whether a server-mode configuration is acceptable and derives the authorization path
 * from the WebSocket path. The full check first parses the public URL, then uses its host together
 * with the listen address to judge local transfers, and goes on to limits, TLS and lifetimes. It
 * stops at the first failure and returns that message; nothing is stored between calls.
 */
#include "tolva/daemon/remote/config.hpp"

#include <arpa/inet.h>

namespace tolva::daemon::remote {

std::expected<common::url::Url, std::string> validate_endpoint(std::string_view text) {
    auto url = common::url::parse(text);
    if (!url) return url;
    bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
    if (!(url->scheme == "wss" || (url->scheme == "ws" && loopback)))
        return std::unexpected(std::string("public URL requires WSS (WS is allowed only on loopback)"));
    if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty() || url->query ||
        url->fragment)
        return std::unexpected(std::string("public URL must not contain credentials, query parameters or fragments"));
    return url;
}

bool loopback_address(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::expected<void, std::string> validate(const ServerConfig& c) {
    auto url = validate_endpoint(c.public_url);
    if (!url) return std::unexpected(url.error());
    // Stricter than the endpoint check: a public URL naming "localhost" is refused here.
    if (c.allow_local_file_transfers &&
        !(loopback_address(c.listen) && (url->host == "127.0.0.1" || url->host == "[::1]")))
        return std::unexpected(std::string("local file transfers require a loopback listener and numeric loopback public URL"));
    if (c.max_connections < 1 || c.max_connections > 1000)
        return std::unexpected(std::string("--max-connections must be between 1 and 1000"));
    if (c.authorize_rate_limit < 1 || c.authorize_rate_limit > 60000)
        return std::unexpected(std::string("--authorize-rate-limit must be between 1 and 60000"));
    // A lifetime of 1.5 seconds leaves a remainder of half a second and is refused.
    auto whole = [](Duration d) { return d % std::chrono::seconds(1) == Duration::zero(); };
    if (!whole(c.pairing_ttl) || !whole(c.device_ttl) || !whole(c.renew_after))
        return std::unexpected(std::string("authorization lifetimes must use whole seconds"));
    // After this test the certificate alone tells whether TLS is on.
    if (c.tls_cert.has_value() != c.tls_key.has_value())
        return std::unexpected(std::string("provide both --tls-cert and --tls-key"));
    bool tls = c.tls_cert.has_value();
    if (!tls && !loopback_address(c.listen))
        return std::unexpected(std::string("a non-loopback listener requires TLS; bind to loopback behind a TLS reverse proxy"));
    if (tls && !c.public_url.starts_with("wss:")) return std::unexpected(std::string("TLS requires a wss:// public URL"));
    if (c.pairing_ttl < std::chrono::seconds(1) || c.pairing_ttl > std::chrono::seconds(3600))
        return std::unexpected(std::string("pairing lifetime must be between 1 second and 1 hour"));
    // The comparison is strict, so with whole seconds the device lifetime is at least 2 seconds.
    if (c.renew_after < std::chrono::seconds(1) || !(c.renew_after < c.device_ttl))
        return std::unexpected(std::string("renewal must occur before device expiry"));
    // 366 days of 86400 seconds are 31622400.
    if (c.device_ttl > std::chrono::seconds(31622400))
        return std::unexpected(std::string("device lifetime must not exceed 366 days"));
    return {};
}

// "/ws/" and "/ws" both give "/ws/authorize"; "/" and an empty path give "/authorize".
std::string authorize_path_for(std::string_view ws_path) {
    if (!ws_path.empty() && ws_path.back() == '/') ws_path.remove_suffix(1);
    return std::string(ws_path) + "/authorize";
}

}  // namespace tolva::daemon::remote
