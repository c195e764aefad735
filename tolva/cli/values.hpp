#pragma once
// Value converters the command line applies while it is parsed: time spans, window and viewport
// sizes, the daemon's durations, the action options' converters and the --expect option.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"

namespace tolva::cli {

// A span of time: whole seconds and a nanosecond part (0..999999999).
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Duration&) const = default;
};

// "30s", "1m", "1500ms" or a bare number of milliseconds; 1..=4294967295 ms.
std::expected<std::uint32_t, std::string> parse_timeout(std::string_view text);
std::expected<std::uint32_t, std::string> parse_window_dimension(std::string_view text);
std::expected<std::uint32_t, std::string> parse_viewport_dimension(std::string_view text);
std::expected<double, std::string> parse_device_pixel_ratio(std::string_view text);
std::expected<std::uint32_t, std::string> parse_max_touch_points(std::string_view text);

// `wait-ms DURATION`: the timeout's grammar, zero allowed, no upper bound (products saturate).
std::expected<std::uint64_t, std::string> parse_wait_duration(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);
// `--match-text`: a literal that is neither blank nor more than one line; kept exactly as given.
std::expected<std::string, std::string> parse_match_text(std::string_view text);
// `debug --fields`: the pieces between commas, empty pieces included.
std::expected<std::vector<std::string>, std::string> parse_comma_list(std::string_view text);

// The daemon's start options: a number and "ms", "s", "m", "h" or "d"; a bare number is seconds.
std::expected<Duration, std::string> parse_duration(std::string_view text);

// `drag --hold`: "0", "0s" and "0ms" are zero, anything else goes through parse_timeout.
std::expected<std::uint32_t, std::string> parse_hold(std::string_view text);
// `wheel --delta-x/--delta-y`: a finite decimal number.
std::expected<double, std::string> parse_wheel_delta(std::string_view text);
// `video start --max-duration`: 1s..10m.
std::expected<std::uint32_t, std::string> parse_video_duration(std::string_view text);

// The --expect option's text, as the fixed JSON form sent with every call.
std::expected<nlohmann::json, std::string> parse_expect_value(std::string_view text);

// A decimal floating-point number in the forms both wheel deltas and pixel ratios accept.
std::expected<double, std::monostate> read_decimal_float(std::string_view text);

// The same operations as parser converters (the reason becomes an invalid-value error).
args::Converter timeout_converter();
args::Converter duration_converter();
template <class F>
args::Converter converter_of(F f) {
    return [f](std::string_view t) -> args::Converted {
        auto v = f(t);
        if (!v) return std::unexpected(v.error());
        return std::any(*v);
    };
}

}  // namespace tolva::cli
