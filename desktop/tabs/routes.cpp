/*
 * Converts between the forms an address takes in the application: a route such as "/paper?id=7",
 * the packaged HTML file that carries the route in its query, and the full URL a webview reports.
 * packaged_route_to_app_path goes from route to file, app_asset_absolute_url puts that file on an
 * origin, and normalize_desktop_app_url goes back from URL to route. canonical_tab_key_for_runtime
 * builds on the last of these, so a page has the same key whichever form it arrives in. The
 * functions share no mutable state and work only on their arguments.
 */
#include "desktop/tabs/routes.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/url/url.hpp"

namespace desktop::tabs {
namespace {

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trims ASCII white space and the Unicode spaces that UTF-8 text commonly carries.
std::string_view trim(std::string_view s) {
  // Both helpers report whether they removed something, so the loops below go on until a pass
  // finds nothing, which handles mixed runs of ASCII and Unicode spaces.
  auto strip_front = [&]() {
    if (!s.empty() && is_white(static_cast<unsigned char>(s.front()))) return s.remove_prefix(1), true;
    if (s.starts_with("\xC2\xA0")) return s.remove_prefix(2), true;          // no-break space
    if (s.starts_with("\xE3\x80\x80")) return s.remove_prefix(3), true;      // ideographic space
    // Third bytes 0x80 to 0x8A cover U+2000 to U+200A; 0xA8, 0xA9 and 0xAF are the line separator,
    // the paragraph separator and the narrow no-break space.
    if (s.starts_with("\xE2\x80") && s.size() >= 3 && (static_cast<unsigned char>(s[2]) <= 0x8A ||
                                                        s[2] == '\xA8' || s[2] == '\xA9' || s[2] == '\xAF')) {
      return s.remove_prefix(3), true;
    }
    return false;
  };
  auto strip_back = [&]() {
    if (!s.empty() && is_white(static_cast<unsigned char>(s.back()))) return s.remove_suffix(1), true;
    if (s.ends_with("\xC2\xA0")) return s.remove_suffix(2), true;
    if (s.ends_with("\xE3\x80\x80")) return s.remove_suffix(3), true;
    if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" &&
        (static_cast<unsigned char>(s.back()) <= 0x8A || s.back() == '\xA8' || s.back() == '\xA9' ||
         s.back() == '\xAF')) {
      return s.remove_suffix(3), true;
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  return s;
}

using common::url::Url;

std::optional<Url> parse(std::string_view text) {
  auto url = common::url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::string serialize_without_fragment(Url url) {
  url.fragment.reset();
  return url.serialize();
}

// Sees only ports that the parser kept. Callers also ask explicit_port_written, because a written
// default port is missing from the parsed URL.
bool on_asset_origin(const Url& u) {
  if (u.port || !u.username.empty() || !u.password.empty()) return false;
  // A URL that names a port at all (also the scheme's default) is not the asset origin.
  if (u.scheme == kAssetScheme && u.host == "localhost") return true;
  return (u.scheme == "http" || u.scheme == "https") && u.host == kAssetHttpHost;
}

bool explicit_port_written(std::string_view text) {
  auto url = common::url::parse(text);
  if (!url || !url->has_authority()) return false;
  // The reader leaves out a default port; whether one was written shows only in the text, read
  // here as the reader reads it: after the scheme, "//" (for the special schemes any run of
  // slashes and backslashes, even none), then the authority up to its end.
  const bool special = url->special();
  // The text must already be trimmed, as both callers do. An authority of "h:80" ends up reported
  // as having a port, "h" as having none.
  std::string_view rest = text.substr(text.find(':') + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    // A non-special URL with an authority has exactly "//" here, so two characters can be removed.
    rest.remove_prefix(2);
  }
  auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
  auto authority = rest.substr(0, end);
  // Login data can contain a colon, so "user:pw@h" would look like a port if the part up to the
  // last "@" were kept.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 address has colons inside its brackets; only one right after the closing bracket
  // introduces a port.
  if (authority.starts_with("[")) return authority.find("]:") != std::string_view::npos;
  return authority.find(':') != std::string_view::npos;
}

bool on_dev_origin(const Url& u) {
  return u.scheme == "http" && u.host == "127.0.0.1" && u.port == 9090 && u.username.empty() && u.password.empty();
}

// application/x-www-form-urlencoded pairs of a raw query.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  size_t start = 0;
  // The bound includes the end so that a query ending in "&" finishes on an empty last pair, which
  // is skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      // Plus signs are replaced before percent-decoding, so an encoded plus stays one: "a%2Bb+c"
      // becomes "a+b c".
      for (auto& c : name) {
        if (c == '+') c = ' ';
      }
      for (auto& c : value) {
        if (c == '+') c = ' ';
      }
      // The first pair with the key wins, and a key without "=" yields an empty value, not a
      // missing one.
      if (common::url::percent_decode_lossy(name) == key) return common::url::percent_decode_lossy(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// Matches whole path segments: "/app" covers "/app" and "/app/x" but not "/apple".
bool prefix_match(std::string_view path, std::string_view name) {
  return path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
}

std::string strip_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return std::string(s);
}

// Turns a route into a relative asset path and keeps the rest: "/assets/a.js?v=1" becomes
// "assets/a.js?v=1".
std::string pass_through(const RouteParts& parts) {
  std::string out = strip_leading_slashes(parts.path);
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

}  // namespace

std::string_view trim_space(std::string_view text) { return trim(text); }

bool is_app_asset_url(std::string_view url) {
  auto trimmed = trim(url);
  auto parsed = parse(trimmed);
  return parsed && !explicit_port_written(trimmed) && on_asset_origin(*parsed);
}

bool is_safe_route(std::string_view value) {
  if (value.empty() || value[0] != '/') return false;
  if (value == "/") return true;
  // URL parsers read "//host" as a different host, and for web schemes treat a backslash like a
  // slash, so neither form is a route within the application.
  return !value.starts_with("//") && !value.starts_with("/\\");
}

RouteParts split_path_query_fragment(std::string_view route) {
  RouteParts parts;
  // The fragment is cut first because a "?" after "#" belongs to it: "/a?x#b?c" gives path "/a",
  // query "x" and fragment "b?c". A bare "?" gives an empty query, not a missing one, so the text
  // can be rebuilt.
  auto hash = route.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(route.substr(hash + 1));
    route = route.substr(0, hash);
  }
  auto q = route.find('?');
  if (q != std::string_view::npos) {
    parts.query = std::string(route.substr(q + 1));
    route = route.substr(0, q);
  }
  parts.path = std::string(route);
  return parts;
}

std::string encode_route(std::string_view route) {
  std::string out;
  for (unsigned char c : route) {
    // Slashes, "?", "&" and "#" are encoded too, so a whole route fits in one query value:
    // "/paper?id=7" becomes "%2Fpaper%3Fid%3D7". query_value reverses this.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string app_asset_with_route(std::string_view asset_path, std::string_view route) {
  return fmt::format("{}?{}={}", asset_path, kRouteKey, encode_route(route));
}

std::string packaged_route_to_app_path(std::string_view route) {
  auto parts = split_path_query_fragment(route);
  const std::string& p = parts.path;
  // Tested before the dot rules below, so "/app/v1.2" is still a page and not taken for a file.
  if (p == "/" || prefix_match(p, "/app") || prefix_match(p, "/search") || prefix_match(p, "/scholar-search") ||
      prefix_match(p, "/institution")) {
    return app_asset_with_route("index.html", route);
  }
  // Any query or fragment is dropped here; the page always receives the plain "/logout".
  if (p == "/logout" || p == "/logout/") return app_asset_with_route("base/index.html", "/logout");
  if (prefix_match(p, "/base")) {
    // A dot marks a file under "/base", which is served as it is; other paths there load the page
    // with the route in its query.
    if (p.find('.') != std::string::npos) return pass_through(parts);
    return app_asset_with_route("base/index.html", route);
  }
  for (std::string_view name : {"/appshell", "/assets", "/@vite", "/_next", "/__nextjs", "/base-ssr"}) {
    // "/base-ssr" gets this far because prefix_match demands a slash after "/base".
    if (prefix_match(p, name)) return pass_through(parts);
  }
  if (p == "/icon.png" || p == "/__vite_ping") return pass_through(parts);
  if (p.find('.') != std::string::npos) return pass_through(parts);
  // What remains is a page with an HTML file of its own: "/paper" loads "paper.html" with "/paper"
  // as its route value.
  return app_asset_with_route(strip_leading_slashes(p) + ".html", route);
}

// Keeps the scheme and host of the current URL and replaces path, query and fragment, so the
// result stays on whichever origin the webview is using. A URL without an authority, such as
// "about:blank", gives nothing.
std::optional<std::string> app_asset_absolute_url(const std::optional<std::string>& current_url,
                                                  std::string_view asset_path) {
  if (!current_url) return std::nullopt;
  auto parsed = parse(*current_url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  auto parts = split_path_query_fragment(strip_leading_slashes(asset_path));
  Url out = *parsed;
  out.query = parts.query;
  out.fragment = parts.fragment;
  // What the URL setters would percent-encode in a path: controls, space, quotes and angle brackets.
  std::string path;
  for (unsigned char c : "/" + parts.path) {
    // The percent sign is left alone so that existing escapes are not encoded twice: "a b%20c"
    // becomes "a%20b%20c".
    if (c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c >= 0x7F) {
      path += fmt::format("%{:02X}", c);
    } else {
      path += static_cast<char>(c);
    }
  }
  out.path = std::move(path);
  return out.serialize();
}

std::expected<std::string, std::string> workspace_navigation_url(const std::optional<std::string>& current_url,
                                                                 std::string_view route) {
  auto url = app_asset_absolute_url(current_url, packaged_route_to_app_path(route));
  if (!url) return std::unexpected(std::string("failed to resolve packaged app origin"));
  return *url;
}

std::string normalize_desktop_app_url(std::string_view text) {
  auto trimmed = trim(text);
  auto parsed = parse(trimmed);
  // Text that is not on the asset origin comes back trimmed but otherwise unchanged, so plain
  // routes and web addresses can be passed in too.
  if (!parsed || explicit_port_written(trimmed) || !on_asset_origin(*parsed)) return std::string(trimmed);
  const auto& u = *parsed;
  // Only the root and HTML files carry a route in their query. A usable route value replaces the
  // whole URL, including its fragment; otherwise the path itself serves as the route.
  if (u.path == "/" || u.path.ends_with(".html")) {
    if (u.query) {
      if (auto value = query_value(*u.query, kRouteKey); value && is_safe_route(*value)) return *value;
    }
  }
  std::string out = u.path.empty() ? "/" : u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::expected<std::string, std::string> canonical_tab_key_for_runtime(std::string_view text, bool dev_origin_allowed) {
  std::string normalized = normalize_desktop_app_url(text);
  std::string_view t = trim(normalized);
  if (t.empty()) return std::unexpected(std::string("Empty URL"));
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto parsed = parse(t);
    if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", "invalid or unsupported URL"));
    if (dev_origin_allowed && on_dev_origin(*parsed)) {
      const auto& u = *parsed;
      if ((u.path == "/" || u.path == "/index.html") && u.query) {
        if (auto value = query_value(*u.query, kRouteKey); value && is_safe_route(*value)) {
          // The dev flag is false on the inner call, so it cannot come back into this branch and
          // the recursion ends after one step.
          return canonical_tab_key_for_runtime(*value, false);
        }
      }
      std::string route = u.path;
      if (u.query) route += "?" + *u.query;
      return canonical_tab_key_for_runtime(route, false);
    }
    // Dropping the fragment gives two links to different places on one web page the same key; a
    // different query still makes a different key.
    return serialize_without_fragment(std::move(*parsed));
  }
  auto parts = split_path_query_fragment(t);
  // "paper?id=7#top" and "/paper?id=7" both become "/paper?id=7".
  std::string key = parts.path.starts_with('/') ? parts.path : "/" + parts.path;
  if (parts.query) key += "?" + *parts.query;
  return key;
}

std::expected<WebviewTarget, std::string> resolve_webview_url(std::string_view text) {
  auto t = trim(text);
  if (t.empty()) return std::unexpected(std::string("Empty URL"));
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto parsed = parse(t);
    if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", "invalid or unsupported URL"));
    return WebviewTarget{WebviewTarget::Kind::External, parsed->serialize()};
  }
  // Anything without an http or https prefix counts as a route, and "paper" is handled like
  // "/paper".
  std::string route = t.starts_with('/') ? std::string(t) : "/" + std::string(t);
  return WebviewTarget{WebviewTarget::Kind::AppPath, packaged_route_to_app_path(route)};
}

std::optional<std::string> first_auth_callback_route(const std::vector<std::string>& urls, std::string_view scheme) {
  // Entries that do not parse, have another scheme or are no callback are passed over, so a later
  // one can still match.
  for (const auto& text : urls) {
    auto parsed = parse(text);
    if (!parsed || parsed->scheme != scheme) continue;
    std::string_view path = parsed->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    const bool host_callback = parsed->host == "callback";
    // Must precede the general test, which accepts any path on the "callback" host and would turn
    // a logout into a sign-in return.
    if (host_callback && path == "logout") return std::string("/logout");
    // The word may stand as the host or as the path. Query and fragment are carried over, so a
    // callback with "?code=1" leads to "/app/search?code=1".
    if (host_callback || path == "callback") {
      std::string route = "/app/search";
      if (parsed->query) route += "?" + *parsed->query;
      if (parsed->fragment) route += "#" + *parsed->fragment;
      return route;
    }
  }
  return std::nullopt;
}

}  // namespace desktop::tabs
