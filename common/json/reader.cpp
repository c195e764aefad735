/*
 * Turns JSON text into values by moving one cursor, p_, forward over the input without a separate
 * token stage. Typed reads go through peek, which steps over whitespace and any colon still due
 * after a key, then looks at one byte to tell the kind. Containers are walked with enter and then
 * next_key or next_element, which share depth_ and first_ to check commas and closing brackets.
 * Strings all pass through string_body and numbers through scan_number. Failures come back as
 * Error values whose line and column are worked out from the cursor.
 */
#include "common/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::json {

namespace {

// Which end-of-input text is used depends on where the input stops: before a comma or closing
// bracket it names the object or list, after a comma it speaks of a value.
constexpr const char* k_eof_value = "EOF while parsing a value";
constexpr const char* k_eof_string = "EOF while parsing a string";
constexpr const char* k_eof_object = "EOF while parsing an object";
constexpr const char* k_eof_list = "EOF while parsing a list";
constexpr const char* k_invalid_number = "invalid number";

// First byte inside a string that needs a closer look: '"', '\\', a control character or a
// non-ASCII byte. Long strings (base64 payloads of megabytes) go through here 16 bytes a step.
inline const char* scan_string(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Full 16-byte blocks only, so the load never reads past end. The loop below handles the
    // remaining bytes, or the whole string when SSE2 is absent.
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes >= 0x80 are negative, so one test catches control and non-ASCII.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                 _mm_cmplt_epi8(x, space));
        // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
        // first hit. With `abc"` at the start of a block the lowest set bit is 3 and the result is
        // p + 3.
        if (int mask = _mm_movemask_epi8(m)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    // Reaching end means no closing quote was found, which string_body reports as end of input.
    return end;
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
    // The bounds test comes first, so a sequence cut off by the end of the input counts as
    // malformed and is not read beyond it.
    auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    unsigned char c = p[0];
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could only
    // start overlong forms of ASCII.
    if (c < 0xC2) return 0;
    if (c < 0xE0) return cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Encodes one code point as one to four bytes. It does not check for surrogates itself: escape
// rejects lone ones and joins pairs before calling. For example, 0x1F600 takes the last branch and
// becomes F0 9F 98 80.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading significant digit plus one, for a well-formed unsigned
// JSON number; used only to tell underflow from overflow.
long decimal_magnitude(const char* p, const char* end) {
    // Each integer digit from the first nonzero one adds one, and each zero between the point and
    // the first nonzero digit takes one away: 123.4 gives 3 and 0.001 gives -2. The exponent is
    // added afterwards.
    long magnitude = 0;
    bool significant = false;
    bool fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            fraction = true;
        } else if (!significant && *p == '0') {
            if (fraction) --magnitude;
        } else {
            significant = true;
            if (!fraction) ++magnitude;
        }
    }
    // With no nonzero digit there is no leading digit to place, so the lowest value puts the
    // number on the underflow side whatever its exponent.
    if (!significant) return std::numeric_limits<long>::min();
    if (p < end) {
        ++p;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = *p++ == '-';
        long e = 0;
        // Stops taking digits once e reaches a million, which keeps e below ten million however
        // long the written exponent is, so it cannot overflow.
        for (; p < end && e < 1000000; ++p) e = e * 10 + (*p - '0');
        magnitude += neg ? -e : e;
    }
    return magnitude;
}

}  // namespace

// Float leaves the switch and is handled by the last return, so the function returns a string on
// every path.
std::string describe(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned: return msg::unexpected_unsigned(n.u);
        case Number::Type::Signed: return msg::unexpected_signed(n.i);
        case Number::Type::Float: break;
    }
    return msg::unexpected_float(n.f);
}

// Walks the text from begin_ to `where`, counting newlines with memchr. Lines start at 1. The
// column is the number of bytes, not characters, between the last newline and `where`, so it is 0
// right after a newline.
Error Reader::at(const char* where, std::string message) const {
    // Positions are computed only when something fails, so reading itself never counts lines.
    const char* last_nl = nullptr;
    std::size_t lines = 1;
    for (const char* q = begin_; q < where;) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(where - q));
        if (!nl) break;
        last_nl = static_cast<const char*>(nl);
        ++lines;
        q = last_nl + 1;
    }
    std::size_t column = static_cast<std::size_t>(where - (last_nl ? last_nl + 1 : begin_));
    return Error{std::move(message), lines, column};
}

// Points at the last byte consumed: p_ is already past it, and the count of bytes before p_ on the
// line equals that byte's column counted from 1.
Error Reader::error(std::string message) const { return at(p_, std::move(message)); }

