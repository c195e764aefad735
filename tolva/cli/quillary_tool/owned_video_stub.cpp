// Stands in for the video operations until they are part of this build.

#include "tolva/cli/quillary_tool/owned_video.hpp"

#include "tolva/cli/commands/not_available.hpp"

namespace tolva::cli::quillary_tool {

std::expected<void, CliError> run_owned_video(std::string_view tool, const std::string&, nlohmann::json, bool) {
    return std::unexpected(not_available("quillary-tool " + std::string(tool)));
}

}  // namespace tolva::cli::quillary_tool
