#include "common/url/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "common/text/utf8.hpp"

namespace common::url {

namespace {

using Result = std::expected<std::string, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// LiteralPath: a path segment whose "%" and "\" are text, not an escape or a separator.
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, LiteralPath, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return any(" \"<>`");
        case EncodeSet::Query: return any(" \"#<>");
        case EncodeSet::SpecialQuery: return any(" \"#<>'");
        case EncodeSet::Path: return any(" \"#<>?`{}");
        case EncodeSet::LiteralPath: return any(" \"#<>?`{}%\\");
        case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void percent_encode(std::string_view in, EncodeSet set, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
}

std::string percent_encode(std::string_view in, EncodeSet set) {
    std::string out;
    percent_encode(in, set, out);
    return out;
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

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal; nothing when it is not a number.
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
        if (radix == 16 && ascii_hex(c)) d = hex_value(c);
        else if (radix == 10 && ascii_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > (1ull << 40)) v = 1ull << 40;  // far beyond any valid part; keeps the sum bounded
    }
    return v;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

Result parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces; only plain decimal is allowed.
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!ascii_digit(at(p))) return std::nullopt;
                while (ascii_digit(at(p))) {
                    int n = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = n;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

Result parse_ipv6(std::string_view in) {
    auto parsed = ipv6_pieces(in);
    if (!parsed) return fail("invalid IPv6 address");
    const auto& a = *parsed;
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        unsigned v = a[i];
        do {
            h.insert(h.begin(), hex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool forbidden_host_point(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|': return true;
        default: return false;
    }
}

bool forbidden_domain_point(unsigned char c) { return forbidden_host_point(c) || c <= 0x1f || c == '%' || c == 0x7f; }

Result domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    for (char c : domain) lowered += lower(c);
    bool has_ace = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (ascii && !has_ace) return lowered;
    // IDNA reads a C string: an embedded NUL would hide everything after it from the check.
    if (domain.find('\0') != std::string::npos) return fail("invalid domain character");
    char* out = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) {
        std::free(out);
        return fail("invalid international domain name");
    }
    std::string result(out);
    std::free(out);
    for (auto& c : result) c = lower(c);
    return result;
}

Result parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        std::string out;
        for (unsigned char c : input) {
            if (forbidden_host_point(c)) return fail("invalid domain character");
        }
        percent_encode(input, EncodeSet::C0, out);
        return out;
    }
    if (input.empty()) return fail("empty host");
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return ascii;
    if (ascii->empty()) return fail("empty host");
    for (unsigned char c : *ascii)
        if (forbidden_domain_point(c)) return fail("invalid domain character");
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) return (s[0] == '.' && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
    return s.size() == 6 && single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
}

