#include <gtest/gtest.h>

#include "tolva/cli/args/parser.hpp"

TEST(ParserSmoke, EmptyRoot) {
    tolva::cli::args::Command root("x");
    auto r = tolva::cli::args::parse(root, {});
    EXPECT_TRUE(r.has_value());
}
