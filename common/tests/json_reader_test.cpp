/*
 * Exercises JSON reading and writing through small tables and round trips. Generic reads turn text
 * into an nlohmann value and are checked for the value's class or for the exact error message,
 * line and column; the pull reader is driven call by call over one text, where each value must be
 * consumed before moving on. The writer tests compare exact output, then often parse it again so
 * that reader and writer check each other. The parameterized tables print their rows through
 * label_of, which keeps raw control bytes and broken UTF-8 out of listings.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace cj = common::json;

namespace {

// Short readable label for test listings: letters and digits of the input only.
inline std::string label_of(std::string_view text) {
    // A run of other characters becomes one underscore, and none is put at the front: `{"a":1,}`
    // gives `a_1_`, then another underscore and the digest. Text without letters or digits yields
    // just the underscore and the digest.
    std::string out;
    for (char c : text) {
        // The cast matters because isalnum is undefined for negative values, and table rows hold
        // bytes such as 0xff that are negative where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
        if (out.size() >= 32) break;
    }
    // A digest keeps labels of similar inputs apart.
    char digest[12];
    // The mask keeps the low 32 bits, so the digest is exactly eight hex digits and fits the
    // buffer with its terminator.
    std::snprintf(digest, sizeof digest, "%08zx", std::hash<std::string_view>{}(text) & 0xffffffffu);
    return out + "_" + digest;
}

// Lines count from 1. The column is the number of bytes taken on the current line, up to and
// including the offending one, so it is 0 only when nothing has been read on that line. At the end
// of input it is the length of the last line: `[1` fails at column 2.
struct BadText {
    const char* text;
    const char* message;
    std::size_t line;
    std::size_t column;
    // GoogleTest finds this overload by argument-dependent lookup and uses it in place of its own
    // printing of the row's members.
    friend void PrintTo(const BadText& c, std::ostream* os) { *os << label_of(c.text); }
};

class GenericReadErrors : public ::testing::TestWithParam<BadText> {};

// The first check has to be an ASSERT: the lines after it call error(), which is undefined on a
// result that holds a value.
TEST_P(GenericReadErrors, MessageAndPosition) {
    const auto& c = GetParam();
    auto r = cj::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, GenericReadErrors,
    ::testing::Values(
        BadText{"", "EOF while parsing a value", 1, 0},
        BadText{"   \n ", "EOF while parsing a value", 2, 1},
        BadText{"x", "expected value", 1, 1},
        BadText{"{\"a\":1} x", "trailing characters", 1, 9},
        BadText{"1 2", "trailing characters", 1, 3},
        BadText{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        BadText{"[1 2]", "expected `,` or `]`", 1, 4},
        BadText{"{1:2}", "key must be a string", 1, 2},
        BadText{"{\"a\" 1}", "expected `:`", 1, 6},
        BadText{"{\"a\":1,}", "trailing comma", 1, 8},
        BadText{"[1,]", "trailing comma", 1, 4},
        BadText{"{\"a\":1", "EOF while parsing an object", 1, 6},
        BadText{"[1", "EOF while parsing a list", 1, 2},
        BadText{"\"abc", "EOF while parsing a string", 1, 4},
        BadText{"\"a\\x\"", "invalid escape", 1, 4},
        BadText{"\"\\u12G4\"", "invalid escape", 1, 6},
        BadText{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        BadText{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        BadText{"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        BadText{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        BadText{"\"\xff\"", "invalid unicode code point", 1, 2},
        BadText{"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},
        BadText{"01", "invalid number", 1, 2},
        BadText{"-", "EOF while parsing a value", 1, 1},
        BadText{"-a", "invalid number", 1, 2},
        BadText{"1.", "EOF while parsing a value", 1, 2},
        BadText{"1.e3", "invalid number", 1, 3},
        BadText{"1e", "EOF while parsing a value", 1, 2},
        BadText{"1e+x", "invalid number", 1, 4},
        BadText{"1e400", "number out of range", 1, 5},
        BadText{"tru", "EOF while parsing a value", 1, 3},
        BadText{"trux", "expected ident", 1, 4},
        BadText{"nul", "EOF while parsing a value", 1, 3},
        BadText{"[\n  1,\n  x]", "expected value", 3, 3}));

// 127 open containers are accepted and the 128th is refused at its own opening bracket, hence
// column 128. Objects count towards the same limit as arrays.
TEST(GenericRead, NestingLimitCountsTheOuterValue) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(cj::parse(ok).has_value());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = cj::parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    EXPECT_EQ(r.error().column, 128u);

    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    auto o = cj::parse(objects);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message, "recursion limit exceeded");
}

TEST(GenericRead, NumbersKeepTheirClass) {
    // The values sit on the edges of the integer types. 18446744073709551615 is the largest
    // unsigned 64-bit value and stays an integer; one more becomes a double. In the same way
    // -9223372036854775808 still fits a signed integer and one less does not. `-0` becomes a
    // double because an integer zero has no sign.
    auto v = cj::parse(R"([0, 18446744073709551615, -1, -9223372036854775808, 18446744073709551616,
                           1.5, 1e2, -0, 1e-400, -9223372036854775809])");
    ASSERT_TRUE(v) << v.error().to_string();
    const auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    // Comparing with 0.0 would not do here, since -0.0 == 0.0 holds; only the sign bit tells them
    // apart.
    EXPECT_TRUE(std::signbit(a[7].get<double>()));
    // Underflow is no error: 1e-400 reads as zero, whereas 1e400 in the table above is out of
    // range.
    EXPECT_EQ(a[8].get<double>(), 0.0);
    EXPECT_TRUE(a[9].is_number_float());
}

TEST(GenericRead, StringsAndEscapes) {
    auto v = cj::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000", "é€😀"])");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ((*v)[0].get<std::string>(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ((*v)[1].get<std::string>(), "é€😀");
    // Built by count, because a string made from the literal "\0" would stop at the terminator and
    // be empty.
    EXPECT_EQ((*v)[2].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ((*v)[3].get<std::string>(), "é€😀");
}

TEST(GenericRead, LongStringsAcrossTheFastPath) {
    // Escapes and non-ASCII placed at every offset modulo the scan width.
    for (std::size_t pad = 0; pad < 40; ++pad) {
        std::string body(pad, 'A');
        // The padding is repeated three times, so each growth of pad shifts the escape, the
        // two-byte character and the closing quote by different amounts.
        std::string text = "\"" + body + "\\n" + body + "é" + body + "\"";
        auto v = cj::parse(text);
        ASSERT_TRUE(v) << pad;
        EXPECT_EQ(v->get<std::string>(), body + "\n" + body + "é" + body);
        std::string bad = "\"" + body + "\x01" + "\"";
        auto b = cj::parse(bad);
        ASSERT_FALSE(b);
        // The opening quote is column 1 and the padding follows it, so the control byte is at pad
        // + 2: column 2 without padding, column 41 with 39.
        EXPECT_EQ(b.error().column, pad + 2);
    }
}

TEST(GenericRead, DuplicateKeysInGenericValuesKeepTheLast) {
    auto v = cj::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    // The first `b` is overwritten, not kept beside the last one. Keys are written sorted because
    // nlohmann's default object is an ordered map, so `a` comes first although the text began with
    // `b`.
    EXPECT_EQ(cj::write(*v), R"({"a":2,"b":3})");
}

TEST(PullReader, MembersAndSkipping) {
    cj::Reader r(R"( {"x": [1, {"deep": [true, null]}], "y": "s"} )");
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    // next_key answers in two layers: the outer result reports broken text, and the bool inside
    // says whether a member was found. False means the object has been closed, as checked at the
    // end.
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(key, "x");
    // Skipping consumes the whole nested value, so the next call finds `y` and not a key from
    // inside the array.
    ASSERT_TRUE(r.skip_value());
    ASSERT_TRUE(*r.next_key(key));
    EXPECT_EQ(key, "y");
    auto s = r.read_string_view();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "s");
    EXPECT_FALSE(*r.next_key(key));
    EXPECT_TRUE(r.finish());
}

// Raw slices hand values over exactly as written: numbers of any magnitude or precision, and
// whole containers, with the nesting limit still in force.
TEST(PullReader, RawSlicesKeepTheTextAsWritten) {
    cj::Reader r(R"({"a": 1E2, "b": 18446744073709551616, "c": 1e400, "d": [ 1 , {"x":-0.0} ], "e": "s\u0041"})");
    ASSERT_TRUE(r.begin_object());
    // The slices are copied into strings of their own, so the comparison after the loop does not
    // depend on how long a slice stays valid.
    std::vector<std::string> raws;
    std::string_view key;
    while (r.next_key(key).value()) raws.emplace_back(r.read_raw().value());
    // Nothing is converted: 1e400, which a generic read refuses, passes through, the spaces inside
    // the array survive and the escape stays undecoded. Whitespace around a value is not part of
    // its slice.
    EXPECT_EQ(raws, (std::vector<std::string>{"1E2", "18446744073709551616", "1e400", "[ 1 , {\"x\":-0.0} ]",
                                              "\"s\\u0041\""}));
    EXPECT_TRUE(r.finish());

    // The number's text ends before the trailing space. Taking raw text does not loosen the
    // grammar, as the malformed numbers below show.
    cj::Reader n("-12.5e+3 ");
    EXPECT_EQ(n.read_number_text().value(), "-12.5e+3");
    for (const char* bad : {"01", "1.", "-", "1e"}) {
        cj::Reader b(bad);
        EXPECT_FALSE(b.read_number_text()) << bad;
    }
    std::string deep = std::string(128, '[') + std::string(128, ']');
    cj::Reader d(deep);
    auto refused = d.read_raw();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

// Byte arrays read straight into bytes stop before the first element that is no plain 0-255
// integer, so the caller can read it and go on; broken text fails as anywhere else.
TEST(PullReader, ByteArrays) {
    // An element has to be written as a plain integer, not merely have a whole value: 2.0 and 2e1
    // stop the bulk read although 2e1 equals 20, which would fit a byte.
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;  // what was read before the answer
        bool closed;                      // the whole array was bytes
        const char* next;                 // the element it stopped before (raw), when not closed
    } cases[] = {
        {"[]", {}, true, nullptr},
        {" [ 0 ,9, 10,99 ,100, 255 ] ", {0, 9, 10, 99, 100, 255}, true, nullptr},
        {"[1,256,2]", {1}, false, "256"},
        {"[1,-1]", {1}, false, "-1"},
        {"[7,2.0]", {7}, false, "2.0"},
        {"[7,2e1]", {7}, false, "2e1"},
        {"[1000]", {}, false, "1000"},
        {"[1,\"2\"]", {1}, false, "\"2\""},
        {"[[3]]", {}, false, "[3]"},
        {"[null]", {}, false, "null"},
    };
    for (const auto& c : cases) {
        cj::Reader r(c.text);
        std::vector<std::uint8_t> bytes;
        // The outer result fails on broken text; the bool inside is false when the read stopped
        // early. The bytes read before the stop remain in the vector.
        auto closed = r.read_byte_array(bytes);
        ASSERT_TRUE(closed) << c.text;
        EXPECT_EQ(*closed, c.closed) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
        if (!c.closed) {
            // The element that stopped the read is still unread, so it must be taken before
            // next_element. For `[1,256,2]` the raw read gives 256, the loop skips 2, and only
            // then can finish succeed.
            EXPECT_EQ(r.read_raw().value(), c.next) << c.text;
            while (r.next_element().value()) ASSERT_TRUE(r.skip_value()) << c.text;
        }
        EXPECT_TRUE(r.finish()) << c.text;
    }
    for (const char* bad : {"[1,]", "[1 2]", "[1,2", "[01]", "{}"}) {
        cj::Reader r(bad);
        std::vector<std::uint8_t> bytes;
        auto closed = r.read_byte_array(bytes);
        bool failed = !closed;
        if (closed && !*closed) failed = !r.read_raw();  // "[01]" stops before the 0, then fails there
        EXPECT_TRUE(failed) << bad;
    }
}

// An error built from a message alone has no position, and to_string then adds no suffix.
// Formatting through fmt gives the same text as to_string.
TEST(ErrorRendering, WithAndWithoutPosition) {
    cj::Error positioned{"trailing characters", 1, 24};
    EXPECT_EQ(positioned.to_string(), "trailing characters at line 1 column 24");
    EXPECT_EQ(fmt::format("{}", positioned), "trailing characters at line 1 column 24");
    cj::Error bare{"missing field `a`"};
    EXPECT_EQ(bare.to_string(), "missing field `a`");
}

struct DoubleText {
    double value;
    const char* text;
    friend void PrintTo(const DoubleText& c, std::ostream* os) { *os << label_of(c.text); }
};

class DoubleWriting : public ::testing::TestWithParam<DoubleText> {};

// The text check is the stricter one: -0.0 and 0.0 compare equal, so a lost sign would show only
// there.
TEST_P(DoubleWriting, ShortestRoundTrip) {
    std::string out;
    cj::append_double(out, GetParam().value);
    EXPECT_EQ(out, GetParam().text);
    auto back = cj::parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), GetParam().value);
}

// Whole numbers keep `.0` or an exponent, since a bare `1` would read back as an integer. The rows
// pin where the notation switches: 1e15 is still written out and 1e16 is not; 0.00001 is plain and
// 0.000001 becomes 1e-6. The largest finite double and the smallest subnormal cover both ends.
INSTANTIATE_TEST_SUITE_P(Table, DoubleWriting,
                         ::testing::Values(DoubleText{1.0, "1.0"}, DoubleText{0.1, "0.1"}, DoubleText{1e20, "1e20"},
                                           DoubleText{1.5, "1.5"}, DoubleText{-2.5, "-2.5"}, DoubleText{0.0, "0.0"},
                                           DoubleText{-0.0, "-0.0"}, DoubleText{1e15, "1000000000000000.0"},
                                           DoubleText{1e16, "1e16"}, DoubleText{123456.789, "123456.789"},
                                           DoubleText{0.0001, "0.0001"}, DoubleText{0.00001, "0.00001"}, DoubleText{0.000001, "1e-6"},
                                           DoubleText{1.5e-7, "1.5e-7"}, DoubleText{1.7976931348623157e308, "1.7976931348623157e308"},
                                           DoubleText{5e-324, "5e-324"}, DoubleText{18446744073709551616.0, "1.8446744073709552e19"}));

TEST(Writer, EscapesAsJsonRequires) {
    std::string s = "q\" b\\ n\n r\r t\t b\b f\f x\x01 y\x1f del\x7f é";
    std::string out;
    cj::append_escaped(out, s);
    EXPECT_EQ(out, "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f x\\u0001 y\\u001f del\x7f é\"");
    auto back = cj::parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), s);
}

TEST(Writer, EscapedSizeIsTheLengthOfTheLiteral) {
    // A plain reference encoder, which checks the content of the output. Comparing escaped_size
    // with append_escaped alone would miss an error that both share.
    auto byte_by_byte = [](std::string_view s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            const char* named = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t"
                              : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
            if (named) out += named;
            else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    std::string every;
    // The counter is an int because a char could never reach 256 and the loop would not end. The
    // result is not valid UTF-8, so bytes from 0x80 up must pass through untouched.
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    const std::string cases[] = {"", "plain", std::string(40, '"'), "q\" b\\ n\n\x01\x1f", every, every + every + "tail past a block",
                              std::string(33, 'a') + "\x01" + std::string(15, 'b') + "\"\n"};
    for (const auto& s : cases) {
        // Cutting bytes off the front moves the special characters to other offsets. When the cut
        // equals the size the part is empty and the literal is two bytes; forty quotes uncut take
        // 40 * 2 + 2 = 82.
        for (std::size_t cut = 0; cut <= std::min<std::size_t>(s.size(), 40); ++cut) {
            std::string part = s.substr(cut), out;
            cj::append_escaped(out, part);
            EXPECT_EQ(cj::escaped_size(part), out.size()) << cut;
            EXPECT_EQ(out, byte_by_byte(part)) << cut;
        }
    }
}

TEST(Writer, CompactAndPrettyGenericValues) {
    // Parsed with nlohmann directly, so a fault in this library's reader cannot affect the test.
    auto v = nlohmann::json::parse(R"({"b":[1,2,{}],"a":{"y":null,"x":[]},"c":"s","d":1.0})");
    EXPECT_EQ(cj::write(v), R"({"a":{"x":[],"y":null},"b":[1,2,{}],"c":"s","d":1.0})");
    EXPECT_EQ(cj::write(v, cj::Style::Pretty), R"({
  "a": {
    "x": [],
    "y": null
  },
  "b": [
    1,
    2,
    {}
  ],
  "c": "s",
  "d": 1.0
})");
}

// Byte values written in bulk read exactly as one unsigned_integer per byte, wherever the
// array stands and whatever came before in it.
TEST(Writer, ByteValuesAsOneIntegerEach) {
    // Descending values bring three-digit, two-digit and one-digit numbers in turn, so a change of
    // width inside the array is covered.
    std::vector<std::uint8_t> every(256);
    for (unsigned i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(255 - i);
    const std::vector<std::vector<std::uint8_t>> cases = {{}, {0}, {255}, {9, 10, 99, 100}, every};
    for (auto style : {cj::Style::Compact, cj::Style::Pretty}) {
        for (const auto& bytes : cases) {
            // With an element already in the array, the first bulk byte needs a separator before
            // it; without one it must have none.
            for (bool after_other : {false, true}) {
                std::string bulk, single;
                cj::Writer b(bulk, style), s(single, style);
                for (auto* w : {&b, &s}) {
                    w->begin_object();
                    w->key("bytes");
                    w->begin_array();
                    if (after_other) w->unsigned_integer(7);
                }
                // The second call continues after bulk output. For the empty list both calls must
                // write nothing, not even a comma.
                b.byte_values(bytes);
                b.byte_values(bytes);
                for (int twice = 0; twice < 2; ++twice) {
                    for (auto v : bytes) s.unsigned_integer(v);
                }
                for (auto* w : {&b, &s}) w->end_array(), w->end_object();
                EXPECT_EQ(bulk, single) << bytes.size() << " " << after_other;
            }
        }
    }
}

TEST(Writer, KeysInAscendingByteOrder) {
    nlohmann::json v;
    v["é"] = 1;
    v["Z"] = 2;
    v["a"] = 3;
    v["_"] = 4;
    // The order follows the bytes: Z is 0x5a, _ is 0x5f, a is 0x61 and é starts with 0xc3.
    EXPECT_EQ(cj::write(v), "{\"Z\":2,\"_\":4,\"a\":3,\"é\":1}");
}

TEST(Writer, GenericRoundTrip) {
    // The text is already in the writer's own form, compact with sorted keys and shortest numbers,
    // so it can be compared byte for byte. The last number would lose digits if it went through a
    // double.
    const char* text = R"({"a":[1,-2,3.25,true,false,null,"x\u0001y"],"b":{"c":{}},"n":18446744073709551615})";
    auto v = cj::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(cj::write(*v), text);
}

}  // namespace
