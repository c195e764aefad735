#pragma once
// `tolva step`: exactly one ordinary browser action, then readiness, settle and a post-action
// observation, reported in one JSON object whose exit code says whether the page is ready.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/tools/cooperate.hpp"

namespace tolva::cli::step {

enum class StepAction : std::uint8_t { Click, Press, Fill, Hover, Select, Drag, ScrollTo, Wheel, Navigate };

struct StepArgs {
    std::string session;
    std::optional<std::int64_t> tab_id;
    StepAction action = StepAction::Click;
    std::string params;
    protocol::tools::ControlPolicy policy = protocol::tools::ControlPolicy::Auto;
    std::optional<std::string> until_visible;
    std::uint32_t wait_timeout_ms = 5000;
    std::optional<std::string> save_full;
    std::optional<std::string> baseline;
    std::vector<std::string> match_text;
    std::uint32_t context_lines = 12;
};

StepArgs read_args(const args::Matches& m);

// The action's wire method and its checked parameter object, or the first problem found.
std::expected<std::pair<protocol::Method, nlohmann::json>, LocalError> build_action(const StepArgs& args);

// Every key of `raw` must survive into `encoded`, at every level of nested objects.
std::expected<void, LocalError> reject_unknown_params(const nlohmann::json& raw, const nlohmann::json& encoded);
std::expected<void, LocalError> require_one_locator_per_target(const nlohmann::json& value, bool required);

// {"message", "code", "data", "exit_code"} of a failed call.
nlohmann::json error_value(const CliError& error);

struct StepReport {
    nlohmann::json report;
    std::uint8_t exit_code = 0;
};
StepReport render_step_result(const StepArgs& args, protocol::Method method, const nlohmann::json& params,
                              const std::string& socket);

std::expected<void, CliError> dispatch(const StepArgs& args);

}  // namespace tolva::cli::step
