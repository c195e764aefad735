#pragma once
#include <string_view>

namespace common {
// The version shared by the three programs of one build.
std::string_view product_version();
}  // namespace common
