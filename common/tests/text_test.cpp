#include <gtest/gtest.h>

#include "common/text/utf8.hpp"

namespace {

#define R "\xEF\xBF\xBD"

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" R "b"},
        {"\xE2\x82", R},                     // cut off at the end: one replacement
        {"\xE2\x82" "a", R "a"},             // cut off before ASCII
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R R},                   // overlong lead: never a sequence, nor its tail
        {"\xE0\x80\xAF", R R R},             // overlong three-byte form
        {"\xED\xA0\x80", R R R},             // surrogate
        {"\xF4\x90\x80\x80", R R R R},       // past U+10FFFF
        {"\x80\x80", R R},                   // stray continuation bytes
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::text::utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(common::text::valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

// Long ASCII runs are skipped in blocks: a fault or a sequence at any offset, including across a
// block's edge and in the tail after the last whole block, must still be found.
TEST(Utf8Valid, FindsFaultsAtEveryOffsetOfLongText) {
    for (std::size_t at = 0; at < 80; ++at) {
        std::string text(80, 'A');
        EXPECT_TRUE(common::text::valid_utf8(text));
        text.replace(at, 1, "\xFF");
        EXPECT_FALSE(common::text::valid_utf8(text)) << at;
        text.replace(at, 1, "\xE2\x82\xAC");  // a whole euro sign
        EXPECT_TRUE(common::text::valid_utf8(text)) << at;
        text.erase(at + 2, 1);  // its last byte gone
        EXPECT_FALSE(common::text::valid_utf8(text)) << at;
    }
}

}  // namespace
