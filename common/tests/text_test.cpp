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

// Long ASCII runs are skipped in blocks: a bad byte or a sequence across a block's edge, or in
// the tail after the last whole block, is seen at every offset.
TEST(Utf8Valid, EveryOffsetInLongText) {
    const std::string_view inserts[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    for (auto ins : inserts) {
        const bool ok = ins.size() > 1 && ins != "\xED\xA0\x80";
        for (std::size_t at = 0; at < 80; ++at) {
            std::string text(at, 'a');
            text += ins;
            text.append(24, 'b');
            EXPECT_EQ(common::text::valid_utf8(text), ok) << at << " " << ins.size();
            EXPECT_EQ(common::text::valid_utf8(text.substr(0, at + ins.size())), ok) << "at the end " << at;
        }
    }
}

}  // namespace
