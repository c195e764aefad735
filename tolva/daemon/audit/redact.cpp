/*
 * Cuts free text and URLs down to what may stand in an audit record. A text is decoded to Unicode
 * scalars, split at white space into words, and each word is then kept or replaced as a whole
 * before the result is encoded again as UTF-8 under a length cap. A URL takes a separate path and
 * keeps nothing but its origin. No state is held between calls.
 */
#include "tolva/daemon/audit/redact.hpp"

#include <array>
#include <vector>

#include "common/url/url.hpp"

namespace tolva::daemon::audit {

namespace {

// Words past the 24th are dropped unread, while a word over 64 characters or with more than 5
// digits is replaced: 12345 stays, 123456 does not.
constexpr std::size_t MAX_WORDS = 24;
constexpr std::size_t MAX_WORD_CHARS = 64;
constexpr std::size_t MAX_DIGITS = 5;
constexpr std::size_t MAX_CHARS = 160;

// Tested in this order; the last two are the prefixes of OpenAI-style secret keys and of
// GitHub personal access tokens.
constexpr std::array<std::string_view, 6> MARKERS{"token=", "password=", "secret=", "bearer", "sk-", "ghp_"};

// Decodes one scalar value; an invalid sequence reads as U+FFFD over one byte.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    // The caller ensures that i is inside the text. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is
    // U+20AC, and moves i by 3.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        char32_t v = (c & 0x1Fu) << 6 | (b(i + 1) & 0x3Fu);
        i += 2;
        return v;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t v = (c & 0x0Fu) << 12 | (b(i + 1) & 0x3Fu) << 6 | (b(i + 2) & 0x3Fu);
        // Overlong forms and surrogates fall through to the replacement: E0 80 80 would be 0,
        // below 0x800, so its three bytes read as three U+FFFD.
        if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
            i += 3;
            return v;
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t v = (c & 0x07u) << 18 | (b(i + 1) & 0x3Fu) << 12 | (b(i + 2) & 0x3Fu) << 6 | (b(i + 3) & 0x3Fu);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            i += 4;
            return v;
        }
    }
    ++i;
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t v) {
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool looks_secret(const std::u32string& word) {
    if (word.size() > MAX_WORD_CHARS) return true;
    // Digits add up over the whole word, not per run: a1b2c3d4e5f6 holds six and is replaced.
    std::size_t digits = 0;
    // The placeholder byte for a non-ASCII character keeps its neighbours apart, so they cannot
    // join into a marker.
    std::string folded;
    for (char32_t c : word) {
        if (c == U'@') return true;
        if (c >= U'0' && c <= U'9') ++digits;
        // Only A to Z fold; every other character is compared as it is, so a non-ASCII
        // character can never take part in an ASCII marker.
        if (c >= U'A' && c <= U'Z') folded += static_cast<char>(c - U'A' + U'a');
        else if (c < 0x80) folded += static_cast<char>(c);
        else folded += '\x80';
    }
    if (digits > MAX_DIGITS) return true;
    for (auto m : MARKERS)
        if (folded.find(m) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string safe_text(std::string_view text) {
    std::vector<std::u32string> words;
    std::u32string current;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size() && words.size() < MAX_WORDS;) {
        char32_t c = next_scalar(text, i);
        // White space is tested before control characters are dropped, so a tab or newline parts
        // two words and does not glue them.
        if (white_space(c)) {
            if (in_word) words.push_back(std::move(current)), current.clear();
            in_word = false;
        } else {
            current += c;
            in_word = true;
        }
    }
    if (in_word && words.size() < MAX_WORDS) words.push_back(std::move(current));
    std::string out;
    std::size_t chars = 0;
    auto put = [&](char32_t c) {
        // The cap counts scalars, not bytes, and may fall inside a replacement; 160 of them take
        // up to 640 bytes.
        if (chars >= MAX_CHARS) return;
        append_utf8(out, c);
        ++chars;
    };
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w > 0) put(U' ');
        if (looks_secret(words[w])) {
            for (char c : REDACTED) put(static_cast<char32_t>(c));
        } else {
            for (char32_t c : words[w])
                if (!control(c)) put(c);
        }
    }
    return out;
}

std::optional<std::string> safe_url(std::string_view text) {
    // A text that does not parse and a scheme such as file both give nothing, and the audit
    // summaries then leave the field out.
    auto url = common::url::parse(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return url->origin();
}

}  // namespace tolva::daemon::audit
