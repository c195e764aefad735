#include "common/version.hpp"

namespace common {
std::string_view product_version() { return "0.1.0"; }
}  // namespace common
