/*
 * Passes whenever the test program builds, links and starts running.
 */
#include <gtest/gtest.h>
TEST(Smoke, Builds) { SUCCEED(); }
