#include "tolva/protocol/version.hpp"

namespace tolva::protocol {

const std::string_view TOLVA_VERSION = "0.4.1";

}  // namespace tolva::protocol
