#pragma once
// The remote agent's shared state: one runner per enabled agent task, and the agent state that
// keeps the current runner of each task, the enable attempts in progress and the counters that
// tell an attempt it was overtaken by a disable.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/async_lock.hpp"
#include "desktop/automation/disabled.hpp"
#include "desktop/automation/notify.hpp"
#include "desktop/automation/error.hpp"
#include "desktop/automation/observations.hpp"
#include "desktop/automation/preview.hpp"
#include "desktop/automation/tools.hpp"

namespace desktop::automation {

struct Session;
struct Runtime;
struct FerruleState;

struct SessionOwner {
    std::string task_id;
    std::string run_id;
    bool operator==(const SessionOwner&) const = default;
};


namespace agent {

struct AgentStatus {
    std::string task_id;
    std::string transport = "connecting";
    std::vector<std::string> session_ids;
    std::optional<std::string> connection_id;
    std::optional<std::string> run_id;
    std::optional<std::string> activation_id;
    std::optional<std::string> stop_reason;
    std::optional<nlohmann::json> error;
    std::uint64_t preview_revision = 0;
    bool preview_activity = false;
    bool preview_busy = false;

    nlohmann::json to_json() const;  // all eleven keys, absent ones as null
};

struct PendingResult {
    std::string connection_id;
    std::string run_id;
    nlohmann::json result;
    std::size_t bytes = 0;
};

// Results kept per runner until the service acknowledges them. Past this budget new commands
// are answered busy, so a service that never acknowledges cannot grow memory without end.
inline constexpr std::size_t kDefaultRetainedBudget = 64u * 1024 * 1024;

enum class ServerClient { Disconnected, Connected, Unreported, NoState };

class AgentState;

class Runner {
public:
    Runner(std::string task_id, std::string account_id, std::string api_origin,
           std::size_t retained_budget = kDefaultRetainedBudget);
    Runner(const Runner&) = delete;

    const std::string account_id;
    const std::string api_origin;

    std::mutex status_mutex;
    AgentStatus status;
    std::mutex claims_mutex;
    std::unordered_map<std::string, std::string> session_claims;  // session id -> start-request id
    std::mutex requests_mutex;
    std::unordered_set<std::string> pending_requests;
    std::mutex observations_mutex;
    ObservationFiles observations;
    std::mutex preview_mutex;
    preview::State preview;
    AsyncLock preview_lock;
    std::mutex stop_reason_mutex;
    std::optional<std::string> stop_reason;
    std::mutex cleanup_profile_mutex;
    std::optional<std::string> cleanup_profile;
    std::mutex profile_mutex;
    std::optional<std::string> profile;
    std::mutex bound_mutex;
    std::shared_ptr<std::atomic<bool>> bound_connection;
    std::mutex initial_mutex;
    std::shared_ptr<std::atomic<bool>> initial_connection;
    std::mutex results_mutex;
    std::unordered_map<std::string, PendingResult> pending_results;
    std::mutex owners_mutex;
    std::set<std::pair<std::string, std::string>> call_owners;  // (run id, call id)

    std::atomic<std::uint64_t> call_generation{0};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stop_record_saved{true};
    std::atomic<bool> ended{false};
    std::atomic<bool> task_started{false};
    std::atomic<bool> server_closed{false};
    // Woken once the supervision task has set `ended`.
    Notify stop_notify;
    // Woken when the service reports an error for a result, so the reconciliation runs.
    Notify result_notify;

