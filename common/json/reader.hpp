#pragma once
// One-pass pull reader over JSON text. Values are read straight from the text, generic values
// are built directly as nlohmann::json, and every failure carries the line and column at which
// reading stopped. Arrays and objects nest at most `max_depth` levels, the outermost included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/error.hpp"

namespace common::json {

inline constexpr std::size_t max_depth = 127;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as read: non-negative integers as u64, negative integers as i64, anything
// else (fraction, exponent, out of integer range, -0) as a double. Widths are checked later.
struct Number {
    enum class Type : std::uint8_t { Unsigned, Signed, Float };
    Type type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // The number as written, when read from text (empty for generic values); a Float whose
    // text has neither fraction nor exponent is an integer outside the 64-bit range.
    std::string_view text;
    bool integer_text() const;
};
// "integer `5`", "floating point `1.5`": how a number is named in type errors.
std::string describe(const Number& n);

class Reader {
public:
    explicit Reader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Kind of the next value; fails at end of input or on a byte that starts no value.
    std::expected<Kind, Error> peek();
    std::expected<void, Error> read_null();
    std::expected<bool, Error> read_bool();
    std::expected<Number, Error> read_number();
    // The next number's text exactly as written, checked against the JSON grammar only: any
    // magnitude and precision passes unchanged.
    std::expected<std::string_view, Error> read_number_text();
    // Replaces `out` with the next string.
    std::expected<void, Error> read_string(std::string& out);
    // The next string without copying when it holds no escapes; valid until the next read.
    std::expected<std::string_view, Error> read_string_view();

    // Objects: begin_object, then next_key until it answers false (the object is closed);
    // after each key exactly one value must be read or skipped.
    std::expected<void, Error> begin_object();
    std::expected<bool, Error> next_key(std::string_view& key);
    // Arrays: begin_array, then next_element until false, reading one value after each true.
    std::expected<void, Error> begin_array();
    std::expected<bool, Error> next_element();
    // Reads an array of integers 0 to 255 (written plainly: no sign, fraction or exponent)
    // straight into `out`, appending. Answers true once the array is closed; false when it
    // stopped before an element that is no such integer, which the caller then reads (or
    // skips) and continues with next_element. Large byte payloads go through here without a
    // generic value per element.
    std::expected<bool, Error> read_byte_array(std::vector<std::uint8_t>& out);

    // Generic value; duplicate keys inside it keep the last value.
    std::expected<void, Error> read_value(nlohmann::json& out);
    std::expected<void, Error> skip_value();
    // Skips the next value (nesting limited as everywhere) and returns its text as written.
    std::expected<std::string_view, Error> read_raw();
    // Only whitespace may follow the value.
    std::expected<void, Error> finish();

    // Consumes the next value (scalars only) and names it: "invalid type: <found>, expected <what>".
    Error invalid_type(std::string_view expected);
    // An error positioned where reading stands now.
    Error error(std::string message) const;
    // An error positioned on the next unread byte.
    Error peek_error(std::string message) const;

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    std::expected<void, Error> value_start();
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    std::expected<void, Error> ident(std::string_view rest);
    // Scans one number's text; sets whether it has a fraction or exponent and the value of its
    // integer digits (with overflow).
    struct Scanned {
        const char* start;
        bool negative, overflow, is_float;
        std::uint64_t significand;
    };
    std::expected<Scanned, Error> scan_number();
    // Reads the string after its opening quote. With `copy` the text always lands in `out`;
    // otherwise a string without escapes comes back as a view into the input.
    std::expected<std::string_view, Error> string_body(std::string& out, bool copy);
    std::expected<void, Error> escape(std::string& out);
    std::expected<std::uint32_t, Error> hex4();
    std::expected<void, Error> enter();
    Error at(const char* where, std::string message) const;

    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
    bool colon_pending_ = false;
    std::array<bool, max_depth + 2> first_{};
    std::string scratch_;
};

}  // namespace common::json
