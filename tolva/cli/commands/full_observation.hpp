#pragma once
// `--save-full`: the complete result saved to a file the user names, staged before the first
// daemon call (so an unusable path stops the command before the browser is touched) and
// published complete or not at all, never over an existing file.

#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::observation {

struct StagedObservation {
    std::filesystem::path target;
    staged::StagedWriter file;  // removed when dropped unpublished
};

std::expected<StagedObservation, LocalError> stage_full_observation(std::string_view path);
// Writes the value (two-space indentation and one line feed), syncs it and links it to the
// target, failing rather than replacing a file that appeared meanwhile.
std::expected<void, LocalError> publish_full_observation(StagedObservation staged, const nlohmann::json& value);

}  // namespace tolva::cli::observation
