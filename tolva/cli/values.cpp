/*
 * Turns command-line option text into numbers, time spans, lists and JSON, or into an error
 * message when the text is refused. Time values are trimmed, split into number and unit, then
 * scaled with an overflow check. Sizes and counts pass through a strict digit reader and then a
 * range test of their own. Floating-point options share one grammar check and add their own limits
 * afterwards. No state is kept between calls, and the two converters at the end wrap parsers for
 * use by the argument parser.
 */
#include "tolva/cli/values.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tolva/protocol/tools/cooperate.hpp"

namespace tolva::cli {

namespace {

// Decodes one code point at `i` (valid UTF-8 assumed); returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // Needs `i` inside the view. The unsigned cast matters because bytes from 0x80 up would be
    // negative where char is signed.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence cut off by the end of the view counts as one byte, so the loop below never reads
    // past the end.
    if (i + n > s.size()) n = 1;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits. E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the
    // ideographic space.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

// Matches the Unicode White_Space set, so the zero-width space U+200B and the byte order mark
// U+FEFF are not trimmed.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// The result points into the caller's text and lives only as long as it does. Text made wholly of
// white space gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        std::uint32_t cp;
        std::size_t n = decode_at(s, 0, cp);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    // Works backwards: continuation bytes have the form 10xxxxxx, so stepping over them reaches
    // the lead byte and a multi-byte space is removed whole.
    while (!s.empty()) {
        // Find the start of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp;
        decode_at(s, start, cp);
        if (!is_white_space(cp)) break;
        s = s.substr(0, start);
    }
    return s;
}

namespace {

// The text as a quoted string with backslash escapes.
std::string quoted(std::string_view s) {
    // Used in error messages, so that control characters in the input show up as visible escapes.
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    return out + "\"";
}

// Shortest decimal that reads back to the same value, never with an exponent.
std::string plain_decimal(double v) {
    // Handled first because the digit shuffling below only makes sense for finite values.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", v);
    auto e = s.find('e');
    if (e == std::string::npos) {
        // A whole number is shown without a fraction, whichever way fmt writes it.
        if (s.ends_with(".0")) s.resize(s.size() - 2);
        return s;
    }
    // atoi takes the sign and leading zeros that fmt puts in an exponent, as in "+20" or "-07".
    int exp = std::atoi(s.c_str() + e + 1);
    std::string mant = s.substr(0, e);
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    // Counts the digits standing before the decimal point. The exponent then moves it, possibly
    // below zero or beyond the last digit.
    int point = 0;
    for (char c : mant) {
        if (c == '.') point = static_cast<int>(digits.size());
        else digits += c;
    }
    if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    point += exp;
    std::string out;
    // 1e-07 has digits "1" and point 1 - 7 = -6, giving "0.", six zeros and "1". 1.5e+20 has
    // digits "15" and point 21, so 19 zeros are appended.
    if (point <= 0) out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size())) out = digits + std::string(point - digits.size(), '0');
    else out = digits.substr(0, point) + "." + digits.substr(point);
    return (neg ? "-" : "") + out;
}

// Zero is accepted here; callers reject it through their own range tests. The error string is
// empty because each caller words its own message.
std::expected<std::uint32_t, std::string> parse_positive_u32(std::string_view text) {
    std::string_view d = text;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    // Catches both empty text and a lone plus sign.
    if (d.empty()) return std::unexpected(std::string());
    std::uint64_t v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return std::unexpected(std::string());
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so `v` never exceeds 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string());
    }
    return static_cast<std::uint32_t>(v);
}

// Folds only `a`, so `b` must be given in lower case, as the literals passed by read_decimal_float
// are.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

