#include "common/url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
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

// ICU checks hyphens and DNS lengths whatever it is told; the URL standard runs UTS #46 with
// CheckHyphens and VerifyDnsLength off, so those findings are not errors here.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Browsers' UTS #46: non-transitional ("ß" stays itself), CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. Opened on first use and shared: an ICU IDNA instance is immutable.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* d = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &error);
        return U_SUCCESS(error) ? d : nullptr;
    }();
    return idna;
}

// The whole name through ICU's ToASCII or ToUnicode; nothing when ICU itself fails (a label too
// long for its Punycode, say). `errors` gets the UIDNA_ERROR_* bits of the name.
std::optional<std::string> run_uts46(std::string_view name, bool to_ascii, std::uint32_t& errors) {
    const UIDNA* idna = uts46();
    if (!idna || name.size() > INT32_MAX / 8) return std::nullopt;
    std::string out(name.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode error = U_ZERO_ERROR;
        auto length = static_cast<std::int32_t>(name.size());
        auto capacity = static_cast<std::int32_t>(out.size());
        std::int32_t n = to_ascii ? uidna_nameToASCII_UTF8(idna, name.data(), length, out.data(), capacity, &info, &error)
                                  : uidna_nameToUnicodeUTF8(idna, name.data(), length, out.data(), capacity, &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && n > capacity) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(error) || n < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        errors = info.errors;
        return out;
    }
    return std::nullopt;
}

// With CheckHyphens off UTS #46 still refuses a label that begins with "xn--" once decoded
// ("xn--xn--a--gua"). ICU reports that only as hyphens in the third and fourth places, which
// are ignored above, so the decoded labels are looked at again.
bool decodes_to_an_ace_prefix(std::string_view ascii) {
    std::uint32_t errors = 0;
    auto unicode = run_uts46(ascii, false, errors);
    if (!unicode) return true;
    for (auto label : split(*unicode, '.'))
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
            return true;
    return false;
}

Result domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    for (char c : domain) lowered += lower(c);
    bool has_ace = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    // For such a name UTS #46 does nothing but lower-case it.
    if (ascii && !has_ace) return lowered;
    std::uint32_t errors = 0;
    // Bytes that are not UTF-8 become U+FFFD, which UTS #46 refuses.
    auto result = run_uts46(common::text::utf8_lossy(domain), true, errors);
    if (!result || (errors & ~kIgnoredIdnaErrors) != 0) return fail("invalid international domain name");
    if ((errors & UIDNA_ERROR_HYPHEN_3_4) && decodes_to_an_ace_prefix(*result))
        return fail("invalid international domain name");
    for (auto& c : *result) c = lower(c);
    return std::move(*result);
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
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }
// "C:", "C|/x", "C:?q": text that begins with a drive letter and nothing glued to it. The query
// and fragment are cut off before this is asked, so an end of text may stand for "?" or "#".
bool starts_with_drive_letter(std::string_view s) {
    return s.size() >= 2 && drive_letter(s.substr(0, 2)) && (s.size() == 2 || s[2] == '/' || s[2] == '\\');
}
bool slash_of(char c, bool special) { return c == '/' || (special && c == '\\'); }

// A path is resolved as a list of segments, never as text read again: text would lose what
// only the list knows (an empty first segment is not an authority).
using Segments = std::vector<std::string>;

Segments segments_of(const Url& url) {
    if (url.path.empty()) return {};
    Segments out;
    for (auto s : split(std::string_view(url.path).substr(1), '/')) out.emplace_back(s);
    return out;
}

