#pragma once
// The part of the WHATWG URL parser the audit log relies on: an absolute URL (no base) read
// far enough to know its scheme and its serialized host and port. Paths, queries and
// fragments never fail a parse and are not kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::daemon::audit {

struct UrlHost {
    std::string scheme;                 // lower case
    std::optional<std::string> host;    // serialized; absent when the URL has none (or an empty one)
    std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
};

// Nothing when the text is not an absolute URL.
std::optional<UrlHost> parse_url_host(std::string_view text);

}  // namespace tolva::daemon::audit
