#pragma once

#include <string>

#include "common/json/codec.hpp"

namespace tolva::protocol::testing {

// The compact text a value goes on the wire as, for comparing against the expected frame.
inline std::string wire(const nlohmann::json& v) { return common::json::write(v); }

}  // namespace tolva::protocol::testing
