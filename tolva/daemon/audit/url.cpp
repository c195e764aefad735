/*
 * Reduces an absolute URL to its scheme, serialized host and non-default port, giving nothing when
 * a part it needs is malformed. parse_url_host cleans the text, cuts off the scheme, isolates the
 * authority and drops user information before split_host_port separates host and port. Schemes
 * with a default port, and file, send the host through percent-decoding, IDNA mapping and an IPv4
 * test; other schemes keep it opaque and only escape bytes. Bracketed hosts go to parse_ipv6 on
 * both paths. The helpers share no state and report failure by an empty optional or false.
 */
#include "tolva/daemon/audit/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace tolva::daemon::audit {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that ascii_hex has accepted; the result means nothing for others, so callers
// test first.
int hex_value(char c) {
    if (ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A malformed or cut-off escape is copied as it stands: "%41" becomes "A", while "%4" and
        // "%zz" stay. Decoding runs once, so "%2541" gives "%41", whose percent sign then makes
        // parse_special_host refuse the host.
        if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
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
    // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" is too short for either
    // prefix and stays decimal.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    // Each digit must suit the radix: "017" gives 15, but "09" is no number because 9 is not
    // octal.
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

// The result has at least one element even for empty text, which the callers rely on when they
// read back(). A trailing separator gives an empty last part. The views point into s, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Decides whether a host has to be an IPv4 address, judging by its last label after one trailing
// dot is ignored. An all-digit label counts even when it is no valid number, so "1.09" is sent to
// parse_ipv4 and refused there instead of passing as a name.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && ascii_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Reading past the end yields NUL, which is neither a hex digit, a colon nor a dot, so the
    // lookahead below needs no bounds checks of its own.
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // compress holds the index of the first piece after the "::". The counter steps over one
        // slot as well, because "::" stands for at least one zero piece.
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
            if (length == 0) return std::nullopt;
            // The dot shows that the digits just read open a dotted IPv4 tail, so they are read
            // again as decimal. The tail fills two pieces, hence the bound of 6 below.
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
                // Two decimal bytes share a piece: for "1.2" it holds 1, then 1 * 256 + 2 = 258.
                // The counter moves on after the second and the fourth byte.
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails. In "1::" the second
            // colon is left for the compress branch at the top of the loop.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after the "::" to the end of the array, leaving zeros in the gap.
        // For "::1" compress is 1 and piece is 2, so a single swap exchanges a[7] and a[1].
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
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A run further on needs just one colon, since the piece before it has written its
            // own: "[1::]" against "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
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

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    for (char c : domain) lowered += lower(c);
    // A label in "xn--" form goes through libidn2 even when the whole name is ASCII; other ASCII
    // names are only lowercased.
    bool has_ace = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (ascii && !has_ace) return lowered;
    char* out = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) {
        std::free(out);
        return std::nullopt;
    }
    std::string result(out);
    std::free(out);
    for (auto& c : result) c = lower(c);
    return result;
}

std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // The order matters: forbidden characters are looked for after decoding and mapping, so one
    // that arrived as an escape is caught too. "a%2Fb" becomes "a/b" and is refused.
    auto decoded = percent_decode(input);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_point(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Nothing is decoded or lowercased here, and existing escapes pass through. The UTF-8 bytes C3
    // A9 become "%C3%A9".
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : input) {
        if (forbidden_host_point(c)) return std::nullopt;
        if (c <= 0x1f || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "host[:port]" of an authority whose user information is already removed.
bool split_host_port(std::string_view hostport, std::string_view& host, std::optional<std::uint32_t>& port) {
    // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits into "[::1]" and 80.
    std::size_t colon = std::string_view::npos;
    bool bracket = false;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
        if (hostport[i] == '[') bracket = true;
        else if (hostport[i] == ']') bracket = false;
        else if (hostport[i] == ':' && !bracket) {
            colon = i;
            break;
        }
    }
    host = hostport.substr(0, colon);
    port.reset();
    if (colon == std::string_view::npos) return true;
    auto digits = hostport.substr(colon + 1);
    if (digits.empty()) return true;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (!ascii_digit(c)) return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps v far from overflow however long the text is. Leading
        // zeros are accepted, so "00080" is 80.
        if (v > 65535) return false;
    }
    port = v;
    return true;
}

}  // namespace

std::optional<UrlHost> parse_url_host(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Holds the cleaned text that rest, authority and host view into, so it must live until the
    // end of the call.
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    UrlHost out;
    for (std::size_t k = 0; k < i; ++k) out.scheme += lower(s[k]);
    std::string_view rest = std::string_view(s).substr(i + 1);
    bool is_special = special(out.scheme);
    auto slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };
    if (out.scheme == "file") {
        if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return out;
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/\\?#");
        auto host = rest.substr(0, end);
        // A drive letter where the host would be is a path ("file://C:/x").
        if (host.size() == 2 && ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return out;
        if (host.empty()) return out;
        auto parsed = parse_special_host(host);
        if (!parsed) return std::nullopt;
        if (*parsed != "localhost") out.host = *parsed;
        return out;
    }
    // Special schemes accept any number of slashes before the host, even none, so "http:a" has
    // host "a". Others need "//"; without it, as in "mailto:a", the result carries the scheme
    // alone.
    if (is_special) {
        while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    } else {
        if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return out;
        rest.remove_prefix(2);
    }
    auto end = rest.find_first_of(is_special ? "/\\?#" : "/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::optional<std::uint32_t> port;
    if (!split_host_port(authority, host, port)) return std::nullopt;
    if (host.empty()) {
        if (is_special) return std::nullopt;
        if (port) return std::nullopt;
        return out;
    }
    auto parsed = is_special ? parse_special_host(host) : parse_opaque_host(host);
    if (!parsed) return std::nullopt;
    out.host = *parsed;
    if (port && (!default_port(out.scheme) || *port != *default_port(out.scheme))) out.port = static_cast<std::uint16_t>(*port);
    return out;
}

}  // namespace tolva::daemon::audit