// Counts the next byte as if it had been read, so the column names the offending byte. With `x` as
// the whole input, p_ is at offset 0 and the column is 1. At the end of input there is no such
// byte, and the end itself is used.
Error Reader::peek_error(std::string message) const {
    return at(p_ < end_ ? p_ + 1 : end_, std::move(message));
}

// Brings the cursor to the first byte of the next value. The colon is consumed here and not in
// next_key, so a missing colon is reported when the value is asked for. Clearing colon_pending_
// makes a second call harmless, which lets peek be repeated before the actual read.
std::expected<void, Error> Reader::value_start() {
    if (colon_pending_) {
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error(k_eof_object));
        if (*p_ != ':') return std::unexpected(peek_error("expected `:`"));
        ++p_;
        colon_pending_ = false;
    }
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error(k_eof_value));
    return {};
}

// Judges by the first byte only and leaves it unread: `nope` answers Null here and fails later in
// ident. After success p_ is on that byte, which callers rely on when they step over it with ++p_.
std::expected<Kind, Error> Reader::peek() {
    if (auto r = value_start(); !r) return std::unexpected(std::move(r.error()));
    char c = *p_;
    switch (c) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        case '-': return Kind::Number;
        default:
            if (is_digit(c)) return Kind::Number;
            return std::unexpected(peek_error("expected value"));
    }
}

// Matches the rest of a literal whose first letter the caller has consumed. The byte is consumed
// before it is compared, so an error points at the one that differs. What follows the literal is
// not checked here; the next structural read or finish rejects stray bytes.
std::expected<void, Error> Reader::ident(std::string_view rest) {
    for (char c : rest) {
        if (p_ == end_) return std::unexpected(error(k_eof_value));
        if (*p_++ != c) return std::unexpected(error("expected ident"));
    }
    return {};
}

// The pattern shared by the typed reads: peek passes on syntax errors, and a value of another kind
// goes to invalid_type, which consumes it if it is a scalar and builds the message.
std::expected<void, Error> Reader::read_null() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Null) return std::unexpected(invalid_type("unit"));
    ++p_;
    return ident("ull");
}

std::expected<bool, Error> Reader::read_bool() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Bool) return std::unexpected(invalid_type("a boolean"));
    // peek guarantees `t` or `f` here, so one comparison picks the literal.
    if (*p_++ == 't') {
        if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
    return false;
}

// Checks the JSON number grammar while gathering the integer digits, and leaves p_ just behind the
// number. Callers take the text between start and p_. Fraction and exponent digits are checked but
// not evaluated; read_number leaves those to from_chars.
std::expected<Reader::Scanned, Error> Reader::scan_number() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Number) return std::unexpected(invalid_type("a number"));
    Scanned sc{p_, false, false, false, 0};
    if (*p_ == '-') {
        sc.negative = true;
        ++p_;
    }
    if (p_ == end_) return std::unexpected(error(k_eof_value));
    char c = *p_++;
    if (c == '0') {
        // A leading zero must stand alone, so `01` is refused, while `0`, `0.5` and `0e1` go on.
        if (p_ < end_ && is_digit(*p_)) return std::unexpected(peek_error(k_invalid_number));
    } else if (c >= '1' && c <= '9') {
        sc.significand = static_cast<std::uint64_t>(c - '0');
        while (p_ < end_ && is_digit(*p_)) {
            auto d = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, so the sum never wraps. With significand
            // 1844674407370955161, a next digit of 5 still fits and gives the largest 64-bit
            // value, but 6 sets overflow. From then on the significand is frozen and the digits
            // are only checked.
            if (!sc.overflow && sc.significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                sc.overflow = true;
            if (!sc.overflow) sc.significand = sc.significand * 10 + d;
            ++p_;
        }
    } else {
        return std::unexpected(error(k_invalid_number));
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        // At least one digit must follow the point, so `1.` and `1.e5` both fail.
        if (p_ == end_) return std::unexpected(peek_error(k_eof_value));
        if (!is_digit(*p_)) return std::unexpected(peek_error(k_invalid_number));
        while (p_ < end_ && is_digit(*p_)) ++p_;
        sc.is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return std::unexpected(error(k_eof_value));
        // The byte is consumed before the test, so plain error already points at it; the branches
        // that leave the byte unread use peek_error instead.
        if (!is_digit(*p_++)) return std::unexpected(error(k_invalid_number));
        while (p_ < end_ && is_digit(*p_)) ++p_;
        sc.is_float = true;
    }
    return sc;
}

