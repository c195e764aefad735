// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/record_v3.hpp"

// Each line matches a COMMON_JSON_EXTERN_CODEC line at the end of the header; add and remove them
// in pairs. SwitchTab and Scroll are listed although they have no members of their own, since they
// are alternatives of the step variant like the rest. The three enums have no line in either list.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TargetDescriptorV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SelectedOptionV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepResultV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepCommonV3)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Navigate)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::SwitchTab)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Click)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Hover)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Fill)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Select)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Press)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v3::Scroll)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepV3)
