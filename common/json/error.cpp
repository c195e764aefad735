/*
 * Builds the wording of JSON errors and renders a finished error with its position. The
 * `unexpected_*` functions describe a found value, and that phrase is passed as `found` to
 * `invalid_type` or `invalid_value`, which add what was expected. Unknown names take their list of
 * accepted names from `one_of`. The builders share no state and can be called in any order; they
 * return plain text, so a position has to be stored in `Error` separately.
 */
#include "common/json/error.hpp"

#include <charconv>

#include "common/json/writer.hpp"

namespace common::json {

std::string Error::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace msg {
namespace {

// Lists accepted names the way people read them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
    std::string out;
    // `none` replaces the whole phrase, so it must read well after the caller's comma: "unknown
    // field `x`, there are no fields".
    if (names.empty()) return std::string(none);
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    out = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

void append_hex(std::string& out, unsigned v) {
    // Eight hex digits hold a 32-bit value exactly. `to_chars` writes no terminator, so the append
    // must stop at `r.ptr`.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    out.append(buf, r.ptr);
}

}  // namespace

std::string unexpected_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_float(double v) {
    std::string out = "floating point `";
    append_double(out, v);
    out += '`';
    return out;
}
std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// Quotes the text the way diagnostics conventionally show strings: in double quotes with
// quotes, backslashes and control characters escaped, other characters kept.
std::string unexpected_string(std::string_view s) {
    std::string out = "string \"";
    out.reserve(out.size() + s.size() + 1);
    // Unsigned matters here: where `char` is signed, UTF-8 bytes from 0x80 up would be negative,
    // pass the `< 0x20` test and be escaped instead of kept.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    append_hex(out, c);
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// `found` is inserted as is, so it should already be a description: "integer `5`" with "a string"
// gives "invalid type: integer `5`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    return fmt::format("unknown field `{}`, {}", name, one_of(expected, "there are no fields"));
}
// With accepted names a, b and c, the name x gives "unknown variant `x`, expected one of `a`, `b`,
// `c`", in the order of the span.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    return fmt::format("unknown variant `{}`, {}", name, one_of(expected, "there are no variants"));
}
std::string untagged_mismatch(std::string_view type_name) {
    return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

}  // namespace msg
}  // namespace common::json
