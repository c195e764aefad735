#pragma once
// Bridge frames: a 32-bit little-endian length, then 1 to 65536 bytes of compact UTF-8 JSON.
// These are the byte-level halves; frame_io.hpp moves frames over Asio streams.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser_host/error.hpp"

namespace bridge {

inline constexpr std::uint32_t kMaxFrame = 65536;

// Length prefix and payload of one frame, ready to write; refuses values that serialise to
// nothing or to more than 65536 bytes ("Frame exceeds 65536 bytes.") and values holding text
// that is not valid UTF-8 ("Invalid JSON frame.").
std::expected<std::string, IoError> encode_frame(const nlohmann::json& value);

// The payload length from a 4-byte prefix; 0 and anything above 65536 are refused before a
// payload byte is read ("Frame must be 1–65536 bytes.").
std::expected<std::uint32_t, IoError> decode_length(const std::array<unsigned char, 4>& prefix);

// One strict JSON value (surrounding white space allowed, at most 127 levels deep), else
// "Invalid JSON frame.".
std::expected<nlohmann::json, IoError> parse_payload(std::string_view payload);

// Compact JSON text of a value (keys in ascending byte order, non-ASCII as raw UTF-8).
std::expected<std::string, IoError> compact(const nlohmann::json& value);

}  // namespace bridge
