#include "tolva/protocol/tools/session.hpp"

namespace tolva::protocol::tools {

std::expected<void, std::string> SessionStartParams::validate() const {
    if (width.has_value() != height.has_value())
        return std::unexpected(std::string("width and height must be given together"));
    return {};
}

}  // namespace tolva::protocol::tools
