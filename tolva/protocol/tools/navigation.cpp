// The navigation records are declarations only; this unit keeps the header self-contained.
#include "tolva/protocol/tools/navigation.hpp"

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NavigateParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NavigateHistoryParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitForNavigationParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ReloadParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitForElementParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitMsParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NavigateResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NavigateBackResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::NavigateForwardResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ReloadResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitForNavigationResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitForElementResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::WaitMsResult)
