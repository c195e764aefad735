#pragma once
// Per-session tool queues. Each live session has one queue and one worker task, so the calls of
// a session reach its browser strictly one after another and in admission order, while the
// calls of different sessions run in parallel. A caller admits its call (which marks the
// session busy), hands the job to the worker with `run_job` and waits for the outcome under a
// deadline of its own; a few calls bypass the queue with `dispatch_unqueued`.
//
// The session stop uses the same queue: `admit_stop` closes the queue to new calls, the stop
// request runs through `run_job` with wait = true, then the queue is removed (stop done) or
// reopened (stop failed).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/tools/debug.hpp"

namespace tolva::daemon {

using JobOutcome = std::expected<nlohmann::json, protocol::RpcError>;

inline constexpr std::size_t TOOL_QUEUE_CAPACITY = 64;
inline constexpr auto TOOL_CLEANUP_GRACE = std::chrono::seconds(2);
// How much longer a call may take while a page dialog holds it.
inline constexpr auto DIALOG_EXTENSION = std::chrono::seconds(60);

// Why a call on its way through a session's queue failed.
struct DispatchError {
    enum class Kind : std::uint8_t { SessionEnded, Stopping, Busy, QueueFull, QueueClosed, TimedOut, Rpc };
    Kind kind = Kind::QueueClosed;
    std::optional<SessionEnd> end;  // SessionEnded
    protocol::RpcError rpc;         // Rpc

    static DispatchError of(Kind kind) { return DispatchError{kind, std::nullopt, {}}; }
    static DispatchError session_ended(std::optional<SessionEnd> end) {
        return DispatchError{Kind::SessionEnded, std::move(end), {}};
    }
    static DispatchError from_rpc(protocol::RpcError e) { return DispatchError{Kind::Rpc, std::nullopt, std::move(e)}; }

    // The error the client finally receives.
    protocol::RpcError into_rpc() const;
    // A call cut short because the user moved its tab out of the agent window says so.
    DispatchError with_session_end_reason(const std::shared_ptr<ToolInflightEntry>& inflight) const;
};

using JobResult = std::expected<nlohmann::json, DispatchError>;

// The worker's hand-back of one job's outcome. The caller holds the receiving side; a slot
// dropped without an outcome reads as "closed".
class JobSlot {
public:
    // False when the outcome was already set.
    bool deliver(JobOutcome outcome);
    // Marks the slot closed without an outcome (the job was dropped).
    void close();
    const AbortToken& done() const { return done_; }
    // The outcome once `done` fired; nothing when the slot closed empty.
    std::optional<JobOutcome> take();

private:
    std::mutex mutex_;
    std::optional<JobOutcome> outcome_;
    AbortToken done_ = std::make_shared<AbortInner>();
};

// One queued call.
struct ToolJob {
    SessionId session;
    std::chrono::nanoseconds timeout{};
    std::chrono::nanoseconds cleanup_grace = TOOL_CLEANUP_GRACE;
    nlohmann::json params;
    std::shared_ptr<JobSlot> result_slot = std::make_shared<JobSlot>();
    std::shared_ptr<ToolInflightEntry> inflight;
    // The caller's own cancellation (the session stop passes its request's token); a cancel is
    // forwarded to the extension when it fires.
    AbortToken lifecycle_token;
    protocol::Method method = protocol::Method::ToolSnapshot;

    ToolJob() = default;
    ToolJob(ToolJob&&) noexcept = default;
    ToolJob& operator=(ToolJob&&) noexcept = default;
    // A job dropped before its outcome was delivered closes its slot.
    ~ToolJob();
};

// Whether the session's queue is busy, and with what.
struct QueueState {
    std::mutex mutex;
    std::optional<protocol::tools::DebugActivity> current;
    bool busy = false;
};

// busy = false, current = absent.
void clear_busy(QueueState& state);

class JobQueue;
class JobSender;

// What an admitted caller holds: a sending side of the session's queue (which keeps the queue
// open) and its busy state.
struct QueueHandle {
    std::shared_ptr<JobSender> sender;
    std::shared_ptr<QueueState> state;
};

// The activity of a session without a queue.
struct NoQueue {
    std::optional<SessionEnd> end;
};

class ToolQueueRegistry {
public:
    ToolQueueRegistry(std::shared_ptr<BrowserRegistry> b, std::shared_ptr<SessionRegistry> s,
                      std::chrono::nanoseconds unresponsive_after = std::chrono::seconds(40))
        : browsers_(std::move(b)), sessions_(std::move(s)), unresponsive_after_(unresponsive_after) {}

