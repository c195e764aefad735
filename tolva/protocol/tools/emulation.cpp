// The emulation records are declarations only; this unit keeps the header self-contained.
#include "tolva/protocol/tools/emulation.hpp"

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::UserAgentBrandVersion)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::UserAgentMetadata)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EmulateOverrides)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EmulateParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EmulateResult)