namespace {

// A time span as written: the stripped text (quoted in every reason), its number part and the
// unit's factor in milliseconds. Shared by the timeout and the wait duration, which differ only
// in their reasons and limits.
struct Span {
    // Both views point into the text passed to split_span, so a Span must not outlive it.
    std::string_view shown;
    std::string_view number;
    std::uint64_t factor = 1;
};

Span split_span(std::string_view stripped) {
    Span s{stripped, stripped, 1};
    // "ms" has to be tried before "s": otherwise "5ms" would be read as seconds with the number
    // "5m". Without a suffix the whole text is the number and the factor stays 1, meaning
    // milliseconds.
    if (stripped.size() >= 2 && stripped.ends_with("ms")) {
        s.number = stripped.substr(0, stripped.size() - 2);
    } else if (stripped.ends_with('m')) {
        s.factor = 60000;
        s.number = stripped.substr(0, stripped.size() - 1);
    } else if (stripped.ends_with('s')) {
        s.factor = 1000;
        s.number = stripped.substr(0, stripped.size() - 1);
    }
    // Allows white space between number and unit, as in "30 s".
    s.number = trim_unicode(s.number);
    return s;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_timeout(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) return std::unexpected(std::string("empty timeout"));
    Span span = split_span(t);
    auto n = args::parse_u64(span.number);
    if (!n) return std::unexpected(fmt::format("invalid timeout '{}': expected number", span.shown));
    // Dividing the limit instead of multiplying first detects 64-bit overflow before it happens;
    // the narrower 32-bit limit is tested on the product.
    if (*n != 0 && *n > std::numeric_limits<std::uint64_t>::max() / span.factor)
        return std::unexpected(fmt::format("timeout '{}' too large for u32 ms", span.shown));
    std::uint64_t ms = *n * span.factor;
    if (ms == 0) return std::unexpected(fmt::format("invalid timeout '{}': must be greater than zero", span.shown));
    // "71582m" is 4294920000 ms and fits; "71583m" is 4294980000 ms and is refused.
    if (ms > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(fmt::format("timeout '{}' too large for u32 ms", span.shown));
    return static_cast<std::uint32_t>(ms);
}

// Splits and scales like parse_timeout but returns 64 bits and lets zero through, since a wait of
// no length is valid.
std::expected<std::uint64_t, std::string> parse_wait_duration(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) return std::unexpected(std::string("empty duration"));
    Span span = split_span(t);
    auto n = args::parse_u64(span.number);
    if (!n) return std::unexpected(fmt::format("invalid duration '{}': expected non-negative integer", span.shown));
    // No upper bound: a product beyond 64 bits saturates instead of failing.
    if (*n != 0 && *n > std::numeric_limits<std::uint64_t>::max() / span.factor)
        return std::numeric_limits<std::uint64_t>::max();
    return *n * span.factor;
}

std::expected<std::string, std::string> parse_match_text(std::string_view text) {
    // Trimming serves only the blank test; the returned text keeps its outer spaces. A line feed
    // or carriage return is refused even at the very end.
    if (trim_unicode(text).empty() || text.find_first_of("\n\r") != std::string_view::npos)
        return std::unexpected(std::string("match text must be a nonempty single-line literal"));
    return std::string(text);
}

std::expected<std::vector<std::string>, std::string> parse_comma_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        // "a,,b" gives "a", "" and "b", and a trailing comma gives a last empty piece. Empty text
        // gives one empty piece, so the list is never empty and this parser never returns an
        // error.
        out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::expected<std::uint32_t, std::string> parse_window_dimension(std::string_view text) {
    auto v = parse_positive_u32(text);
    // Text is not trimmed, so " 800" fails here while "+800" passes. A number too big for 32 bits
    // also gets this message, not the range one.
    if (!v) return std::unexpected(fmt::format("invalid window dimension {}: expected a positive integer", quoted(text)));
    if (*v < 100 || *v > 7680) return std::unexpected(fmt::format("window dimension {} out of range (100..=7680)", *v));
    return *v;
}

std::expected<std::uint32_t, std::string> parse_viewport_dimension(std::string_view text) {
    auto v = parse_positive_u32(text);
    if (!v)
        return std::unexpected(fmt::format("invalid viewport dimension {}: expected a positive integer", quoted(text)));
    // The lower bound is what refuses zero, which parse_positive_u32 lets through.
    if (*v < 1 || *v > 7680) return std::unexpected(fmt::format("viewport dimension {} out of range (1..=7680)", *v));
    return *v;
}

std::expected<std::uint32_t, std::string> parse_max_touch_points(std::string_view text) {
    auto v = parse_positive_u32(text);
    if (!v) return std::unexpected(fmt::format("invalid max touch points {}: expected a positive integer", quoted(text)));
    // Only a lower bound is set here; the upper one is the 32-bit limit of the digit reader.
    if (*v < 1) return std::unexpected(std::string("max touch points must be at least 1"));
    return *v;
}

// Checks the whole text against a fixed grammar before strtod sees it, because strtod would also
// take hexadecimal and leading white space and would ignore trailing characters. The error carries
// no text; callers supply their own.
std::expected<double, std::monostate> read_decimal_float(std::string_view text) {
    std::string_view t = text;
    std::string_view body = t;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // Infinities and NaN count as successful reads, so callers that need finite values must test
    // for them. A match means the text is not empty, which makes `t.front()` valid.
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
        return t.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::unexpected(std::monostate{});
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (exp_digits == 0) return std::unexpected(std::monostate{});
    }
    if (i != body.size()) return std::unexpected(std::monostate{});
    // strtod needs a terminating null, which a view does not guarantee. A value too large, such as
    // "1e999", comes back as infinity.
    std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
}

