/*
 * Holds the codec's non-template code: name lookup, reading and writing of whole generic values,
 * and strict base64. parse and write each drive a Reader or Writer over one value, while the
 * base64 pair shares one alphabet, from which the decode table is built at compile time. Nothing
 * is kept between calls, and bad input comes back as an error in std::expected.
 */
#include "common/json/codec.hpp"

namespace common::json {

namespace detail {
// Linear search; names.size() means not found, which read_record tests as `index == n`.
std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return names.size();
}
}  // namespace detail

std::expected<nlohmann::json, Error> parse(std::string_view text) {
    Reader reader(text);
    nlohmann::json out;
    if (auto r = reader.read_value(out); !r) return std::unexpected(std::move(r.error()));
    // Without this step, text after the first value would go unnoticed.
    if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::string write(const nlohmann::json& value, Style style) {
    std::string out;
    Writer writer(out, style);
    writer.value(value);
    return out;
}

namespace {
constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    // Zero cannot mark a byte outside the alphabet, because it is the value of 'A'.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto k_decode = make_decode_table();
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups, so the writes through `o` stay in range: 4 bytes give (4 + 2) / 3
    // * 4 = 8 characters.
    out.resize((bytes.size() + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = k_alphabet[v >> 18];
        *o++ = k_alphabet[(v >> 12) & 63];
        *o++ = k_alphabet[(v >> 6) & 63];
        *o++ = k_alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        // Leftover bytes sit at the top of the 24-bit group, with zeros below: the single byte
        // 0x4D becomes "TQ==".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *o++ = k_alphabet[v >> 18];
        *o++ = k_alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? k_alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("invalid base64: length is not a multiple of 4");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only at the end of the last group; any other '=' reaches the table and is
        // refused as an invalid symbol.
        if (last) {
            if (text[i + 3] == '=') ++pad;
            if (pad && text[i + 2] == '=') ++pad;
        }
        std::uint32_t v = 0;
        for (int j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(j)]);
            if (j >= 4 - pad) {
                // Shifting in zeros keeps the first byte in bits 16 to 23: "TQ==" gives 0x4D0000,
                // while "TR==" gives 0x4D1000 and fails the trailing-bits check.
                v <<= 6;
                continue;
            }
            std::int8_t d = k_decode[c];
            if (d < 0)
                return std::unexpected("invalid base64: invalid symbol at offset " +
                                       std::to_string(i + static_cast<std::size_t>(j)));
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Bits that the padding leaves unused must be zero, so every byte string has one form.
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF)))
            return std::unexpected("invalid base64: non-zero trailing bits");
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

}  // namespace common::json
