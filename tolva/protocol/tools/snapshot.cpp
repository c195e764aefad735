// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/snapshot.hpp"

// These stand outside any namespace, hence the full names. Each needs the complete record and its
// field list from the header, and a second instantiation of the same codec in another source file
// would break the one-definition rule.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SnapshotParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ObserveParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::GetHtmlParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SnapshotResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::HoverProbeReport)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SurfaceProbePoint)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SurfaceProbeDebug)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ObserveDebug)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ObserveResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::GetHtmlResult)
