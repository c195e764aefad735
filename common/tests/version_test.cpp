#include "common/version.hpp"

#include <gtest/gtest.h>

TEST(Version, IsSemantic) { EXPECT_EQ(common::product_version(), "0.1.0"); }
