// Compiles the codecs of the records its header declares.
#include "tolva/protocol/tools/record_v2.hpp"

// Each line matches a COMMON_JSON_EXTERN_CODEC line at the end of the header; add and remove them
// in pairs. The enum StepOpV2 has no line in either list, and StepV2 is served by its hand-written
// Codec rather than a Record.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TargetDescriptorV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::SelectedOptionV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepEffectV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepCommonV2)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Navigate)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Click)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Hover)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Fill)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Select)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::step_v2::Press)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::StepV2)
