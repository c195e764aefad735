#include "desktop/framework/core/url.hpp"

#include <algorithm>
#include <cctype>

namespace fw {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Empty for schemes without an entry; parse_url compares only a non-empty port with it, so those
// schemes keep the port they were given.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Url url;
  url.scheme = lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  auto cut = [&](char sep, std::string& into) {
    auto pos = rest.find(sep);
    if (pos != std::string_view::npos) {
      into = std::string(rest.substr(pos + 1));
      rest = rest.substr(0, pos);
      return true;
    }
    return false;
  };
  // The fragment must go first, since a '?' after '#' belongs to it: "a:b#c?d" gives fragment
  // "c?d" and no query.
  cut('#', url.fragment);
  cut('?', url.query);
  const bool special = is_special(url.scheme);
  if (rest.starts_with("//") || (special && (rest.starts_with("\\\\") || rest.starts_with("/\\")))) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of(special ? "/\\" : "/");
    std::string_view authority = rest.substr(0, end);
    // The separator stays in rest, so the path keeps its leading slash.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' ends the user information: "u@v@h" gives username "u@v" and host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = info.find(':');
      url.username = std::string(info.substr(0, c));
      if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons itself, so its port is sought only after ']':
    // "[::1]:80" gives host "[::1]" and port "80".
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty()) {
        if (port[0] != ':') return std::nullopt;
        port.remove_prefix(1);
      }
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (!port.empty()) {
      auto first = port.find_first_not_of('0');
      std::string_view digits = first == std::string_view::npos ? std::string_view{"0"} : port.substr(first);
      // Leading zeros are already gone, so "00080" counts as "80"; testing the length first keeps
      // stoul from throwing on huge numbers.
      if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return std::nullopt;
      url.port = std::string(digits);
      if (url.port == default_port(url.scheme)) url.port.clear();
    }
    if (special && url.scheme != "file" && host.empty()) return std::nullopt;
    for (char c : host) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || c == '#' || c == '%' || c == '/' || c == '?' || c == '@' || c == '\\' || c == '^' ||
          c == '|' || c == '<' || c == '>') {
        return std::nullopt;
      }
    }
    url.host = special ? lower(host) : std::string(host);
  } else if (special && url.scheme != "file") {
    return std::nullopt;
  }
  url.path = std::string(rest);
  if (special) {
    std::replace(url.path.begin(), url.path.end(), '\\', '/');
    if (url.path.empty()) url.path = "/";
  }
  return url;
}

std::optional<std::string> url_origin_text(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return std::nullopt;
  return std::string(text.substr(0, colon)) + "://" + std::string(authority);
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape cut short by the end of the text, or with a non-hex digit, is kept literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // UTF-8 is checked only on the complete bytes, because one character may span several escapes,
  // as in "%C3%A9".
  return utf8_lossy(bytes);
}

}  // namespace fw
