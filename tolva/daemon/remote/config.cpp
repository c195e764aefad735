#include "tolva/daemon/remote/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace tolva::daemon::remote {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

enum class EncodeSet : std::uint8_t { Path, Query, SpecialQuery, Fragment, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::Fragment: return any(" \"<>`");
        case EncodeSet::Query: return any(" \"#<>");
        case EncodeSet::SpecialQuery: return any(" \"#<>'");
        case EncodeSet::Path: return any(" \"#<>?`{}");
        case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string percent_encode(std::string_view in, EncodeSet set) {
    std::string out;
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(ch);
    }
    return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Empty when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFFFULL) v = 0xFFFFFFFFFFULL;  // far past any valid value; keeps it bounded
    }
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::unexpected(std::string("invalid IPv4 address"));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inner) {
    std::string copy(inner);
    in6_addr a{};
    if (inet_pton(AF_INET6, copy.c_str(), &a) != 1) return std::unexpected(std::string("invalid IPv6 address"));
    std::array<std::uint16_t, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
    // The longest run of two or more zero pieces is compressed; the first one on a tie.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i < 7) out += ":";
    }
    return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
    if (input.empty()) return std::unexpected(std::string("empty host"));
    if (input.front() == '[') {
        if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    auto domain = percent_decode(input);
    std::string ascii;
    for (char c : domain) {
        auto u = static_cast<unsigned char>(c);
        // Internationalized names would need IDNA processing, which these endpoints do without.
        if (u >= 0x80) return std::unexpected(std::string("invalid domain character"));
        if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::unexpected(std::string("invalid domain character"));
        ascii.push_back(lower(c));
    }
    if (ascii.empty()) return std::unexpected(std::string("empty host"));
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
    return s.size() == 6 && single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
}

std::string parse_path(std::string_view input) {
    std::string unified(input);
    for (char& c : unified)
        if (c == '\\') c = '/';
    std::vector<std::string> segments;
    std::string_view rest = unified;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    auto parts = split(rest, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto seg = parts[i];
        bool last = i + 1 == parts.size();
        if (double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(seg, EncodeSet::Path));
        }
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

std::string ParsedUrl::serialize() const {
    std::string out = scheme + ":";
    if (!host.empty() || special(scheme)) {
        out += "//";
        if (!username.empty() || password) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::uint16_t ParsedUrl::port_or_default() const {
    if (typed_port) return *typed_port;
    return default_port(scheme).value_or(0);
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    std::string_view in = text;
    if (in.empty() || !is_alpha(in.front())) return std::unexpected(std::string("relative URL without a base"));
    std::size_t colon = 0;
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                                 in[colon] == '.'))
        ++colon;
    if (colon == in.size() || in[colon] != ':') return std::unexpected(std::string("relative URL without a base"));
    ParsedUrl url;
    for (char c : in.substr(0, colon)) url.scheme.push_back(lower(c));
    in.remove_prefix(colon + 1);
    // The fragment and the query come off first; everything else belongs to authority and path.
    if (auto hash = in.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(in.substr(hash + 1), EncodeSet::Fragment);
        in = in.substr(0, hash);
    }
    if (!special(url.scheme) || url.scheme == "file") {
        // Only the special network schemes are read in full; the endpoint check refuses the rest.
        if (auto q = in.find('?'); q != std::string_view::npos) {
            url.query = percent_encode(in.substr(q + 1), EncodeSet::Query);
            in = in.substr(0, q);
        }
        url.path = std::string(in);
        return url;
    }
    if (auto q = in.find('?'); q != std::string_view::npos) {
        url.query = percent_encode(in.substr(q + 1), EncodeSet::SpecialQuery);
        in = in.substr(0, q);
    }
    while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
    auto auth_end = in.find_first_of("/\\");
    auto authority = in.substr(0, auth_end);
    auto path = auth_end == std::string_view::npos ? std::string_view{} : in.substr(auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto creds = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto pc = creds.find(':');
        url.username = percent_encode(creds.substr(0, pc), EncodeSet::Userinfo);
        if (pc != std::string_view::npos) {
            auto pw = percent_encode(creds.substr(pc + 1), EncodeSet::Userinfo);
            if (!pw.empty()) url.password = pw;
        }
        if (authority.empty()) return std::unexpected(std::string("invalid credentials"));
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    {
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                host_text = authority.substr(0, i);
                port_text = authority.substr(i + 1);
                has_port = true;
                break;
            }
        }
    }
    auto host = parse_host(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (has_port && !port_text.empty()) {
        std::uint32_t p = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
            p = p * 10 + static_cast<std::uint32_t>(c - '0');
            if (p > 65535) return std::unexpected(std::string("invalid port number"));
        }
        url.typed_port = static_cast<std::uint16_t>(p);
        if (default_port(url.scheme) != url.typed_port) url.port = url.typed_port;
    }
    url.path = parse_path(path);
    return url;
}

std::expected<ParsedUrl, std::string> validate_endpoint(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return url;
    bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
    if (!(url->scheme == "wss" || (url->scheme == "ws" && loopback)))
        return std::unexpected(std::string("public URL requires WSS (WS is allowed only on loopback)"));
    if (url->host.empty() || !url->username.empty() || url->password || url->query || url->fragment)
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
    if (c.allow_local_file_transfers &&
        !(loopback_address(c.listen) && (url->host == "127.0.0.1" || url->host == "[::1]")))
        return std::unexpected(std::string("local file transfers require a loopback listener and numeric loopback public URL"));
    if (c.max_connections < 1 || c.max_connections > 1000)
        return std::unexpected(std::string("--max-connections must be between 1 and 1000"));
    if (c.authorize_rate_limit < 1 || c.authorize_rate_limit > 60000)
        return std::unexpected(std::string("--authorize-rate-limit must be between 1 and 60000"));
    auto whole = [](Duration d) { return d % std::chrono::seconds(1) == Duration::zero(); };
    if (!whole(c.pairing_ttl) || !whole(c.device_ttl) || !whole(c.renew_after))
        return std::unexpected(std::string("authorization lifetimes must use whole seconds"));
    if (c.tls_cert.has_value() != c.tls_key.has_value())
        return std::unexpected(std::string("provide both --tls-cert and --tls-key"));
    bool tls = c.tls_cert.has_value();
    if (!tls && !loopback_address(c.listen))
        return std::unexpected(std::string("a non-loopback listener requires TLS; bind to loopback behind a TLS reverse proxy"));
    if (tls && !c.public_url.starts_with("wss:")) return std::unexpected(std::string("TLS requires a wss:// public URL"));
    if (c.pairing_ttl < std::chrono::seconds(1) || c.pairing_ttl > std::chrono::seconds(3600))
        return std::unexpected(std::string("pairing lifetime must be between 1 second and 1 hour"));
    if (c.renew_after < std::chrono::seconds(1) || !(c.renew_after < c.device_ttl))
        return std::unexpected(std::string("renewal must occur before device expiry"));
    if (c.device_ttl > std::chrono::seconds(31622400))
        return std::unexpected(std::string("device lifetime must not exceed 366 days"));
    return {};
}

std::string authorize_path_for(std::string_view ws_path) {
    if (!ws_path.empty() && ws_path.back() == '/') ws_path.remove_suffix(1);
    return std::string(ws_path) + "/authorize";
}

}  // namespace tolva::daemon::remote
