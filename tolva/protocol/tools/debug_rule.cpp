// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/debug_rule.hpp"

// These lines pair with the extern lines at the end of the header. A record added to one list
// belongs in the other too: declared extern but not instantiated here, its codec can be missing
// when the program is linked.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugJsonEdit)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRuleMatch)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::debug_effect::Block)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::debug_effect::Modify)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::debug_effect::Mock)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRuleEffect)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugRuleSpec)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugReplaySpec)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugReplay)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DebugParams)