    std::expected<void, SkillError> adopt_run(const std::string& run_id);
    void restore_session_claims(const Runtime& runtime, const std::optional<std::string>& profile);
    AgentStatus snapshot(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    void fail(const SkillError& error);
    void finish_cleanup(std::optional<SkillError> error);
    void request_stop_as(const std::string& reason);
    bool profile_missing();
    bool executable();
    std::expected<bool, SkillError> reusable(ServerClient server_client);
    // `bytes`: the length of the result's wire text when the caller already has it.
    void retain_result(const std::string& call_id, const std::string& run_id, nlohmann::json result,
                       std::optional<std::size_t> bytes = std::nullopt);
    // Acknowledged: the retained copy goes.
    void release_result(const std::string& call_id);
    // Forgets a result the service confirmed, unless the session replaced it meanwhile.
    void release_confirmed(const std::string& call_id, const std::string& connection_id, const nlohmann::json& result);
    bool needs_cleanup();
    bool owns_request(const std::string& request_id);
    // Whether the retained results have used up the runner's budget.
    bool retained_full();
    std::size_t retained_bytes();

    // The live calls' ownership test: the session is one this runner claimed (for a stop, one
    // of its claimed or pending start requests carries it).
    bool owns_session(const Runtime& runtime, std::string_view command, std::string_view session_id,
                      std::optional<std::size_t>* matched_position = nullptr);

private:
    friend class AgentState;
    std::size_t retained_budget_;
    std::size_t retained_bytes_ = 0;  // under results_mutex
};

// A session registered on the pairing made for this runner: the pairing stays when the runner ends.
void retain_initial_connection(Runner& runner);

// The immediate answer to an admitted command (busy, stopping, not enabled, expired), or none
// when the call may run.
struct Admission {
    bool session_stopping = false;
    bool call_running = false;
    const std::set<std::string>* enabled = nullptr;
};
std::optional<nlohmann::json> immediate_result(Runner& runner, const Calls& calls, const Call& call, const Admission& admission);

struct PendingActivationState {
    std::shared_ptr<Runner> runner;
    std::optional<std::pair<std::weak_ptr<Runner>, std::optional<std::string>>> superseded;
    bool cancelled = false;
    bool released = false;
};

class AgentState;

class PendingActivation {
public:
    PendingActivation(std::optional<std::pair<std::string, std::string>> key, AgentState* state, std::uint64_t epoch,
                      std::uint64_t generation)
        : key(std::move(key)), state(state), epoch(epoch), generation(generation) {}
    PendingActivation(PendingActivation&& o) noexcept
        : key(std::exchange(o.key, std::nullopt)), state(o.state), epoch(o.epoch), generation(o.generation) {}
    PendingActivation(const PendingActivation&) = delete;
    ~PendingActivation();

    std::expected<void, SkillError> check(const std::string& task_id) const;

    // Runs `future` while watching the activation: "cancelled" as soon as it is no longer
    // current (the future is then told to stop and its result discarded), the activation
    // timeout once `deadline` passes.
    template <class T>
    boost::asio::awaitable<std::expected<T, SkillError>> wait(const std::string& task_id, boost::asio::awaitable<T> future,
                                                              std::chrono::steady_clock::time_point deadline) const;
    // Waits for a stopping predecessor to end; busy when it has not.
    boost::asio::awaitable<std::expected<void, SkillError>> wait_for_previous(const std::string& task_id, std::shared_ptr<Runner> previous,
                                                                              std::chrono::steady_clock::time_point deadline) const;

    std::optional<std::pair<std::string, std::string>> key;
    AgentState* state;
    std::uint64_t epoch;
    std::uint64_t generation;
};

// The extension connection last paired for an account and service; its flag is the
// connection's own, so a lost connection shows here too.
struct ConnectionHealth {
    std::string account_id;
    std::string api_origin;
    std::string instance_id;
    std::shared_ptr<std::atomic<bool>> connected;
};

class AgentState {
public:
    static constexpr std::size_t kMaxLiveRunners = 32;
    static constexpr std::size_t kMaxTasks = 256;

    std::mutex health_mutex;
    std::optional<ConnectionHealth> connection_health;  // under health_mutex

    std::shared_ptr<AsyncLock> activation_gate(const std::string& task_id);
    std::uint64_t task_generation(const std::string& task_id);
    std::expected<PendingActivation, SkillError> track_activation(const std::string& task_id,
                                                                  const std::optional<std::string>& activation_id,
                                                                  std::shared_ptr<Runner> runner);
    std::expected<void, SkillError> check_activation(const std::string& task_id,
                                                     const std::optional<std::pair<std::string, std::string>>& key,
                                                     std::uint64_t epoch, std::uint64_t generation);
    std::expected<void, SkillError> insert_current(const std::string& task_id, std::shared_ptr<Runner> runner,
                                                   std::uint64_t epoch, std::uint64_t generation);
    // `published` is the last published SessionInfo list (JSON objects with "request_id",
    // "session_id" and "name").
    void reconcile_sessions(const nlohmann::json& published, const std::vector<Session>& current);

    std::shared_ptr<Runner> current(const std::string& task_id);
    std::vector<std::shared_ptr<Runner>> all_current();
    // The runners of the task's enable attempts still in the table (a cancelled one stays while
    // its run's restart protection is unsaved).
    std::vector<std::shared_ptr<Runner>> pending_runners(const std::string& task_id);

