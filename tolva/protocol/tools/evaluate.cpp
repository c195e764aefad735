// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/evaluate.hpp"

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EvaluateParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EvaluateError)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::EvaluateResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ConsoleParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NetworkParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ConsoleStackFrame)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ConsoleEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NetworkEntry)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ConsoleResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NetworkResult)
