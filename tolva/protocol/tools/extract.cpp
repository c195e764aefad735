// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/extract.hpp"

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractField)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractSource)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractColumn)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractRowSource)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractSpan)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractCoverage)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractTarget)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ExtractRow)