bool drive_letter(std::string_view s) { return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// A path of segments: "." and ".." resolved, each segment percent-encoded. Special schemes take
// "\" as a separator too, and file URLs keep a leading drive letter ("C:") against "..".
std::string parse_path(std::string_view input, const std::string& scheme) {
    bool special = is_special(scheme);
    bool file = scheme == "file";
    std::string unified(input);
    if (special)
        for (char& c : unified)
            if (c == '\\') c = '/';
    std::string_view rest = unified;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    else if (rest.empty() && !special) return "";
    std::vector<std::string> segments;
    auto parts = split(rest, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto seg = parts[i];
        bool last = i + 1 == parts.size();
        if (double_dot(seg)) {
            bool keep_drive = file && segments.size() == 1 && segments[0].size() == 2 &&
                              ascii_alpha(segments[0][0]) && segments[0][1] == ':';
            if (!segments.empty() && !keep_drive) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else if (file && segments.empty() && drive_letter(seg)) {
            segments.push_back(std::string{seg[0], ':'});
        } else {
            segments.push_back(percent_encode(seg, EncodeSet::Path));
        }
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

struct Authority {
    std::string_view credentials;
    bool has_credentials = false;
    std::string_view host;
    std::string_view port;
    bool has_port = false;
};

Authority split_authority(std::string_view authority) {
    Authority a;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        a.credentials = authority.substr(0, at);
        a.has_credentials = true;
        authority.remove_prefix(at + 1);
    }
    a.host = authority;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            a.host = authority.substr(0, i);
            a.port = authority.substr(i + 1);
            a.has_port = true;
            break;
        }
    }
    return a;
}

std::expected<void, std::string> read_authority(std::string_view text, Url& url) {
    bool special = url.special();
    auto a = split_authority(text);
    if (a.has_credentials) {
        auto colon = a.credentials.find(':');
        url.username = percent_encode(a.credentials.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            url.password = percent_encode(a.credentials.substr(colon + 1), EncodeSet::Userinfo);
        if (a.host.empty() && !a.has_port) return std::unexpected(std::string("invalid credentials"));
    }
    if (a.host.empty() && (special || a.has_port)) return std::unexpected(std::string("empty host"));
    auto host = parse_host(a.host, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (a.has_port && !a.port.empty()) {
        std::uint32_t p = 0;
        for (char c : a.port) {
            if (!ascii_digit(c)) return std::unexpected(std::string("invalid port number"));
            p = p * 10 + static_cast<std::uint32_t>(c - '0');
            if (p > 65535) return std::unexpected(std::string("invalid port number"));
        }
        if (default_port(url.scheme) != p) url.port = static_cast<std::uint16_t>(p);
    }
    return {};
}

std::expected<void, std::string> read_file(std::string_view rest, Url& url) {
    url.host = "";
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) {
        url.path = parse_path(rest, url.scheme);
        return {};
    }
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/\\");
    auto host = rest.substr(0, end);
    // A drive letter where the host would be starts the path ("file://C:/x").
    if (drive_letter(host)) {
        url.path = parse_path("/" + std::string(rest), url.scheme);
        return {};
    }
    if (!host.empty()) {
        auto parsed = parse_host(host, true);
        if (!parsed) return std::unexpected(parsed.error());
        if (*parsed != "localhost") url.host = std::move(*parsed);
    }
    url.path = parse_path(end == std::string_view::npos ? std::string_view{} : rest.substr(end), url.scheme);
    // A path that starts with a drive letter names a local file whatever host was written.
    const auto& p = url.path;
    if (p.size() >= 3 && ascii_alpha(p[1]) && p[2] == ':' && (p.size() == 3 || p[3] == '/')) url.host = "";
    return {};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool Url::special() const { return is_special(scheme); }

bool Url::has_opaque_path() const { return !host && !path.starts_with('/'); }

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without it the first empty segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        auto inner = parse(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (!default_port(scheme) || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::expected<Url, std::string> parse(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    std::string_view in = text;
    if (in.empty() || !ascii_alpha(in.front())) return fail("relative URL without a base");
    std::size_t colon = 1;
    while (colon < in.size() &&
           (ascii_alpha(in[colon]) || ascii_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon == in.size() || in[colon] != ':') return fail("relative URL without a base");
    Url url;
    for (char c : in.substr(0, colon)) url.scheme += lower(c);
    in.remove_prefix(colon + 1);
    bool special = url.special();
    // Without a base, the first "#" and then the first "?" end whatever comes before them.
    if (auto hash = in.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(in.substr(hash + 1), EncodeSet::Fragment);
        in = in.substr(0, hash);
    }
    if (auto q = in.find('?'); q != std::string_view::npos) {
        url.query = percent_encode(in.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        in = in.substr(0, q);
    }
    if (url.scheme == "file") {
        if (auto r = read_file(in, url); !r) return std::unexpected(r.error());
        return url;
    }
    std::string_view authority;
    if (special) {
        while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
        auto end = in.find_first_of("/\\");
        authority = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view{} : in.substr(end);
    } else if (in.starts_with("//")) {
        in.remove_prefix(2);
        auto end = in.find('/');
        authority = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view{} : in.substr(end);
    } else if (in.starts_with('/')) {
        url.path = parse_path(in, url.scheme);
        return url;
    } else {
        url.path = percent_encode(in, EncodeSet::C0);
        return url;
    }
    if (auto r = read_authority(authority, url); !r) return std::unexpected(r.error());
    url.path = parse_path(in, url.scheme);
    return url;
}

std::expected<void, std::string> set_host(Url& url, std::string_view host) {
    if (!url.host) return fail("URL without a host");
    auto parsed = parse_host(host, url.special());
    if (!parsed) return std::unexpected(parsed.error());
    url.host = std::move(*parsed);
    return {};
}

std::expected<void, std::string> set_literal_path(Url& url, std::string_view path) {
    if (!url.host) return fail("URL without a host");
    if (!path.starts_with('/')) return fail("path without a leading slash");
    std::string out;
    for (auto segment : split(path.substr(1), '/')) {
        if (segment == "." || segment == "..") return fail("dot segment in a path");
        out += '/';
        percent_encode(segment, EncodeSet::LiteralPath, out);
    }
    url.path = std::move(out);
    return {};
}

std::string percent_decode_lossy(std::string_view text) { return common::text::utf8_lossy(percent_decode(text)); }

std::expected<Url, std::string> resolve(const Url& base, std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string ref;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') ref += c;
    bool special = base.special();
    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    if (!ref.empty() && ascii_alpha(ref.front())) {
        std::size_t colon = 1;
        while (colon < ref.size() && (ascii_alpha(ref[colon]) || ascii_digit(ref[colon]) || ref[colon] == '+' ||
                                      ref[colon] == '-' || ref[colon] == '.'))
            ++colon;
        if (colon < ref.size() && ref[colon] == ':') {
            std::string scheme;
            for (char c : std::string_view(ref).substr(0, colon)) scheme += lower(c);
            // "http:path" under an http base is a relative reference of that base.
            bool same_special = special && scheme == base.scheme && !(colon + 1 < ref.size() && slash(ref[colon + 1]));
            if (!same_special) return parse(ref);
            ref.erase(0, colon + 1);
        }
    }
    std::string head = base.scheme + ":";
    if (base.has_opaque_path()) {
        if (!ref.starts_with('#')) return fail("relative URL with a cannot-be-a-base base");
        Url out = base;
        out.fragment.reset();
        return parse(out.serialize() + ref);
    }
    if (ref.size() >= 2 && slash(ref[0]) && slash(ref[1])) return parse(head + ref);
    std::string authority;
    if (base.host) {
        authority = "//";
        if (!base.username.empty() || !base.password.empty()) {
            authority += base.username;
            if (!base.password.empty()) authority += ":" + base.password;
            authority += "@";
        }
        authority += *base.host;
        if (base.port) authority += ":" + std::to_string(*base.port);
    }
    if (!ref.empty() && slash(ref[0])) return parse(head + authority + ref);
    std::string query = base.query ? "?" + *base.query : "";
    if (ref.empty()) return parse(head + authority + base.path + query);
    if (ref[0] == '?') return parse(head + authority + base.path + ref);
    if (ref[0] == '#') return parse(head + authority + base.path + query + ref);
    auto last = base.path.rfind('/');
    std::string dir = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
    return parse(head + authority + dir + ref);
}

}  // namespace common::url