// The view points into the input text, so it lives as long as that text and does not depend on
// scratch_.
std::expected<std::string_view, Error> Reader::read_number_text() {
    auto sc = scan_number();
    if (!sc) return std::unexpected(std::move(sc.error()));
    return std::string_view(sc->start, static_cast<std::size_t>(p_ - sc->start));
}

bool Number::integer_text() const {
    return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
}

// Picks the narrowest of three forms: plain non-negative integers become Unsigned, negative ones
// down to -2^63 become Signed, and the rest are parsed again from their text as a double. So
// 18446744073709551616, one above the unsigned range, comes out as Float with integer_text still
// true.
std::expected<Number, Error> Reader::read_number() {
    auto sc = scan_number();
    if (!sc) return std::unexpected(std::move(sc.error()));
    const char* start = sc->start;
    const bool negative = sc->negative;
    const std::uint64_t significand = sc->significand;
    Number n;
    n.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (!sc->is_float && !sc->overflow) {
        if (!negative) {
            n.type = Number::Type::Unsigned;
            n.u = significand;
            return n;
        }
        // -0 is not an integer zero: it keeps its sign as a double.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            n.type = Number::Type::Signed;
            // Negates in unsigned arithmetic, where wrapping is defined. For 2^63 the difference
            // is 2^63 again, and the cast turns it into the smallest int64; negating it as a
            // signed value would overflow.
            n.i = static_cast<std::int64_t>(0 - significand);
            return n;
        }
    }
    n.type = Number::Type::Float;
    auto res = std::from_chars(start, p_, n.f);
    // from_chars gives the same code for too large and too small, so the text has to decide. 1e400
    // has magnitude 401 and fails, while 1e-400 has -399 and reads as zero with its sign kept.
    if (res.ec == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is an error.
        if (decimal_magnitude(start + (negative ? 1 : 0), p_) > 0)
            return std::unexpected(error("number out of range"));
        n.f = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{}) {
        return std::unexpected(error(k_invalid_number));
    }
    return n;
}

// Reads exactly four hex digits in either case, as in `00e9` giving 0xE9. Whether the result is a
// surrogate is left to escape.
std::expected<std::uint32_t, Error> Reader::hex4() {
    if (end_ - p_ < 4) {
        // Moving to the end places the error at the end of the input and not at the start of the
        // cut-off escape.
        p_ = end_;
        return std::unexpected(error(k_eof_string));
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = *p_++;
        std::uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::unexpected(error("invalid escape"));
        v = v * 16 + d;
    }
    return v;
}

// Decodes one escape, whose backslash string_body has already consumed, and appends the result to
// `out`. On success p_ is behind the whole escape, including the second half of a surrogate pair.
std::expected<void, Error> Reader::escape(std::string& out) {
    if (p_ == end_) return std::unexpected(error(k_eof_string));
    switch (*p_++) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return std::unexpected(error("invalid escape"));
    }
    auto n = hex4();
    if (!n) return std::unexpected(std::move(n.error()));
    std::uint32_t cp = *n;
    // A low surrogate is valid only as the second half of a pair, and that half is read further
    // down, so meeting one here is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) return std::unexpected(error(k_eof_string));
        if (*p_++ != '\\') return std::unexpected(error("unexpected end of hex escape"));
        if (p_ == end_) return std::unexpected(error(k_eof_string));
        if (*p_++ != 'u') return std::unexpected(error("unexpected end of hex escape"));
        auto low = hex4();
        if (!low) return std::unexpected(std::move(low.error()));
        if (*low < 0xDC00 || *low > 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
        // Each half carries ten bits above its base. For D83D and DE00 that is 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
}

// Jumps from one interesting byte to the next and keeps `run` at the start of the text not yet
// copied. Without `copy`, nothing is written to `out` until the first escape, and a string that
// has none is returned as a view of the input. After an escape the result is a view of `out`, so
// it changes when that buffer is reused.
std::expected<std::string_view, Error> Reader::string_body(std::string& out, bool copy) {
    const char* run = p_;
    bool copying = copy;
    if (copy) out.clear();
    for (;;) {
        p_ = scan_string(p_, end_);
        if (p_ == end_) return std::unexpected(error(k_eof_string));
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (!copying) {
                std::string_view view(run, static_cast<std::size_t>(p_ - run));
                ++p_;
                return view;
            }
            out.append(run, p_);
            ++p_;
            return std::string_view(out);
        }
        // Flushes the plain text before the backslash, lets escape append the decoded character,
        // then starts a new run behind it. For `ab\ncd`, `ab` is appended, then a newline, and
        // `cd` follows at the closing quote.
        if (c == '\\') {
            if (!copying) {
                out.clear();
                copying = true;
            }
            out.append(run, p_);
            ++p_;
            if (auto r = escape(out); !r) return std::unexpected(std::move(r.error()));
            run = p_;
            continue;
        }
        if (c < 0x20) {
            ++p_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Well-formed non-ASCII text stays part of the current run, so it forces no copy; only
        // escapes do.
        std::size_t len = utf8_length(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
        if (len == 0) {
            // Steps over the bad lead byte so that the error column names it.
            ++p_;
            return std::unexpected(error("invalid unicode code point"));
        }
        p_ += len;
    }
}

std::expected<void, Error> Reader::read_string(std::string& out) {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::String) return std::unexpected(invalid_type("a string"));
    ++p_;
    auto r = string_body(out, true);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// A string with escapes is decoded into scratch_, which the next escaped string or key overwrites.
// Callers that need the text for longer must copy it.
std::expected<std::string_view, Error> Reader::read_string_view() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::String) return std::unexpected(invalid_type("a string"));
    ++p_;
    return string_body(scratch_, false);
}

