#pragma once
// The WHATWG URL reader every program shares: absolute URLs, and references against a base
// (`resolve`), read and serialized as browsers do, so a host or origin compared here is the one
// a page or an extension sees. Errors are the parser's own short texts ("empty host", "invalid
// port number", ...), which callers pass on to users unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common::url {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded; empty when absent
    std::string password;  // percent-encoded; empty when absent
    // Serialized: domains lower case (internationalized ones in punycode), IPv4 dotted decimal,
    // IPv6 compressed in brackets. Absent when the URL has no authority; empty for "file:" URLs
    // without one ("file:///x") and for non-special ones written with "//" and nothing after.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
    std::string path;                   // serialized; an opaque path ("about:blank") is kept as text
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    // "scheme://..." was written: the URL has a host, if only an empty one.
    bool has_authority() const { return host.has_value(); }
    // The port as written in a serialized URL: empty when absent.
    std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
    // "mailto:x", "about:blank": no host, and a path that is not a list of segments.
    bool has_opaque_path() const;
    // The port, or the scheme's default one; 0 for schemes without a default.
    std::uint16_t port_or_default() const;
    // The whole URL (the "href").
    std::string serialize() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs wrapping one);
    // "null" for every URL whose origin is opaque.
    std::string origin() const;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// The schemes with the stricter rules: the ones with a default port, and "file".
bool is_special(std::string_view scheme);

std::expected<Url, std::string> parse(std::string_view text);

// Replaces the host with `host` read as the parser reads one (a domain lower-cased, checked and
// turned to ASCII, an IP address serialized); fails with the parser's text. A URL without an
// authority has no host to replace.
std::expected<void, std::string> set_host(Url& url, std::string_view host);

// Sets the path of a URL with an authority from text taken literally: "/" separates segments
// and every other character stands for itself, so a "%", "?", "#" or "\" is percent-encoded
// instead of being read as an escape, a query, a fragment or a separator. The text starts with
// "/"; a "." or ".." segment fails, since every reader of the URL would resolve it.
std::expected<void, std::string> set_literal_path(Url& url, std::string_view path);

// Decodes every "%XX" (other "%" signs stay as they are); byte sequences that are not UTF-8
// become U+FFFD, so the result is always valid text.
std::string percent_decode_lossy(std::string_view text);

// Resolves a reference (a redirect's Location, a route) against an absolute base, as a browser
// resolves a link: an absolute reference stands alone; "//host...", "/path", "?query", "#frag"
// and relative paths take what they lack from the base, and so does a reference that repeats a
// special base's scheme without two slashes after it ("https:/x" and "https:x" stay on the base's
// host).
std::expected<Url, std::string> resolve(const Url& base, std::string_view reference);

}  // namespace common::url
