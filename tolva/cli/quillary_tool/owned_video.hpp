#pragma once
// The video tools of `quillary-tool`, which the command runs itself on the video operations
// instead of forwarding one request.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/error.hpp"

namespace tolva::cli::quillary_tool {

std::expected<void, tolva::cli::CliError> run_owned_video(std::string_view tool, const std::string& session_id,
                                                          nlohmann::json params, bool json);

}  // namespace tolva::cli::quillary_tool