    // Creates the session's queue and starts its worker on its own strand of the executor's
    // context; a queue of the same session is replaced (its worker drains what it holds).
    void spawn(const SessionId& session, boost::asio::any_io_executor executor);
    // The same, but only for a session without a queue; false (nothing changed) when it has one.
    bool spawn_if_absent(const SessionId& session, boost::asio::any_io_executor executor);
    // True when the session had a queue. Jobs already queued or running still complete.
    bool remove(const SessionId& session);
    // Opens a queue closed by the stop admission again; false when the session has no queue.
    bool reopen(const SessionId& session);

    // A tool call: marks the session busy with the call's activity record.
    std::expected<QueueHandle, DispatchError> admit_call(const SessionId& session, protocol::Method method,
                                                         const std::optional<std::string>& command_id);
    // The session stop: marks the session busy and closes the queue to new calls. `Busy` when a
    // call is admitted; `SessionEnded` when there is no open queue.
    std::expected<QueueHandle, DispatchError> admit_stop(const SessionId& session);

    std::variant<protocol::tools::DebugActivity, NoQueue> activity(const SessionId& session);
    // The activity as JSON for error data: null when the session has no queue.
    nlohmann::json activity_json(const SessionId& session);

    // One call carried to the extension on the caller's own task, beside the queue: neither
    // reads nor sets the busy mark.
    boost::asio::awaitable<JobResult> dispatch_unqueued(SessionId session, std::chrono::nanoseconds timeout,
                                                        nlohmann::json params, protocol::Method method,
                                                        std::shared_ptr<ToolInflightEntry> inflight);

    std::size_t len();

private:
    struct QueueEntry {
        std::shared_ptr<JobSender> sender;
        std::shared_ptr<QueueState> state;
        bool open = true;
    };
    bool spawn_queue(const SessionId& session, boost::asio::any_io_executor executor, bool replace);

    std::shared_ptr<BrowserRegistry> browsers_;
    std::shared_ptr<SessionRegistry> sessions_;
    std::chrono::nanoseconds unresponsive_after_;
    std::mutex mutex_;
    std::map<SessionId, QueueEntry> queues_;
};

// Hands an admitted job to the session's worker and waits for its outcome. wait = false (tool
// calls): a closed or full queue refuses at once. wait = true (the stop): waits up to
// timeout + 1 s for a place. The overall deadline is timeout (+ cleanup grace for calls that
// send a cancel at their deadline, or that carry a lifecycle token) + 1 s, stretched once by a
// minute when a page dialog holds the call.
boost::asio::awaitable<JobResult> run_job(SessionId session, std::chrono::nanoseconds timeout,
                                          std::chrono::nanoseconds cleanup_grace, nlohmann::json params,
                                          QueueHandle handle, std::shared_ptr<ToolInflightEntry> inflight,
                                          AbortToken lifecycle_token, bool wait, protocol::Method method);

// Waits for `answered` until `limit` has passed since the call, or limit + 60 s when the dialog
// signal of the in-flight entry is set at any moment before that; true when it was answered.
boost::asio::awaitable<bool> dispatch_deadline(std::chrono::nanoseconds limit, std::shared_ptr<ToolInflightEntry> inflight,
                                               AbortToken answered);

// ---- error builders of the forwarding ----

protocol::RpcError cancelled_error(const std::shared_ptr<ToolInflightEntry>& inflight, std::string message);
// The extension's own effect data when it says "unknown" or "none"; otherwise the unknown outcome.
nlohmann::json input_effect_data(const std::optional<JobOutcome>& answer);
std::optional<std::string> transfer_effect(const std::optional<nlohmann::json>& data);
// The browser's sink or call table was closed before the request went out.
protocol::RpcError not_dispatched_error();
protocol::RpcError unknown_borrow_error(protocol::ErrorCode code);
protocol::RpcError timed_out_transfer_error(const protocol::RpcError& answer);
protocol::RpcError transfer_outcome_error(protocol::ErrorCode code, std::string message, std::string phase, bool cleanup_failed);
JobOutcome reconnected_outcome_error(protocol::Method method, JobOutcome response);
protocol::RpcError extension_unresponsive_error();
nlohmann::json extension_disconnected_data();

// Sends one job to the session's browser and waits for its answer, with the transport limit,
// cancel and deadline-cancel handling (defined with the tool path).
boost::asio::awaitable<JobOutcome> forward_one(ToolJob& job, std::shared_ptr<BrowserRegistry> browsers,
                                               std::shared_ptr<SessionRegistry> sessions,
                                               std::chrono::nanoseconds unresponsive_after = std::chrono::seconds(40));

// Methods whose deadline sends a cancel and waits the cleanup grace for the extension.
bool deadline_cancel_method(protocol::Method method);

namespace test_hooks {
// When set, a job its caller claimed waits for this token before it is forwarded: a stuck
// forwarding, for the test of the caller's overall deadline. Unset in the program.
inline AbortToken* claimed_job_gate = nullptr;
}  // namespace test_hooks

}  // namespace tolva::daemon
