#include "browser_host/frame.hpp"

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace bridge {

std::expected<std::string, IoError> compact(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(invalid("Invalid JSON frame."));
    }
}

std::expected<std::string, IoError> encode_frame(const nlohmann::json& value) {
    auto text = compact(value);
    if (!text) return std::unexpected(text.error());
    if (text->empty() || text->size() > kMaxFrame) return std::unexpected(invalid("Frame exceeds 65536 bytes."));
    const auto n = static_cast<std::uint32_t>(text->size());
    std::string out;
    out.reserve(4 + n);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out += *text;
    return out;
}

std::expected<std::uint32_t, IoError> decode_length(const std::array<unsigned char, 4>& p) {
    const std::uint32_t n = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                            (std::uint32_t(p[3]) << 24);
    if (n == 0 || n > kMaxFrame) return std::unexpected(invalid("Frame must be 1–65536 bytes."));
    return n;
}

std::expected<nlohmann::json, IoError> parse_payload(std::string_view payload) {
    // The strict reader checks UTF-8, refuses trailing bytes and nesting deeper than its limit
    // (so no later copy or write of the value can exhaust the stack); duplicate member names
    // keep the last occurrence.
    auto value = common::json::parse(payload);
    if (!value) return std::unexpected(invalid("Invalid JSON frame."));
    return std::move(*value);
}

}  // namespace bridge
