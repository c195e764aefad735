#include "common/base64/base64.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// The symbol's six bits already shifted to their place in a quad, or a high byte that marks
// the symbol invalid: a quad then decodes with four lookups and one test.
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = kTable[c] < 0 ? 0xFF000000u : static_cast<std::uint32_t>(kTable[c]) << shift;
    return t;
}
constexpr auto kShift18 = make_shifted(18);
constexpr auto kShift12 = make_shifted(12);
constexpr auto kShift6 = make_shifted(6);
constexpr auto kShift0 = make_shifted(0);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define COMMON_BASE64_AVX2 1

// Chunks of half a megabyte are encoded and decoded on every upload and download: with AVX2 a
// step takes 24 bytes to 32 symbols and back. The scheme is the well-known one of vector base64
// codecs: bytes spread to 6-bit fields by shuffles and multiplies, symbols classified by their
// two nibbles, which also catches every byte outside the alphabet.
bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Encodes whole 24-byte groups while 28 bytes can be read; gives the input bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(char* o, const std::uint8_t* data, std::size_t size) {
    const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                           10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= size; i += 24, o += 32) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
        __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
        // Each group of three bytes s0 s1 s2 now reads s1 s0 s2 s1: two multiplies move its four
        // 6-bit fields into the four bytes.
        __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        __m256i fields = _mm256_or_si256(t0, t1);
        // 0..25 -> 'A', 26..51 -> 'a', 52..61 -> '0', 62 -> '+', 63 -> '/': one offset each.
        __m256i index = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(fields, _mm256_set1_epi8(25)));
        __m256i symbols = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), symbols);
    }
    return i;
}

// Decodes whole 32-symbol blocks while 48 symbols remain (each store writes 32 bytes, 24 of
// them decoded, so it stays inside the room of the whole text) and stops at the first block
// holding anything outside the alphabet, which the caller then looks at. Gives the symbols
// consumed.
__attribute__((target("avx2"))) std::size_t decode_avx2(std::uint8_t* o, const unsigned char* in, std::size_t size) {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                            0x1B, 0x1B, 0x1A,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                            0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 48 <= size; i += 32, o += 24) {
        __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
        __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
        // A symbol is in the alphabet exactly when its two nibbles' classes share no bit.
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles), _mm256_shuffle_epi8(lut_hi, hi_nibbles))) break;
        __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(text, mask_2f), hi_nibbles));
        __m256i fields = _mm256_add_epi8(text, roll);
        __m256i pairs = _mm256_maddubs_epi16(fields, _mm256_set1_epi32(0x01400140));
        __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    }
    return i;
}
#endif

std::string invalid_at(std::size_t offset) { return "invalid base64: invalid symbol at offset " + std::to_string(offset); }

// Each 12-bit half of a 3-byte group as its two symbols: two lookups and two stores per group
// instead of four of each (chunks of half a megabyte are encoded on every upload).
constexpr std::array<std::uint16_t, 4096> make_pairs() {
    std::array<std::uint16_t, 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        // In memory order, first symbol first, whatever the byte order of the machine.
        unsigned char pair[2] = {static_cast<unsigned char>(kAlphabet[v >> 6]), static_cast<unsigned char>(kAlphabet[v & 63])};
        t[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(pair[0] | (pair[1] << 8))
                                                          : static_cast<std::uint16_t>((pair[0] << 8) | pair[1]);
    }
    return t;
}
constexpr auto kPairs = make_pairs();

