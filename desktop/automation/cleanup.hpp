#pragma once
// The end of a stopped run's browser side: the sessions and start requests its runner still
// owns are stopped, the checkpoint is rewritten without them, and a run the user disabled
// keeps its stop record, so nothing the task opened outlives it unnoticed.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/automation/error.hpp"
#include "desktop/automation/runner.hpp"

namespace desktop::automation {
struct FerruleState;
struct Runtime;
}  // namespace desktop::automation

namespace desktop::automation::agent {

class Runner;

std::expected<void, SkillError> save_stop_record(const Paths& paths, Runner& runner);
// Called with the runtime lock held for the whole call.
boost::asio::awaitable<std::expected<void, SkillError>> cleanup_runtime(FerruleState& state, Runtime& runtime, Paths paths,
                                                                        std::shared_ptr<Runner> runner, bool reconnect);
// Takes the runtime lock; the outcome is left on the runner's status.
boost::asio::awaitable<void> cleanup_with_retry(FerruleState& state, std::shared_ptr<Runner> runner, bool reconnect);

}  // namespace desktop::automation::agent
