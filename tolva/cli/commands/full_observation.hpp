#pragma once
// `--save-full`: the complete result saved to a file the user names, staged before the first
// daemon call (so an unusable path stops the command before the browser is touched) and
// published complete or not at all, never over an existing file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

// What an observed action prepares before its first daemon call, each when asked for: the
// baseline observation it is compared with, and the staged `--save-full` file.
struct ObservedInputs {
    std::optional<nlohmann::json> baseline;
    std::optional<StagedObservation> staged;
};
std::expected<ObservedInputs, LocalError> prepare_observed_inputs(const std::optional<std::string>& baseline,
                                                                  const std::optional<std::string>& save_full);

}  // namespace tolva::cli::observation