// Writes the (size + 2) / 3 * 4 symbols of `data` from `o` on.
void write_encoded(char* o, const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
#ifdef COMMON_BASE64_AVX2
    if (size >= 64 && has_avx2()) {
        i = encode_avx2(o, data, size);
        o += i / 3 * 4;
    }
#endif
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(o, &kPairs[v >> 12], 2);
        std::memcpy(o + 2, &kPairs[v & 0xFFF], 2);
        o += 4;
    }
    if (size - i == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (size - i == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    encode_into(out, data, size);
    return out;
}

void encode_into(std::string& out, const std::uint8_t* data, std::size_t size) {
    out.clear();
    append_encoded(out, data, size);
}

void append_encoded(std::string& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t old = out.size();
    const std::size_t length = encoded_size(size);
    out.resize_and_overwrite(old + length, [&](char* o, std::size_t) {
        write_encoded(o + old, data, size);
        return old + length;
    });
}

namespace {

// Decodes `text` into `out` from symbol `i` on (a multiple of 4: the symbols before it are
// decoded already, and were all in the alphabet); gives the bytes written in all.
std::expected<std::size_t, std::string> decode_from(std::string_view text, std::size_t i, std::uint8_t* out) {
    std::uint8_t* o = out + i / 4 * 3;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Every quad but the last holds no pad: four lookups, one check of all four, and its three
    // bytes stored as one word whose fourth byte the next quad overwrites (the last quad is
    // written byte by byte, so the word never passes the end of `out`).
    const std::size_t body = text.empty() ? 0 : text.size() - 4;
    for (; i < body; i += 4) {
        std::uint32_t v = kShift18[in[i]] | kShift12[in[i + 1]] | kShift6[in[i + 2]] | kShift0[in[i + 3]];
        if (v & 0xFF000000u) {
            for (std::size_t k = i;; ++k)
                if (kTable[in[k]] < 0) return std::unexpected(invalid_at(k));
        }
        std::uint32_t word = std::endian::native == std::endian::little ? __builtin_bswap32(v << 8) : v << 8;
        std::memcpy(o, &word, 4);
        o += 3;
    }
    // A last quad the vector steps took whole held no pad.
    if (!text.empty() && i == body) {
        int pad = 0;
        if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            auto d = kTable[in[i + static_cast<std::size_t>(k)]];
            if (d < 0) return std::unexpected(invalid_at(i + static_cast<std::size_t>(k)));
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        // Bits below the last full byte must be zero, or two texts would decode alike.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
            return std::unexpected(std::string("invalid base64: non-zero trailing bits"));
        *o++ = static_cast<std::uint8_t>(v >> 16);
        if (pad < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
        if (pad < 1) *o++ = static_cast<std::uint8_t>(v);
    }
    return static_cast<std::size_t>(o - out);
}

// Whole 32-symbol blocks decoded with AVX2 where the machine has it; gives the symbols taken.
std::size_t decode_blocks(std::string_view text, std::uint8_t* out) {
#ifdef COMMON_BASE64_AVX2
    if (text.size() >= 64 && has_avx2()) return decode_avx2(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
#endif
    (void)out;
    return 0;
}

const std::string& bad_length() {
    static const std::string text = "invalid base64: length is not a multiple of 4";
    return text;
}

}  // namespace

std::expected<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::unexpected(bad_length());
    return decode_from(text, decode_blocks(text, out), out);
}

std::optional<DecodedPrefix> decode_until(std::string_view text, char end, std::uint8_t* out) {
    // The vector steps stop at the first block holding a byte outside the alphabet, so the end
    // lies after every block they took: only what is left is searched for it.
    std::size_t taken = decode_blocks(text, out);
    const void* found = std::memchr(text.data() + taken, end, text.size() - taken);
    if (found == nullptr) return std::nullopt;
    std::string_view symbols = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(found) - text.data()));
    if (symbols.size() % 4 != 0) return DecodedPrefix{symbols.size(), std::unexpected(bad_length())};
    return DecodedPrefix{symbols.size(), decode_from(symbols, taken, out)};
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    std::vector<std::uint8_t> out(decoded_room(text.size()));
    auto n = decode_into(text, out.data());
    if (!n) return std::unexpected(std::move(n.error()));
    out.resize(*n);
    return out;
}

}  // namespace common::base64
