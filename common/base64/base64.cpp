#include "common/base64/base64.hpp"

#include <array>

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

std::string invalid_at(std::size_t offset) { return "invalid base64: invalid symbol at offset " + std::to_string(offset); }

// Writes the (size + 2) / 3 * 4 symbols of `data` from `o` on.
void write_encoded(char* o, const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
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
    const std::size_t length = (size + 2) / 3 * 4;
    out.resize_and_overwrite(length, [&](char* o, std::size_t) {
        write_encoded(o, data, size);
        return length;
    });
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64: length is not a multiple of 4"));
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Every quad but the last holds no pad: four lookups, one check of all four.
    const std::size_t body = text.empty() ? 0 : text.size() - 4;
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = kShift18[in[i]] | kShift12[in[i + 1]] | kShift6[in[i + 2]] | kShift0[in[i + 3]];
        if (v & 0xFF000000u) {
            for (std::size_t k = i;; ++k)
                if (kTable[in[k]] < 0) return std::unexpected(invalid_at(k));
        }
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    if (!text.empty()) {
        const std::size_t i = body;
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
        out.resize(static_cast<std::size_t>(o - out.data()));
    }
    return out;
}

}  // namespace common::base64