// Opens a container once peek has put p_ on its bracket. The limit is checked before anything
// changes, so depth_ stays within 1 to max_depth while inside a container and is a valid index
// into first_. The matching decrement is in next_key or next_element when the closing bracket is
// read.
std::expected<void, Error> Reader::enter() {
    if (depth_ + 1 > max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++depth_;
    ++p_;
    first_[depth_] = true;
    return {};
}

std::expected<void, Error> Reader::begin_object() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Object) return std::unexpected(invalid_type("a map"));
    return enter();
}

std::expected<void, Error> Reader::begin_array() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Kind::Array) return std::unexpected(invalid_type("a sequence"));
    return enter();
}

// Must be called with the object as the innermost open container and the previous value fully
// read, because the cursor is then expected at a comma or `}`. On true the key has been read and
// its colon is still due; on false the brace is consumed and the enclosing container is current
// again.
std::expected<bool, Error> Reader::next_key(std::string_view& key) {
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error(k_eof_object));
    // Before the first key no comma is accepted: `{,` falls through to the key check below and
    // fails there.
    if (first_[depth_]) {
        first_[depth_] = false;
        if (*p_ == '}') {
            ++p_;
            --depth_;
            return false;
        }
    } else if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return std::unexpected(peek_error(k_eof_value));
        if (*p_ == '}') return std::unexpected(peek_error("trailing comma"));
    } else if (*p_ == '}') {
        ++p_;
        --depth_;
        return false;
    } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (*p_ != '"') return std::unexpected(peek_error("key must be a string"));
    ++p_;
    auto k = string_body(scratch_, false);
    if (!k) return std::unexpected(std::move(k.error()));
    // The key may be a view of scratch_, so it is only good until the next string is read.
    key = *k;
    colon_pending_ = true;
    return true;
}

std::expected<bool, Error> Reader::next_element() {
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error(k_eof_list));
    if (first_[depth_]) {
        first_[depth_] = false;
        if (*p_ == ']') {
            ++p_;
            --depth_;
            return false;
        }
        // Does not look at the element itself, so `[,` passes here and fails with "expected value"
        // when the element is read.
        return true;
    }
    if (*p_ == ']') {
        ++p_;
        --depth_;
        return false;
    }
    if (*p_ != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++p_;
    skip_ws();
    if (p_ == end_) return std::unexpected(peek_error(k_eof_value));
    if (*p_ == ']') return std::unexpected(peek_error("trailing comma"));
    return true;
}

