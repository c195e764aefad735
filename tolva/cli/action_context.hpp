#pragma once
// The global action options (--context, --depends-on, --observation, --expect): stored once per
// process before a command runs, then added to the params object of every daemon call.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva::cli::business_rpc {

struct ActionEvidence {
    std::optional<std::string> observation;
    std::optional<nlohmann::json> expect;
};

// Each setter stores its value the first time it is called and ignores later calls.
void set_observation_context(std::optional<std::string> context);
void set_observation_dependencies(std::vector<std::string> dependencies);
void set_action_evidence(ActionEvidence evidence);

// Readers; a value never set reads as absent or empty.
std::optional<std::string> observation_context();
std::vector<std::string> observation_dependencies();
ActionEvidence action_evidence();
// Whether --observation or --expect was given (an empty expectation list counts).
bool action_evidence_present();

// Adds the stored values to a params object; other JSON values pass unchanged. Fails with
// "--observation conflicts with the action's observation_id" when the params name another one.
std::expected<nlohmann::json, std::string> apply_action_context(nlohmann::json params);

}  // namespace tolva::cli::business_rpc