    struct Scope {
        std::string account_id, api_origin, run_id;
    };
    // Cancels the task's enable attempts (those of one activation when given) and asks its
    // current runner to stop; the runner to wait for, if any.
    std::expected<std::shared_ptr<Runner>, SkillError> cancel_in_scope(const std::string& task_id,
                                                                       const std::optional<std::string>& activation_id,
                                                                       const std::string& reason, const std::optional<Scope>& scope);

    // Wakes the enable attempts that wait, so they check whether they were overtaken.
    Notify activation_changed;
    // Cancels every attempt: moves the stop epoch and wakes the attempts (the stop of all runners).
    std::uint64_t advance();
    std::uint64_t stop_epoch() const { return stop_epoch_.load(); }
    // Cancels one task's attempts (adds 1 to its generation).
    void cancel_task(const std::string& task_id);
    bool pending(const std::string& task_id, const std::string& activation_id);
    bool pending_released(const std::string& task_id, const std::string& activation_id);
    void cancel_activation(const std::string& task_id, const std::string& activation_id);

    // The restart protection of a run the user disabled, and the refusal it gives.
    std::expected<void, SkillError> remember_disabled(const std::filesystem::path& home, const std::shared_ptr<Runner>& runner);
    std::expected<void, SkillError> check_disabled(const std::filesystem::path& home, std::string_view account,
                                                   std::string_view origin, std::string_view task, std::string_view run);
    // The status kept in that record, read while no record is being written.
    std::expected<std::optional<AgentStatus>, SkillError> disabled_status(const std::filesystem::path& home, std::string_view account,
                                                                           std::string_view origin, std::string_view task,
                                                                           std::string_view run);

private:
    friend class PendingActivation;
    void withdraw(const std::pair<std::string, std::string>& key);

    std::mutex runners_mutex_;
    std::map<std::string, std::shared_ptr<Runner>> runners_;
    std::mutex gates_mutex_;
    std::map<std::string, std::weak_ptr<AsyncLock>> gates_;
    std::mutex pending_mutex_;
    std::map<std::pair<std::string, std::string>, PendingActivationState> pending_;
    std::mutex generations_mutex_;
    std::map<std::string, std::uint64_t> generations_;
    std::atomic<std::uint64_t> stop_epoch_{0};
};

template <class T>
boost::asio::awaitable<std::expected<T, SkillError>> PendingActivation::wait(const std::string& task_id, boost::asio::awaitable<T> future,
                                                                             std::chrono::steady_clock::time_point deadline) const {
    struct Slot {
        std::mutex mutex;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto ex = co_await boost::asio::this_coro::executor;
    // The future and the cancellation run on one strand, so the signal is never emitted while the
    // future's wait is installing its handler. A future that gives up unfinished sees terminal
    // cancellation and must let go of what it waits for (a queued lock wait leaves the queue).
    auto strand = boost::asio::make_strand(ex);
    // The completion wakes the waits of the agent state's change signal, this one among them.
    boost::asio::co_spawn(strand, std::move(future),
                          boost::asio::bind_cancellation_slot(signal->slot(), [slot, signal, agent = state](std::exception_ptr e, T v) {
                              {
                                  std::lock_guard lock(slot->mutex);
                                  slot->error = e;
                                  if (!e) slot->value.emplace(std::move(v));
                                  slot->done = true;
                              }
                              agent->activation_changed.notify_all();
                          }));
    for (;;) {
        auto seen = state->activation_changed.epoch();
        auto checked = check(task_id);
        bool finished;
        {
            std::lock_guard lock(slot->mutex);
            finished = slot->done;
        }
        if (!checked || (!finished && std::chrono::steady_clock::now() >= deadline)) {
            boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
            if (!checked) co_return std::unexpected(checked.error());
            co_return std::unexpected(SkillError::make(
                "BROWSER_CONNECT_TIMEOUT", "Browser activation timed out. Open the browser, enable the Quillary extension, then try again."));
        }
        if (finished) {
            std::lock_guard lock(slot->mutex);
            if (slot->error) std::rethrow_exception(slot->error);
            co_return std::move(*slot->value);
        }
        co_await state->activation_changed.wait(seen, deadline);
    }
}

// Clears the recorded extension connection's flag once the tolva daemon no longer lists its
// browser as responsive; runners bound to that connection then refuse remote calls.
boost::asio::awaitable<void> check_health(FerruleState& state);

}  // namespace agent

using agent::AgentState;


}  // namespace desktop::automation
