#pragma once
// The life of an enabled agent runner: connection attempts to the maker's service with a growing
// wait between them, the activation deadline, the run watcher that answers the enable action,
// the runner's end; and the ways a runner is stopped from outside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/control.hpp"
#include "desktop/automation/error.hpp"

namespace desktop::automation {
struct FerruleState;
}

namespace desktop::automation::agent {

// Time limits of the runner's life; tests shorten them.
struct SupervisionTimings {
    std::chrono::milliseconds open{15000};        // opening the control channel
    std::chrono::milliseconds retry_unit{1000};   // the first wait between attempts
    std::chrono::milliseconds retry_cap{5000};
    std::chrono::milliseconds stop_wait{45000};   // waiting for a stopped runner to end
};
SupervisionTimings& supervision_timings();

inline constexpr std::string_view kActivationTimeout =
    "Browser activation timed out. Open the browser, enable the Quillary extension, then try again.";

// The run the service reports as current for a task.
struct ObservedRun {
    std::string run_id;
    std::optional<bool> client_connected;  // the service's view of the browser client
};

using Credentials = std::pair<std::string, std::optional<std::string>>;  // access token, canary

// The steps of an attempt that belong to other parts of the agent (the task checks, the
// extension pairing, the reconciliation of old results, the call execution); the application
// wires them once, tests replace them.
struct AttemptSteps {
    std::function<boost::asio::awaitable<std::expected<void, SkillError>>(std::shared_ptr<Runner>, Credentials)> wait_for_running_task;
    std::function<boost::asio::awaitable<std::expected<std::optional<ObservedRun>, SkillError>>(std::shared_ptr<Runner>, Credentials)>
        current_run;
    std::function<boost::asio::awaitable<std::expected<std::string, SkillError>>()> tolva_version;
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, SkillError>>(std::optional<std::string> profile,
                                                                                    std::shared_ptr<Runner>, std::uint64_t generation)>
        connect_extension;
    // Whether the recorded extension connection serves the runner's account and origin.
    std::function<bool(const Runner&)> connection_serves;
    // Once `stop` is set (when given) it starts no further request.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Runner>, Credentials, std::shared_ptr<const std::atomic<bool>> stop)>
        reconcile_results;
    std::function<boost::asio::awaitable<nlohmann::json>(Call, std::shared_ptr<Runner>, Credentials, std::uint64_t generation)> execute;
    // The end of a runner: its initial connection released, and the cleanup its stop reason asks for.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Runner>)> release_initial_connection;
    // `reconnect`: pair the extension again before stopping sessions (a disable that found the
    // runner already ended with cleanup owed).
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Runner>, bool reconnect)> cleanup_with_retry;
};

// What the application itself provides for each step.
AttemptSteps default_steps(FerruleState& state);

// The task checks on the maker's service; tests shorten them.
struct TaskCheckTimings {
    std::chrono::milliseconds task_request{5000};
    std::chrono::milliseconds pending_wait{30000};
    std::chrono::milliseconds pending_pause{500};
    std::chrono::milliseconds stream_limit{15000};
    std::chrono::milliseconds replay_grace{2000};
};
TaskCheckTimings& task_check_timings();
// Sets the steps that read the task record and the current run from the service.
void use_task_checks(AttemptSteps& steps, FerruleState& state);
// One block of the activity stream: the run a browser-state event names, none for other events.
std::expected<std::optional<ObservedRun>, SkillError> current_run_event(std::string_view block, std::string_view task_id);

bool retryable_connection(std::string_view code);

// One connection attempt: checks, the authenticated WebSocket, the protocol session to its end.
struct AttemptRefs {
    std::shared_ptr<Runner> runner;
    Credentials credentials;
    std::optional<std::string>* profile;
    std::chrono::milliseconds* retry_delay;
    std::shared_ptr<std::atomic<bool>> ready;
    std::shared_ptr<Readiness> activation;  // answered at most once; null once answered
};
boost::asio::awaitable<std::expected<void, SkillError>> connection_attempt(FerruleState& state, const AttemptSteps& steps,
                                                                           AttemptRefs refs);

struct SupervisionInputs {
    std::shared_ptr<Runner> runner;
    std::string access_token;
    std::optional<std::string> canary;
    std::optional<std::string> profile;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Readiness> activation;
};
// The runner's one long-lived task; sets `ended` and wakes `stop_notify` when it finishes.
boost::asio::awaitable<void> supervise(FerruleState& state, AttemptSteps steps, SupervisionInputs inputs);

// Until the runner has ended, or the stop wait has passed.
boost::asio::awaitable<void> wait_for_runner_stop(std::shared_ptr<Runner> runner);
boost::asio::awaitable<void> stop_runner(std::shared_ptr<Runner> runner);
// Cancels every enable attempt, moves the runtime's cancellation counter, asks every runner to
// stop and waits for them all together, within one stop wait.
boost::asio::awaitable<void> stop_all(FerruleState& state);

}  // namespace desktop::automation::agent
