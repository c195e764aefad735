#pragma once
// Errors of the JSON layer: a message plus the 1-based line and column at which reading
// stopped. Errors raised while reading a generic value (not text) carry no position (line 0).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common::json {

struct Error {
    std::string message;
    std::size_t line = 0;    // 0: no position (the error did not come from text)
    std::size_t column = 0;  // bytes since the start of the line, as consumed when reading stopped

    bool has_position() const { return line != 0; }
    // "message at line L column C", or the bare message without a position.
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

// Builders of the standard messages, shared by the reader, the record codec and callers
// with hand-shaped types, so every component words its failures the same way.
namespace msg {
// Descriptions of a value found where another was expected ("integer `5`", "string \"x\"",
// "null", "sequence", "map", "boolean `true`", "floating point `1.5`").
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_signed(std::int64_t v);
std::string unexpected_float(double v);
std::string unexpected_bool(bool v);
std::string unexpected_string(std::string_view s);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string untagged_mismatch(std::string_view type_name);
}  // namespace msg

}  // namespace common::json

template <>
struct fmt::formatter<common::json::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const common::json::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