std::expected<double, std::string> parse_device_pixel_ratio(std::string_view text) {
    auto v = read_decimal_float(text);
    if (!v) return std::unexpected(fmt::format("invalid device pixel ratio {}: expected a number", quoted(text)));
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(*v > 0) || !std::isfinite(*v))
        return std::unexpected(
            fmt::format("device pixel ratio {} out of range (must be positive and finite)", plain_decimal(*v)));
    return *v;
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) return std::unexpected(std::string("empty duration"));
    // The unit starts at the first ASCII letter and runs to the end, so "1h30m" has the unit
    // "h30m" and is refused as unknown. Without a letter the unit is empty.
    std::size_t split = t.size();
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            split = i;
            break;
        }
    }
    std::string_view number = t.substr(0, split);
    std::string_view unit = t.substr(split);
    auto n = args::parse_u64(number);
    if (!n) return std::unexpected(fmt::format("invalid number `{}`: {}", number, n.error()));
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Converts to whole seconds, refusing a product beyond 64 bits where parse_wait_duration would
    // saturate.
    auto times = [&](std::uint64_t f) -> std::expected<Duration, std::string> {
        if (*n > max / f) return std::unexpected(std::string("duration is too large"));
        return Duration{*n * f, 0};
    };
    if (unit.empty() || unit == "s") return Duration{*n, 0};
    // "1500ms" becomes 1 second and 500 * 1000000 = 500000000 nanoseconds. The remainder is at
    // most 999, so the nanosecond part stays below one second.
    if (unit == "ms") return Duration{*n / 1000, static_cast<std::uint32_t>((*n % 1000) * 1000000)};
    if (unit == "m") return times(60);
    if (unit == "h") return times(3600);
    if (unit == "d") return times(86400);
    return std::unexpected(fmt::format("unknown duration unit `{}`", unit));
}

std::expected<std::uint32_t, std::string> parse_hold(std::string_view text) {
    // These exact spellings must be caught first because parse_timeout refuses zero. Text is
    // compared untrimmed, and other forms of zero such as "0m" get that refusal.
    if (text == "0" || text == "0s" || text == "0ms") return 0u;
    return parse_timeout(text);
}

std::expected<double, std::string> parse_wheel_delta(std::string_view text) {
    auto v = read_decimal_float(text);
    if (!v) return std::unexpected(fmt::format("'{}' is not a valid number", text));
    // Zero and negative deltas are valid; this stops "inf", "nan" and numbers that overflowed to
    // infinity.
    if (!std::isfinite(*v)) return std::unexpected(std::string("wheel deltas must be finite numbers"));
    return *v;
}

std::expected<std::uint32_t, std::string> parse_video_duration(std::string_view text) {
    auto v = parse_timeout(text);
    if (!v) return v;
    // Limits are in milliseconds, as is a bare number: "30" means 30 ms and is refused, while
    // "10m" is 600000 and just fits.
    if (*v < 1000 || *v > 600000) return std::unexpected(std::string("video duration must be 1s..10m"));
    return *v;
}

std::expected<nlohmann::json, std::string> parse_expect_value(std::string_view text) {
    auto list = protocol::tools::parse_expectations(text);
    if (!list) return std::unexpected(std::move(list.error()));
    // Starts as an array so that the result has the same shape for any number of expectations, in
    // the order they were parsed.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *list) {
        nlohmann::json o = nlohmann::json::object();
        o["target"] = e.target;
        // The enumerator's numeric value indexes the name table, so the table must list its
        // entries in the same order as the enumerators.
        o["field"] = std::string(common::json::Enum<protocol::tools::ExpectationField>::values[static_cast<std::size_t>(e.field)].second);
        std::visit(
            [&o](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // An expected null is written out as an explicit JSON null, so "equals" is present
                // in every object. "attribute" is left out when absent.
                if constexpr (std::is_same_v<T, std::monostate>) o["equals"] = nullptr;
                else o["equals"] = v;
            },
            e.equals.value);
        if (e.attribute) o["attribute"] = *e.attribute;
        out.push_back(std::move(o));
    }
    return out;
}

// The parsed value travels in a std::any, so whoever reads it must ask for exactly std::uint32_t
// here and Duration for the converter below; std::any_cast does no numeric conversion.
args::Converter timeout_converter() { return converter_of(parse_timeout); }
args::Converter duration_converter() { return converter_of(parse_duration); }

}  // namespace tolva::cli
