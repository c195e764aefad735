#include <gtest/gtest.h>

#include <string>

#include "desktop/automation/upload.hpp"

namespace {

using desktop::automation::agent::workspace_upload::successful_data;

// The service's answer runs through here before anything is copied out of it; a body nested a
// million levels deep once overflowed the stack in the copy of "data".
TEST(UploadAnswer, DeepBodyIsRefusedLikeABrokenOne) {
    const std::size_t deep = 1'000'000;
    const std::string arrays = "{\"success\":true,\"data\":" + std::string(deep, '[') + std::string(deep, ']') + "}";
    EXPECT_FALSE(successful_data(200, arrays));
    std::string objects = "{\"success\":true,\"data\":";
    for (std::size_t i = 0; i < deep; ++i) objects += "{\"a\":";
    objects += "1" + std::string(deep + 1, '}');
    EXPECT_FALSE(successful_data(200, objects));
    // A shallow answer still passes.
    auto ok = successful_data(200, "{\"success\":true,\"data\":{\"workflowId\":[[[\"w\"]]]}}");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["workflowId"][0][0][0], "w");
}

}  // namespace
