#include "tolva/protocol/tools/help.hpp"

#include <algorithm>

namespace tolva::protocol::tools {

HelpTarget help_target_from_arg(std::string_view value) {
    std::string_view rest = value;
    if (rest.starts_with('@')) rest.remove_prefix(1);
    const bool is_ref = rest.size() >= 2 && rest.front() == 'e' &&
                        std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    HelpTarget target;
    if (is_ref)
        target.ref = std::string(value);
    else
        target.selector = std::string(value);
    return target;
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::HelpTarget)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::HelpCompletionCondition)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::HelpCompletionCriteria)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RequestHelpParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ResolvedTarget)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::RequestHelpResult)