std::string join(const Segments& segments) {
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

// Drops the last segment; a file URL's lone drive letter ("C:") stays against "..".
void shorten(Segments& path, bool file) {
    if (file && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

// Appends the segments of `text`, a path without its query and fragment, read from its first
// segment: "." and ".." resolved, each segment percent-encoded. Special schemes take "\" as a
// separator too, and a file URL's first segment may be a drive letter ("c|" becomes "c:").
void read_segments(Segments& path, std::string_view text, bool special, bool file) {
    for (;;) {
        std::size_t end = 0;
        while (end < text.size() && !slash_of(text[end], special)) ++end;
        auto segment = text.substr(0, end);
        bool last = end == text.size();
        if (double_dot(segment)) {
            shorten(path, file);
            if (last) path.emplace_back();
        } else if (single_dot(segment)) {
            if (last) path.emplace_back();
        } else if (file && path.empty() && drive_letter(segment)) {
            path.push_back(std::string{segment[0], ':'});
        } else {
            path.push_back(percent_encode(segment, EncodeSet::Path));
        }
        if (last) return;
        text.remove_prefix(end + 1);
    }
}

// The path after an authority: one leading separator belongs to no segment, and a special URL
// always has at least the empty one ("http://h" is "http://h/").
void read_path_after_authority(Segments& path, std::string_view text, bool special, bool file) {
    if (!text.empty() && slash_of(text.front(), special)) text.remove_prefix(1);
    else if (text.empty() && !special) return;
    read_segments(path, text, special, file);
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

// What a reference holds besides its scheme: the text before its query, its query and its
// fragment (raw). The first "#" and then the first "?" end whatever comes before them.
struct Rest {
    std::string_view text;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

void set_query_and_fragment(Url& url, const Rest& rest) {
    if (rest.query) url.query = percent_encode(*rest.query, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    else url.query.reset();
    if (rest.fragment) url.fragment = percent_encode(*rest.fragment, EncodeSet::Fragment);
    else url.fragment.reset();
}

// "host[:port]/path..." after the slashes that announce it.
std::expected<Url, std::string> read_authority_and_path(Url url, const Rest& rest) {
    bool special = url.special();
    std::string_view in = rest.text;
    std::size_t end = 0;
    while (end < in.size() && !slash_of(in[end], special)) ++end;
    if (auto r = read_authority(in.substr(0, end), url); !r) return std::unexpected(r.error());
    Segments path;
    read_path_after_authority(path, in.substr(end), special, url.scheme == "file");
    url.path = join(path);
    set_query_and_fragment(url, rest);
    return url;
}

// A reference without a scheme of its own (or with its base's special one) against a base that
// is neither a file URL nor one with an opaque path.
std::expected<Url, std::string> read_relative(Url url, const Rest& rest, const Url& base) {
    bool special = url.special();
    std::string_view in = rest.text;
    if (!in.empty() && slash_of(in[0], special)) {
        if (in.size() >= 2 && slash_of(in[1], special)) {
            in.remove_prefix(2);
            if (special)
                while (!in.empty() && slash_of(in.front(), true)) in.remove_prefix(1);
            return read_authority_and_path(std::move(url), Rest{in, rest.query, rest.fragment});
        }
        in.remove_prefix(1);
        url.username = base.username;
        url.password = base.password;
        url.host = base.host;
        url.port = base.port;
        Segments path;
        read_segments(path, in, special, false);
        url.path = join(path);
        set_query_and_fragment(url, rest);
        return url;
    }
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
    if (in.empty()) {
        url.path = base.path;
        set_query_and_fragment(url, rest);
        if (!rest.query) url.query = base.query;
        return url;
    }
    Segments path = segments_of(base);
    shorten(path, false);
    read_segments(path, in, special, false);
    url.path = join(path);
    set_query_and_fragment(url, rest);
    return url;
}

// A file URL, against a base that is a file URL too or none.
std::expected<Url, std::string> read_file(Url url, const Rest& rest, const Url* base) {
    url.host = "";
    std::string_view in = rest.text;
    Segments path;
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!in.empty() && slash(in[0])) {
        in.remove_prefix(1);
        if (!in.empty() && slash(in[0])) {
            in.remove_prefix(1);
            std::size_t end = 0;
            while (end < in.size() && !slash(in[end])) ++end;
            auto host = in.substr(0, end);
            // A drive letter where the host would be starts the path ("file://C:/x").
            if (drive_letter(host)) {
                read_segments(path, in, true, true);
            } else {
                if (!host.empty()) {
                    auto parsed = parse_host(host, true);
                    if (!parsed) return std::unexpected(parsed.error());
                    if (*parsed != "localhost") url.host = std::move(*parsed);
                }
                read_path_after_authority(path, in.substr(end), true, true);
            }
        } else {
            // "/x" keeps the base's host, and its drive unless it names one of its own.
            if (base) {
                url.host = base->host;
                Segments base_path = segments_of(*base);
                if (!starts_with_drive_letter(in) && !base_path.empty() && normalized_drive_letter(base_path[0]))
                    path.push_back(base_path[0]);
            }
            read_segments(path, in, true, true);
        }
    } else if (base) {
        url.host = base->host;
        if (in.empty()) {
            url.path = base->path;
            set_query_and_fragment(url, rest);
            if (!rest.query) url.query = base->query;
            return url;
        }
        // A drive letter starts afresh; anything else goes on from the base's folder.
        if (!starts_with_drive_letter(in)) {
            path = segments_of(*base);
            shorten(path, true);
        }
        read_segments(path, in, true, true);
    } else {
        read_segments(path, in, true, true);
    }
    url.path = join(path);
    set_query_and_fragment(url, rest);
    return url;
}

// Reads `raw` as a browser reads a link on a page at `base`, or as an absolute URL without one.
std::expected<Url, std::string> read(std::string_view raw, const Url* base) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    std::string_view in = text;

    Url url;
    bool has_scheme = false;
    if (!in.empty() && ascii_alpha(in.front())) {
        std::size_t colon = 1;
        while (colon < in.size() && (ascii_alpha(in[colon]) || ascii_digit(in[colon]) || in[colon] == '+' ||
                                     in[colon] == '-' || in[colon] == '.'))
            ++colon;
        if (colon < in.size() && in[colon] == ':') {
            for (char c : in.substr(0, colon)) url.scheme += lower(c);
            in.remove_prefix(colon + 1);
            has_scheme = true;
        }
    }
    Rest rest;
    if (auto hash = in.find('#'); hash != std::string_view::npos) {
        rest.fragment = in.substr(hash + 1);
        in = in.substr(0, hash);
    }
    if (auto q = in.find('?'); q != std::string_view::npos) {
        rest.query = in.substr(q + 1);
        in = in.substr(0, q);
    }
    rest.text = in;

    if (!has_scheme) {
        if (!base) return fail("relative URL without a base");
        if (base->has_opaque_path()) {
            if (!rest.text.empty() || rest.query || !rest.fragment)
                return fail("relative URL with a cannot-be-a-base base");
            url = *base;
            url.fragment = percent_encode(*rest.fragment, EncodeSet::Fragment);
            return url;
        }
        url.scheme = base->scheme;
        if (url.scheme == "file") return read_file(std::move(url), rest, base);
        return read_relative(std::move(url), rest, *base);
    }
    if (url.scheme == "file") return read_file(std::move(url), rest, base && base->scheme == "file" ? base : nullptr);
    bool special = url.special();
    if (special) {
        // "http:/x" and "http:x" under an http base are relative references of that base; only
        // two slashes (of either kind) start an authority.
        bool authority = in.size() >= 2 && slash_of(in[0], true) && slash_of(in[1], true);
        if (base && base->scheme == url.scheme && !authority) return read_relative(std::move(url), rest, *base);
        while (!in.empty() && slash_of(in.front(), true)) in.remove_prefix(1);
        rest.text = in;
        return read_authority_and_path(std::move(url), rest);
    }
    if (in.starts_with("//")) {
        rest.text = in.substr(2);
        return read_authority_and_path(std::move(url), rest);
    }
    if (in.starts_with('/')) {
        Segments path;
        read_segments(path, in.substr(1), false, false);
        url.path = join(path);
    } else {
        url.path = percent_encode(in, EncodeSet::C0);
    }
    set_query_and_fragment(url, rest);
    return url;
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

std::expected<Url, std::string> parse(std::string_view text) { return read(text, nullptr); }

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

std::expected<Url, std::string> resolve(const Url& base, std::string_view reference) { return read(reference, &base); }

}  // namespace common::url
