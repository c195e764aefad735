#include "common/json/codec.hpp"

#include "common/base64/base64.hpp"

namespace common::json {

namespace detail {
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
    if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::string write(const nlohmann::json& value, Style style) {
    std::string out;
    Writer writer(out, style);
    writer.value(value);
    return out;
}


std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return common::base64::encode(bytes.data(), bytes.size());
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    return common::base64::decode(text);
}

}  // namespace common::json
