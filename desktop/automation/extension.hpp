#pragma once
// Pairing the user's browser extension for an agent runner (or for the enable action before a
// runner exists): the browser profile to pair in, the checkpoint of another profile that may be
// set aside, the binding of the runner to the connection, and the record of that connection.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/state.hpp"

namespace desktop::automation::agent {

class Runner;

// A checkpoint taken out of the runtime while another profile is paired; put back when that
// pairing fails.
struct DetachedRecovery {
    Recovery recovery;
    std::vector<Session> sessions;
    std::optional<std::string> selected;
};

// Pairs the extension for the account and service; the pairing's own answer on success.
// `cancel` is the counter the caller watches (a runner's call generation, or the automation
// state's generation) with the value it had when the caller decided to connect.
boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> connect_extension(FerruleState& state, Paths paths,
                                                                                    std::optional<std::string> requested,
                                                                                    std::string account_id, std::string api_origin,
                                                                                    CancelToken cancel, std::shared_ptr<Runner> runner);

bool recovery_releasable(const Runtime& runtime, const std::string& account_id, const std::string& api_origin,
                         const std::optional<std::string>& profile, const std::optional<std::string>& task_id, bool in_use,
                         bool alive);
void restore_recovery(Runtime& runtime, DetachedRecovery detached);
void bind_initial_connection(Runtime& runtime, const std::shared_ptr<Runner>& runner, bool renew);
// The profile an existing runner of the same account, service (and run, when given) is bound to.
std::optional<std::string> runner_bound_profile(Runner& runner, const std::string& account_id, const std::string& api_origin,
                                                const std::optional<std::string>& run_id);

}  // namespace desktop::automation::agent
