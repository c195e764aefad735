#pragma once
// The small part of URL handling the framework needs: splitting an absolute
// URL into its components (for origin checks and access patterns) and
// percent-decoding request paths.
#include <optional>
#include <string>
#include <string_view>

#include "common/text/utf8.hpp"

namespace fw {

struct Url {
  std::string scheme;  // lower case, without ':'
  bool has_authority = false;
  std::string username;
  std::string password;
  std::string host;  // lower case for the special schemes
  std::string port;  // empty for the scheme's default port
  std::string path;
  std::string query;     // without '?'
  std::string fragment;  // without '#'
};

// Parses an absolute URL; nothing for text that is not one.
std::optional<Url> parse_url(std::string_view text);

// "scheme://authority" as written (user information and port included), or
// nothing when the URL has no scheme or no authority.
std::optional<std::string> url_origin_text(std::string_view text);

// Percent-decodes; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

using common::text::utf8_lossy;

}  // namespace fw
