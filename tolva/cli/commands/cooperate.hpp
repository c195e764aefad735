#pragma once
// `tolva cooperate`: shares one tab of a session with the person at the browser. Each action is
// one tool.cooperate call; a sync may recover transient refusals, reuse a saved predecessor,
// save the full reply and fold plain numbered buttons out of the displayed observation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/cooperate.hpp"

namespace tolva::cli::cooperate {

struct CooperateArgs {
    protocol::tools::CooperateAction action = protocol::tools::CooperateAction::Status;
    std::string session;
    std::optional<protocol::tools::ControlPolicy> policy;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint32_t> max_tokens;
    std::vector<std::string> match_text;
    std::optional<std::uint32_t> context_lines;
    std::optional<std::string> save_full;
    std::optional<std::string> baseline;
    bool settle = false;
};

CooperateArgs read_args(const args::Matches& m);

// One tool.cooperate call from the prepared params: the action set, and for wait no policy and
// the hand-back wait (1000 ms when none was given). The prepared params stay unchanged.
std::expected<nlohmann::json, CliError> call_action(const protocol::tools::CooperateParams& params,
                                                    protocol::tools::CooperateAction action,
                                                    std::optional<std::uint64_t> hand_back_wait_ms,
                                                    const std::string& socket, std::string_view label = "cooperate");

// Sync, and on a transient refusal wait then sync again: at most three syncs and two waits, and
// only those two read-only actions are ever repeated. The reply gains "settle"; `calls` counts
// the requests made, under the request label `label`.
std::expected<nlohmann::json, CliError> settle_sync(const protocol::tools::CooperateParams& params,
                                                    std::optional<std::uint64_t> wait_ms, const std::string& socket,
                                                    std::string_view label, unsigned& calls);

// A reply that hands out a control context must acknowledge the policy asked for.
std::expected<void, CliError> check_policy_acknowledged(const nlohmann::json& reply,
                                                        std::optional<protocol::tools::ControlPolicy> policy);

// A read-only sync refused because shared control changed, with nothing done.
bool is_transient_sync_refusal(const CliError& error);

std::expected<void, CliError> dispatch(const CooperateArgs& args);

namespace presentation {
// A line without its indentation and one leading "@eN " token.
std::string_view strip_line_ref(std::string_view line);
// Folds plain numbered fallback buttons outside the match windows of the observation text at
// /observation/text, in place; a reply without that text is left as it is.
void build_presentation(nlohmann::json& reply, const std::vector<std::string>& match_text, std::uint32_t context_lines);
}  // namespace presentation

}  // namespace tolva::cli::cooperate
