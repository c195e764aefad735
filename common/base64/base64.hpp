#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), strict on reading: no white space, no
// missing or misplaced padding, no stray bits in the last character.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
// The same text written over `out`, whose room is kept for the next call.
void encode_into(std::string& out, const std::uint8_t* data, std::size_t size);
// The same text appended to `out`, straight into the room after what it holds (a request line
// around a payload is then built without copying the payload's text a second time).
void append_encoded(std::string& out, const std::uint8_t* data, std::size_t size);
// The length of the text `encode` gives for `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
inline std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
inline std::string encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }

// On failure the error names the first offending byte offset.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
// The room `decode_into` needs for a text of `length` symbols.
constexpr std::size_t decoded_room(std::size_t length) { return length / 4 * 3; }
// The same decoding into `out` (decoded_room(text.size()) bytes); gives the bytes written. On
// failure the contents of `out` are unspecified.
std::expected<std::size_t, std::string> decode_into(std::string_view text, std::uint8_t* out);

// The text at the start of `text` up to the first `end` byte (one outside the alphabet and not
// "="), decoded in the same pass that finds its end: a payload inside a larger text (a request
// line) is then read once rather than scanned for its end first. None when `end` does not
// occur; otherwise the text's length and what decode_into gives for it. `out` needs
// decoded_room(text.size()) bytes, the room of the whole of `text`.
struct DecodedPrefix {
    std::size_t length;
    std::expected<std::size_t, std::string> bytes;
};
std::optional<DecodedPrefix> decode_until(std::string_view text, char end, std::uint8_t* out);

}  // namespace common::base64
