#pragma once
// The front end's agent-control command: the browsers and profiles there are, pairing ahead of a
// task, enabling an agent task's runner (reused or replaced, under one deadline and the task's
// gate), the status of runners, preview frames of the page a run works on, and disabling one or all.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/error.hpp"
#include "desktop/automation/supervise.hpp"

namespace desktop::automation {

struct FerruleState;

namespace agent {
// The whole enable action, from the request to a ready runner; tests shorten it.
inline std::chrono::milliseconds& activation_limit() {
    static std::chrono::milliseconds limit{45000};
    return limit;
}
// Tests only: called when an enable's wait for readiness ended at its deadline, before the enable
// answers; it may make the runner's report arrive then.
inline std::function<void(Readiness&)>& enable_deadline_hook() {
    static std::function<void(Readiness&)> hook;
    return hook;
}
}  // namespace agent

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> browser_agent_control(FerruleState& state, std::string label,
                                                                                         std::string url, agent::AgentRequest request);
// The same after the caller check, with the runner's attempt steps given.
boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> agent_control(FerruleState& state, agent::AgentRequest request,
                                                                                agent::AttemptSteps steps);

}  // namespace desktop::automation
