#pragma once
// Test support: reads a record through text and through a generic value and checks that both
// paths agree, so every table case exercises both readers.
#include <concepts>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"

namespace common::json::testing {

// Both paths must agree on the outcome, on the message and, where the record compares, on the
// value read. Duplicate members exist only in text, so those cases are read from text alone.
template <class T>
std::expected<T, Error> read_both(const std::string& text) {
    auto from_text = common::json::from_text<T>(text);
    auto generic = common::json::parse(text);
    bool duplicate = !from_text && from_text.error().message.starts_with("duplicate field");
    if (generic && !duplicate) {
        auto from_value = common::json::from_value<T>(*generic);
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (!from_text && !from_value) {
            EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
            EXPECT_FALSE(from_value.error().has_position()) << text;
        }
        if constexpr (std::equality_comparable<T>) {
            if (from_text && from_value) EXPECT_TRUE(*from_text == *from_value) << text;
        }
    }
    return from_text;
}

// One table row: a text that must read, or fail with exactly `error`.
struct Case {
    std::string text;
    std::string error;  // empty: the text reads
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = read_both<T>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

}  // namespace common::json::testing
