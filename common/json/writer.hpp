#pragma once
// Streaming JSON writer into one growable buffer, compact or pretty (two-space indent).

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace common::json {

enum class Style : std::uint8_t { Compact, Pretty };

// Shortest text that reads back to the same double: "1.0", "0.1", "1e20", "1.5e-7".
// Non-finite values have no JSON form and are written as null.
void append_double(std::string& out, double v);
// The JSON string literal of `s`, quotes included.
void append_escaped(std::string& out, std::string_view s);
// The length of that literal, to size a buffer before writing a large one.
std::size_t escaped_size(std::string_view s);

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    void null();
    void boolean(bool v);
    template <std::integral I>
    void integer(I v) {
        if constexpr (std::is_signed_v<I>)
            signed_integer(static_cast<std::int64_t>(v));
        else
            unsigned_integer(static_cast<std::uint64_t>(v));
    }
    void signed_integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    void floating(double v);
    // Values 0 to 255 into the open array, as unsigned_integer writes each one; quick enough for
    // files of hundreds of megabytes.
    void byte_values(std::span<const std::uint8_t> bytes);
    void string(std::string_view v);
    // A generic value; object members come out in the value's own (ascending key) order.
    void value(const nlohmann::json& v);

    std::string& buffer() { return out_; }

private:
    void before_value();
    void newline_indent();

    std::string& out_;
    Style style_;
    bool after_key_ = false;
    // One entry per open container: true while nothing has been written into it yet.
    std::vector<bool> first_;
};

}  // namespace common::json
