#include "common/json/writer.hpp"

#include "common/heap/heap.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::json {

namespace {

#if defined(__SSE2__)
// The bytes of a block of 16 that need an escape (all ones), and among them the control
// characters.
struct EscapeMask {
    __m128i any, control;
    explicit EscapeMask(__m128i x) {
        control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
        any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))), control);
    }
    int bits() const { return _mm_movemask_epi8(any); }
};
#endif

// First byte that a JSON string literal cannot hold as is: '"', '\\' or a control character.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        EscapeMask m(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (int mask = m.bits()) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return end;
}

// How many bytes the escape of the character `c` (one that needs one) adds.
std::size_t escape_growth(unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\b':
        case '\f': return 1;
        default: return 5;
    }
}

}  // namespace

std::size_t escaped_size(std::string_view s) {
    std::size_t n = s.size() + 2;
    const char* p = s.data();
    const char* end = p + s.size();
#if defined(__SSE2__)
    // Counted a block at a time: every escape adds one byte, a control character without a
    // short form ("\u00XX") four more.
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        EscapeMask m(x);
        __m128i short_form = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))),
                         _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
        __m128i long_form = _mm_andnot_si128(short_form, m.control);
        n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(m.bits()))) +
             4 * static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(long_form))));
        p += 16;
    }
#endif
    for (;;) {
        p = find_escape(p, end);
        if (p == end) return n;
        n += escape_growth(static_cast<unsigned char>(*p++));
    }
}


namespace {

// Each byte's escape as an 8-byte store and its length; zero length for a byte kept as is.
struct EscapeTable {
    char text[256][8] = {};
    std::uint8_t length[256] = {};
    constexpr EscapeTable() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            const char e[8] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0, 0};
            for (int i = 0; i < 8; ++i) text[c][i] = e[i];
            length[c] = 6;
        }
        auto named = [&](unsigned char c, char letter) {
            text[c][0] = '\\';
            text[c][1] = letter;
            for (int i = 2; i < 8; ++i) text[c][i] = 0;
            length[c] = 2;
        };
        named('"', '"');
        named('\\', '\\');
        named('\n', 'n');
        named('\r', 'r');
        named('\t', 't');
        named('\b', 'b');
        named('\f', 'f');
    }
};
constexpr EscapeTable kEscapes;

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    // Sized first, then filled in place: a large text (a page's HTML, a command's output) is
    // copied once, with no per-piece bookkeeping.
    const std::size_t old = out.size();
    const std::size_t n = escaped_size(s);
    // Whole 16-byte blocks and 8-byte escapes are stored past the literal's end by up to this
    // much; the string is cut back to the literal afterwards.
    constexpr std::size_t kSlack = 16;
    // A long string (a base64 payload) is mostly followed by a short rest of its frame: room
    // for that too, so the rest does not double the buffer and copy the payload again.
    out.reserve(old + n + kSlack + (n >= 4096 ? 4096 : 0));
    out.resize_and_overwrite(old + n + kSlack, [&](char* buf, std::size_t) {
        char* d = buf + old;
        if (n >= (1u << 20)) common::heap::prefault(d, n);
        *d++ = '"';
        const char* p = s.data();
        const char* end = p + s.size();
        auto put = [&](unsigned char c) {
            std::memcpy(d, kEscapes.text[c], 8);
            d += kEscapes.length[c];
        };
#if defined(__SSE2__)
        // Markup needs an escape every few dozen bytes: each block is stored whole and the
        // output moves on to its first escape, instead of one copy call per run.
        while (end - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
            int mask = EscapeMask(x).bits();
            if (!mask) {
                p += 16;
                d += 16;
                continue;
            }
            int k = __builtin_ctz(static_cast<unsigned>(mask));
            d += k;
            put(static_cast<unsigned char>(p[k]));
            p += k + 1;
        }
#endif
        for (; p < end; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (kEscapes.length[c]) put(c);
            else *d++ = static_cast<char>(c);
        }
        *d = '"';
        return old + n;
    });
}

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits come from to_chars' scientific form "d.ddde±XX"; they are
    // then laid out positionally for moderate exponents and with an "e" otherwise.
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int e10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e10);
    const int k = e10 - (n - 1);  // value = digits * 10^k
    const int kk = n + k;         // position of the decimal point
    if (k >= 0 && kk <= 16) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, n - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, n);
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, n - 1);
        }
        out += 'e';
        char eb[8];
        auto r = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, r.ptr);
    }
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    // Inside an array: separate from the previous element.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (style_ == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
}

void Writer::key(std::string_view k) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (style_ == Style::Pretty) newline_indent();
    append_escaped(out_, k);
    out_ += ':';
    if (style_ == Style::Pretty) out_ += ' ';
    after_key_ = true;
}

void Writer::end_object() {
    bool empty = first_.back();
    first_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
}

void Writer::end_array() {
    bool empty = first_.back();
    first_.pop_back();
    if (style_ == Style::Pretty && !empty) newline_indent();
    out_ += ']';
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::signed_integer(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::byte_values(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    unsigned_integer(bytes[0]);
    if (style_ == Style::Pretty) {
        for (auto b : bytes.subspan(1)) unsigned_integer(b);
        return;
    }
    // Each later value is "," and its digits: four bytes are copied and the length advanced.
    struct Entry {
        char text[4];
        std::uint8_t size;
    };
    static constexpr auto table = [] {
        std::array<Entry, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            Entry& e = t[v];
            e.text[0] = ',';
            std::uint8_t n = 1;
            if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
            e.text[n++] = static_cast<char>('0' + v % 10);
            e.size = n;
        }
        return t;
    }();
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(at + 4 * (bytes.size() - 1), [&](char* p, std::size_t) {
        char* q = p + at;
        for (auto b : bytes.subspan(1)) {
            std::memcpy(q, table[b].text, 4);
            q += table[b].size;
        }
        return static_cast<std::size_t>(q - p);
    });
}

void Writer::floating(double v) {
    before_value();
    append_double(out_, v);
}

void Writer::string(std::string_view v) {
    before_value();
    append_escaped(out_, v);
}

void Writer::value(const nlohmann::json& v) {
    using value_t = nlohmann::json::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded: null(); break;
        case value_t::boolean: boolean(v.get_ref<const nlohmann::json::boolean_t&>()); break;
        case value_t::number_integer: signed_integer(v.get_ref<const nlohmann::json::number_integer_t&>()); break;
        case value_t::number_unsigned:
            unsigned_integer(v.get_ref<const nlohmann::json::number_unsigned_t&>());
            break;
        case value_t::number_float: floating(v.get_ref<const nlohmann::json::number_float_t&>()); break;
        case value_t::string: string(v.get_ref<const nlohmann::json::string_t&>()); break;
        case value_t::array:
            begin_array();
            for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) value(e);
            end_array();
            break;
        case value_t::object:
            begin_object();
            for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
                key(k);
                value(e);
            }
            end_object();
            break;
        case value_t::binary:
            begin_array();
            byte_values(v.get_ref<const nlohmann::json::binary_t&>());
            end_array();
            break;
    }
}

}  // namespace common::json