// Returning false leaves p_ on the first byte of the refused element with its comma already
// consumed, and the bytes accepted so far stay in `out`. That is why the caller reads that element
// before calling next_element again.
std::expected<bool, Error> Reader::read_byte_array(std::vector<std::uint8_t>& out) {
    if (auto r = begin_array(); !r) return std::unexpected(std::move(r.error()));
    // Room for the most elements the rest of the text can hold; pages never touched stay free.
    out.reserve(out.size() + static_cast<std::size_t>(end_ - p_) / 2 + 1);
    for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return true;
        const char* q = p_;
        if (q == end_ || !is_digit(*q)) return false;
        unsigned v = static_cast<unsigned>(*q++ - '0');
        // A zero takes no further digits, so `07` is refused by the test below. Other numbers take
        // at most three: `1000` stops at 100 with a digit left over and is refused, as is `256` by
        // its value.
        if (v != 0) {
            for (int i = 0; i < 2 && q < end_ && is_digit(*q); ++i) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        }
        if (v > 255 || (q < end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E'))) return false;
        out.push_back(static_cast<std::uint8_t>(v));
        // p_ moves only once the element is accepted; until then q does the looking ahead.
        p_ = q;
    }
}

// Builds the tree in place by recursion, each child being read straight into its slot in the
// parent. Depth is bounded by enter. On failure `out` may hold a partly built value, so it is
// meaningful only after success.
std::expected<void, Error> Reader::read_value(nlohmann::json& out) {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
        case Kind::Null:
            if (auto r = read_null(); !r) return r;
            out = nullptr;
            return {};
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            out = *b;
            return {};
        }
        case Kind::Number: {
            auto n = read_number();
            if (!n) return std::unexpected(std::move(n.error()));
            switch (n->type) {
                case Number::Type::Unsigned: out = n->u; break;
                case Number::Type::Signed: out = n->i; break;
                case Number::Type::Float: out = n->f; break;
            }
            return {};
        }
        case Kind::String: {
            // Makes `out` an empty string first, so string_body can write into the string it owns
            // without a temporary.
            out = nlohmann::json::value_t::string;
            ++p_;
            auto r = string_body(out.get_ref<nlohmann::json::string_t&>(), true);
            if (!r) return std::unexpected(std::move(r.error()));
            return {};
        }
        case Kind::Array: {
            if (auto r = enter(); !r) return r;
            out = nlohmann::json::value_t::array;
            auto& arr = out.get_ref<nlohmann::json::array_t&>();
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                arr.emplace_back();
                if (auto r = read_value(arr.back()); !r) return r;
            }
        }
        case Kind::Object: {
            if (auto r = enter(); !r) return r;
            out = nlohmann::json::value_t::object;
            auto& obj = out.get_ref<nlohmann::json::object_t&>();
            std::string_view key;
            for (;;) {
                auto more = next_key(key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // The key is copied into the map before the value is read, because reading the
                // value may overwrite scratch_. A repeated key finds its existing slot, which the
                // later value replaces.
                auto& slot = obj[std::string(key)];
                if (auto r = read_value(slot); !r) return r;
            }
        }
    }
    return {};
}

// Checks the same grammar as read_value but builds nothing. Numbers are not converted, so `1e999`
// can be skipped although read_value would refuse it. Strings are still checked for bad escapes
// and bad UTF-8.
std::expected<void, Error> Reader::skip_value() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
        case Kind::Null: return read_null();
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            return {};
        }
        case Kind::Number: {
            auto n = read_number_text();
            if (!n) return std::unexpected(std::move(n.error()));
            return {};
        }
        case Kind::String: {
            auto s = read_string_view();
            if (!s) return std::unexpected(std::move(s.error()));
            return {};
        }
        case Kind::Array: {
            if (auto r = enter(); !r) return r;
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case Kind::Object: {
            if (auto r = enter(); !r) return r;
            std::string_view key;
            for (;;) {
                auto more = next_key(key);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
    }
    return {};
}

std::expected<std::string_view, Error> Reader::read_raw() {
    // Steps over a pending colon and whitespace before the start is noted, so they stay out of the
    // result: after the key in `"a" : [1, 2]` the view is `[1, 2]`.
    if (auto r = value_start(); !r) return std::unexpected(std::move(r.error()));
    const char* start = p_;
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Kind::Number) {
        // Numbers of any magnitude pass unchanged here; only their grammar is checked.
        auto t = read_number_text();
        if (!t) return std::unexpected(std::move(t.error()));
        return *t;
    }
    if (auto r = skip_value(); !r) return std::unexpected(std::move(r.error()));
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

std::expected<void, Error> Reader::finish() {
    skip_ws();
    if (p_ != end_) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// Called after a kind mismatch, with the value still unread. A scalar is read completely, so the
// error stands at its end, and if it turns out to be malformed its own syntax error is returned
// instead. Arrays and objects are named without being entered, so there the error stands before
// the bracket.
Error Reader::invalid_type(std::string_view expected) {
    auto k = peek();
    if (!k) return std::move(k.error());
    std::string found;
    switch (*k) {
        case Kind::Null: {
            ++p_;
            if (auto r = ident("ull"); !r) return std::move(r.error());
            found = "null";
            break;
        }
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return std::move(b.error());
            found = msg::unexpected_bool(*b);
            break;
        }
        case Kind::Number: {
            auto n = read_number();
            if (!n) return std::move(n.error());
            found = describe(*n);
            break;
        }
        case Kind::String: {
            ++p_;
            auto s = string_body(scratch_, false);
            if (!s) return std::move(s.error());
            found = msg::unexpected_string(*s);
            break;
        }
        case Kind::Array: found = "sequence"; break;
        case Kind::Object: found = "map"; break;
    }
    return error(msg::invalid_type(found, expected));
}

}  // namespace common::json
