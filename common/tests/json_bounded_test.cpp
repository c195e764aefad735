/*
 * Checks that nesting depth is judged from the brackets alone, even in text that is not valid
 * JSON, and that parse_bounded answers text nested past its limit with the same discarded value as
 * broken text. The texts at and just past the limit are built from peer_max_depth itself, so they
 * move with it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/bounded.hpp"

namespace cj = common::json;

namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonBounded, NestingIsCountedOutsideStringsOnly) {
    const std::string at = arrays(cj::peer_max_depth);
    const std::string over = arrays(cj::peer_max_depth + 1);
    std::string objects;
    // The loop ends at i == peer_max_depth inclusive, so it opens one object more than the limit;
    // the next line closes just as many.
    for (std::size_t i = 0; i <= cj::peer_max_depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(cj::peer_max_depth + 1, '}');
    struct Case {
        std::string text;
        std::size_t bound;
        bool within;
    } cases[] = {
        {at, cj::peer_max_depth, true},
        {over, cj::peer_max_depth, false},
        {objects, cj::peer_max_depth, false},
        {"[{\"a\":[1]}]", 3, true},
        {"[{\"a\":[[1]]}]", 3, false},
        // Siblings do not add up: depth falls back on every close.
        {"[[1],[2],[3],{\"a\":{}}]", 3, true},
        {"[\"[[[[{{{{\"]", 1, true},
        {"[\"\\\"[[[[\"]", 1, true},   // an escaped quote does not end the string
        {"[\"\\\\\",[[1]]]", 2, false},  // an escaped backslash does, so the brackets count
        {"\"unterminated [[[[", 0, true},
        {"]]]][[", 2, true},  // stray closers do not buy credit
        {"]]]][[[", 2, false},
        {"", 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(cj::nesting_within(c.text, c.bound), c.within) << c.text;
}

TEST(JsonBounded, ParseRefusesDeepTextLikeBrokenText) {
    // dump() writes no spaces, so n levels come back as n opening and n closing brackets.
    EXPECT_EQ(cj::parse_bounded(arrays(cj::peer_max_depth)).dump().size(), 2 * cj::peer_max_depth);
    EXPECT_TRUE(cj::parse_bounded(arrays(1'000'000)).is_discarded());
    EXPECT_TRUE(cj::parse_bounded("{\"a\":").is_discarded());
    // ordered_json keeps "b" before "a", where the default type would sort them.
    auto ordered = cj::parse_bounded<nlohmann::ordered_json>("{\"b\":1,\"a\":2}");
    EXPECT_EQ(ordered.dump(), "{\"b\":1,\"a\":2}");
    EXPECT_TRUE(cj::parse_bounded<nlohmann::ordered_json>(arrays(cj::peer_max_depth + 1)).is_discarded());
}

}  // namespace
