/*
 * Works on UTF-8 text passed as string views: trimming by Unicode white space, ASCII-only
 * lower-casing, prefix and suffix tests, and matching an id between colons. Trimming decodes code
 * points forwards from the start and probes backwards from the end; bytes that don't decode count
 * as text and stop it there. The trimmed view points into the caller's bytes, so those must
 * outlive it.
 */
#include "desktop/library/text.hpp"

#include <cstdint>

#include "common/text/utf8.hpp"

namespace desktop::library::text {

namespace {

// Decodes one code point; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    // The high bits of the lead byte give the length: 0xE3 is 1110 0011, so three bytes. A stray
    // continuation byte such as 0xA0 matches no pattern and gives 0.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. Without this C0 A0 would decode
    // to 0x20 and be trimmed as a space.
    if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    cp = v;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space code point ending at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    // Three bytes suffice because the highest white-space code point, U+3000, takes three. The
    // decoded length must equal `len` so that the code point ends exactly at `end`: for C2 A0, one
    // byte back fails to decode and two bytes back give U+00A0.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        char32_t cp;
        if (decode(s, end - len, cp) == len) return is_space(cp) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, start, cp);
        if (n == 0 || !is_space(cp)) break;
        start += n;
    }
    std::size_t end = s.size();
    // Stops at `start`, so text that is all white space gives an empty view.
    while (end > start) {
        std::size_t n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_valid_utf8(std::string_view bytes) { return common::text::valid_utf8(bytes); }

std::string to_utf8_lossy(std::string_view bytes) { return common::text::utf8_lossy(bytes); }

bool contains_colon_part(std::string_view r, std::string_view id) {
    if (r == id) return true;
    // A strictly longer `r` keeps both index reads for the colon in range.
    if (r.size() > id.size()) {
        if (r.substr(0, id.size()) == id && r[id.size()] == ':') return true;
        if (r.substr(r.size() - id.size()) == id && r[r.size() - id.size() - 1] == ':') return true;
    }
    std::string needle;
    needle.reserve(id.size() + 2);
    needle.push_back(':');
    needle.append(id);
    needle.push_back(':');
    return r.find(needle) != std::string_view::npos;
}

}  // namespace desktop::library::text
