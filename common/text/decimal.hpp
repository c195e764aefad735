#pragma once
// Unsigned decimal numbers as people and tokens write them: digits only, optionally after one
// "+", and no wider than 64 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace common::text {

inline std::optional<std::uint64_t> plus_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace common::text
