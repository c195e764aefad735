#include "tolva/daemon/queue/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"

namespace tolva::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;
using protocol::tools::DebugActivity;

namespace {

constexpr std::string_view QUEUE_TARGET = "tolva::daemon::queue";

std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    if (b.count() > 0 && a > std::chrono::nanoseconds::max() - b) return std::chrono::nanoseconds::max();
    return a + b;
}

// A deadline beyond what the clock can hold means no deadline at all.
SteadyTime deadline_after(std::chrono::nanoseconds d) {
    auto now = std::chrono::steady_clock::now();
    auto room = SteadyTime::max() - now;
    if (d >= room) return SteadyTime::max();
    return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

asio::awaitable<void> sleep_until(SteadyTime when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::uint64_t wall_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) : 0;
}

}  // namespace

// ---- the job queue ----

// What carrying a job to the browser needs.
struct Forwarding {
    std::shared_ptr<BrowserRegistry> browsers;
    std::shared_ptr<SessionRegistry> sessions;
    std::chrono::nanoseconds unresponsive_after{};
};

// A bounded queue of jobs with one consumer. It is closed when its one sending side goes (the
// registry entry and every admitted caller share that side), and still hands out what it holds.
// One job runs at a time: the worker's, or one a caller claimed to run itself.
class JobQueue {
public:
    enum class Put : std::uint8_t { Ok, Full, Closed, Claimed };

    explicit JobQueue(Forwarding f) : forwarding(std::move(f)) {}
    const Forwarding forwarding;

    // Moves the job in only on Ok. `claim`: when nothing is queued or running, the caller may
    // run the job itself (Claimed, the job stays with it) and must call `release` after; in
    // admission order that is the same as the worker running it next, without handing the
    // call to the worker's strand and its outcome back.
    Put try_put(ToolJob& job, bool claim = false) {
        AbortToken wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Put::Closed;
            if (claim && jobs_.empty() && !running_) {
                running_ = true;
                return Put::Claimed;
            }
            if (jobs_.size() >= TOOL_QUEUE_CAPACITY) return Put::Full;
            jobs_.push_back(std::move(job));
            wake = std::exchange(wake_, nullptr);
        }
        if (wake) wake->fire();
        return Put::Ok;
    }

    // The running job (the worker's or a claimed one) has ended: what was queued behind it is
    // the worker's now.
    void release() {
        AbortToken wake;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            if (!jobs_.empty() || closed_) wake = std::exchange(wake_, nullptr);
        }
        if (wake) wake->fire();
    }

    // The token fires when a place may have come free; nothing when there is room already.
    AbortToken space_wait(bool& closed) {
        std::lock_guard lock(mutex_);
        closed = closed_;
        if (closed_ || jobs_.size() < TOOL_QUEUE_CAPACITY) return nullptr;
        if (!space_) space_ = std::make_shared<AbortInner>();
        return space_;
    }

    // The next job, which is running from now until `release`; otherwise `finished` (closed
    // and empty) or a token that fires on the next put or release.
    std::optional<ToolJob> take(AbortToken& wake, bool& finished) {
        AbortToken space;
        std::optional<ToolJob> job;
        {
            std::lock_guard lock(mutex_);
            finished = false;
            if (!jobs_.empty() && !running_) {
                job.emplace(std::move(jobs_.front()));
                jobs_.pop_front();
                running_ = true;
                space = std::exchange(space_, nullptr);
            } else if (closed_ && jobs_.empty()) {
                finished = true;
            } else {
                if (!wake_) wake_ = std::make_shared<AbortInner>();
                wake = wake_;
            }
        }
        if (space) space->fire();
        return job;
    }

    void close() {
        AbortToken wake, space;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake = std::exchange(wake_, nullptr);
            space = std::exchange(space_, nullptr);
        }
        if (wake) wake->fire();
        if (space) space->fire();
    }

private:
    std::mutex mutex_;
    std::deque<ToolJob> jobs_;
    bool closed_ = false;
    bool running_ = false;
    AbortToken wake_;
    AbortToken space_;
};

class JobSender {
public:
    explicit JobSender(std::shared_ptr<JobQueue> q) : queue_(std::move(q)) {}
    JobSender(const JobSender&) = delete;
    JobSender& operator=(const JobSender&) = delete;
    ~JobSender() { queue_->close(); }
    JobQueue& queue() { return *queue_; }
    const std::shared_ptr<JobQueue>& shared_queue() const { return queue_; }

private:
    std::shared_ptr<JobQueue> queue_;
};

// ---- jobs and their result slots ----

bool JobSlot::deliver(JobOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        if (done_->cancelled.load()) return false;
        outcome_ = std::move(outcome);
    }
    done_->fire();
    return true;
}

void JobSlot::close() { done_->fire(); }

std::optional<JobOutcome> JobSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
}

ToolJob::~ToolJob() {
    if (result_slot) result_slot->close();
}

void clear_busy(QueueState& state) {
    std::lock_guard lock(state.mutex);
    state.busy = false;
    state.current.reset();
}

// ---- dispatch errors ----

RpcError DispatchError::into_rpc() const {
    switch (kind) {
        case Kind::SessionEnded: {
            std::optional<json> data;
            if (end) data = json{{"reason", end->reason}, {"ended_unix_ms", end->ended_at_ms}};
            return RpcError{ErrorCode::NotFound, "session not registered or already stopped", std::move(data)};
        }
        case Kind::Stopping: return RpcError{ErrorCode::Timeout, "session is stopping", std::nullopt};
        case Kind::Busy:
            return RpcError{ErrorCode::Timeout, "session already has an unfinished command", json{{"reason", "session_busy"}}};
        case Kind::QueueFull: return RpcError{ErrorCode::ProtocolError, "per-session queue overflow; retry shortly", std::nullopt};
        case Kind::QueueClosed: return RpcError{ErrorCode::ProtocolError, "session queue closed mid-call", std::nullopt};
        case Kind::TimedOut: return RpcError{ErrorCode::Timeout, "tool dispatch timed out", std::nullopt};
        case Kind::Rpc: return rpc;
    }
    return rpc;
}

DispatchError DispatchError::with_session_end_reason(const std::shared_ptr<ToolInflightEntry>& inflight) const {
    if (!inflight) return *this;
    {
        std::lock_guard lock(inflight->mutex);
        if (inflight->reason != CancelReason::MovedTab) return *this;
    }
    auto e = into_rpc();
    json data = json::object();
    if (e.data && e.data->is_object())
        data = *e.data;
    else if (e.data && !e.data->is_null())
        data = json{{"details", *e.data}};
    data["reason"] = "user_moved_tab";
    e.data = std::move(data);
    return from_rpc(std::move(e));
}

// ---- the worker ----

namespace {

// Carries one job to the browser; an exception ends the job with a plain failure.
asio::awaitable<JobOutcome> forward_job(ToolJob& job, const Forwarding& f,
                                        const SessionId& session) {
    JobOutcome outcome =
        std::unexpected(RpcError{ErrorCode::ProtocolError, "tool dispatch failed", std::nullopt});
    try {
        outcome = co_await forward_one(job, f.browsers, f.sessions, f.unresponsive_after);
    } catch (const std::exception& e) {
        common::log::warn(QUEUE_TARGET, "tool job failed",
                          {{"session", session}, {"err", e.what()}});
    }
    co_return outcome;
}

asio::awaitable<void> run_worker(SessionId session, std::shared_ptr<JobQueue> queue,
                                 std::shared_ptr<QueueState> state) {
    common::log::debug(QUEUE_TARGET, "tool queue worker started", {{"session", session}});
    for (;;) {
        AbortToken wake;
        bool finished = false;
        auto job = queue->take(wake, finished);
        if (!job) {
            if (finished) break;
            co_await abort_cancelled(std::move(wake));
            continue;
        }
        auto outcome = co_await forward_job(*job, queue->forwarding, session);
        // Cleared before the outcome goes back, so a caller that at once admits its next call
        // finds the session idle (and free to run it).
        queue->release();
        clear_busy(*state);
        job->result_slot->deliver(std::move(outcome));
        job.reset();
    }
    common::log::debug(QUEUE_TARGET, "tool queue worker exiting", {{"session", session}});
}

// A job its caller claimed, run beside the caller on the caller's own executor: the caller
// waits for it under the overall deadline as for the worker, and the job ends in its own time,
// clearing the busy mark itself, also when the caller has given up.
asio::awaitable<void> run_claimed(ToolJob job, std::shared_ptr<JobQueue> queue, std::shared_ptr<QueueState> state) {
    if (test_hooks::claimed_job_gate) co_await abort_cancelled(*test_hooks::claimed_job_gate);
    auto outcome = co_await forward_job(job, queue->forwarding, job.session);
    queue->release();
    clear_busy(*state);
    job.result_slot->deliver(std::move(outcome));
}

}  // namespace

// ---- the registry ----

bool ToolQueueRegistry::spawn_queue(const SessionId& session, asio::any_io_executor executor, bool replace) {
    auto queue = std::make_shared<JobQueue>(Forwarding{browsers_, sessions_, unresponsive_after_});
    auto state = std::make_shared<QueueState>();
    bool replaced;
    {
        std::lock_guard lock(mutex_);
        QueueEntry entry{std::make_shared<JobSender>(queue), state, true};
        if (replace) {
            replaced = !queues_.insert_or_assign(session, std::move(entry)).second;
        } else {
            if (!queues_.try_emplace(session, std::move(entry)).second) return false;
            replaced = false;
        }
    }
    if (replaced)
        common::log::warn(QUEUE_TARGET, "tool queue respawned; previous worker will drain remaining jobs and exit",
                          {{"session", session}});
    asio::co_spawn(new_strand(executor),
                   run_worker(session, std::move(queue), std::move(state)), asio::detached);
    return true;
}

void ToolQueueRegistry::spawn(const SessionId& session, asio::any_io_executor executor) {
    spawn_queue(session, std::move(executor), true);
}

bool ToolQueueRegistry::spawn_if_absent(const SessionId& session, asio::any_io_executor executor) {
    return spawn_queue(session, std::move(executor), false);
}

bool ToolQueueRegistry::remove(const SessionId& session) {
    std::optional<QueueEntry> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(session);
        if (it == queues_.end()) return false;
        gone = std::move(it->second);
        queues_.erase(it);
    }
    // The sending side may close the queue here: outside the registry lock.
    gone.reset();
    return true;
}

bool ToolQueueRegistry::reopen(const SessionId& session) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(session);
    if (it == queues_.end()) return false;
    it->second.open = true;
    return true;
}

std::expected<QueueHandle, DispatchError> ToolQueueRegistry::admit_call(const SessionId& session, Method method,
                                                                         const std::optional<std::string>& command_id) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(session);
    if (it == queues_.end()) return std::unexpected(DispatchError::session_ended(sessions_->end_info(session)));
    if (!it->second.open) return std::unexpected(DispatchError::of(DispatchError::Kind::Stopping));
    auto& entry = it->second;
    std::lock_guard state_lock(entry.state->mutex);
    if (entry.state->busy) return std::unexpected(DispatchError::of(DispatchError::Kind::Busy));
    entry.state->busy = true;
    entry.state->current = DebugActivity{.state = "running",
                                         .command_id = command_id,
                                         .method = std::string(protocol::wire_name(method)),
                                         .started_at = wall_ms(),
                                         .elapsed_ms = 0};
    return QueueHandle{entry.sender, entry.state};
}

std::expected<QueueHandle, DispatchError> ToolQueueRegistry::admit_stop(const SessionId& session) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(session);
    if (it == queues_.end() || !it->second.open)
        return std::unexpected(DispatchError::session_ended(sessions_->end_info(session)));
    auto& entry = it->second;
    std::lock_guard state_lock(entry.state->mutex);
    if (entry.state->busy) return std::unexpected(DispatchError::of(DispatchError::Kind::Busy));
    entry.state->busy = true;
    entry.open = false;
    return QueueHandle{entry.sender, entry.state};
}

std::variant<DebugActivity, NoQueue> ToolQueueRegistry::activity(const SessionId& session) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(session);
    if (it == queues_.end()) return NoQueue{sessions_->end_info(session)};
    DebugActivity out;
    {
        std::lock_guard state_lock(it->second.state->mutex);
        if (it->second.state->current)
            out = *it->second.state->current;
        else
            out.state = it->second.state->busy ? "running" : "idle";
    }
    if (!it->second.open) out.state = "stopping";
    if (out.started_at) {
        auto now = wall_ms();
        out.elapsed_ms = now > *out.started_at ? now - *out.started_at : 0;
    }
    return out;
}

json ToolQueueRegistry::activity_json(const SessionId& session) {
    auto a = activity(session);
    if (auto* d = std::get_if<DebugActivity>(&a)) return common::json::to_value(*d);
    return nullptr;
}

std::size_t ToolQueueRegistry::len() {
    std::lock_guard lock(mutex_);
    return queues_.size();
}

asio::awaitable<JobResult> ToolQueueRegistry::dispatch_unqueued(SessionId session, std::chrono::nanoseconds timeout,
                                                                json params, Method method,
                                                                std::shared_ptr<ToolInflightEntry> inflight) {
    {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(session);
        if (it == queues_.end()) co_return std::unexpected(DispatchError::session_ended(sessions_->end_info(session)));
        if (!it->second.open) co_return std::unexpected(DispatchError::of(DispatchError::Kind::Stopping));
    }
    ToolJob job;
    job.session = std::move(session);
    job.timeout = timeout;
    job.params = std::move(params);
    job.inflight = inflight;
    job.method = method;
    auto outcome = co_await forward_one(job, browsers_, sessions_, unresponsive_after_);
    if (outcome) co_return std::move(*outcome);
    co_return std::unexpected(DispatchError::from_rpc(std::move(outcome.error())).with_session_end_reason(inflight));
}

// ---- the caller's side ----

asio::awaitable<bool> dispatch_deadline(std::chrono::nanoseconds limit, std::shared_ptr<ToolInflightEntry> inflight,
                                        AbortToken answered) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = deadline_after(limit);
    bool extended = false;
    for (;;) {
        AbortToken wake = answered;
        if (inflight && !extended) {
            AbortToken changed;
            bool open;
            {
                std::lock_guard lock(inflight->mutex);
                changed = inflight->dialog_changed;
                open = inflight->dialog_open;
            }
            if (open) {
                // Counted from the start, once: a dialog that closes again does not take it back.
                auto room = SteadyTime::max() - start;
                auto total = saturating_add(limit, DIALOG_EXTENSION);
                deadline = total >= room ? SteadyTime::max() : start + std::chrono::duration_cast<SteadyTime::duration>(total);
                extended = true;
                continue;
            }
            wake = any_fired({answered, std::move(changed)});
        }
        if (!co_await fired_before(wake, deadline)) co_return answered->cancelled.load();
        if (answered->cancelled.load()) co_return true;
    }
}

asio::awaitable<JobResult> run_job(SessionId session, std::chrono::nanoseconds timeout, std::chrono::nanoseconds cleanup_grace,
                                   json params, QueueHandle handle, std::shared_ptr<ToolInflightEntry> inflight,
                                   AbortToken lifecycle_token, bool wait, Method method) {
    bool grace_applies = lifecycle_token != nullptr || deadline_cancel_method(method);
    ToolJob job;
    job.session = std::move(session);
    job.timeout = timeout;
    job.cleanup_grace = cleanup_grace;
    job.params = std::move(params);
    job.inflight = inflight;
    job.lifecycle_token = std::move(lifecycle_token);
    job.method = method;
    auto slot = job.result_slot;
    auto& queue = handle.sender->queue();
    if (!wait) {
        switch (queue.try_put(job, true)) {
            case JobQueue::Put::Claimed:
                // Nothing else of the session is queued or running: the call goes out from the
                // caller's executor rather than through the worker's strand and back.
                asio::co_spawn(co_await asio::this_coro::executor,
                               run_claimed(std::move(job), handle.sender->shared_queue(), handle.state), asio::detached);
                break;
            case JobQueue::Put::Ok: break;
            case JobQueue::Put::Closed: clear_busy(*handle.state); co_return std::unexpected(DispatchError::of(DispatchError::Kind::QueueClosed));
            case JobQueue::Put::Full: clear_busy(*handle.state); co_return std::unexpected(DispatchError::of(DispatchError::Kind::QueueFull));
        }
    } else {
        auto place_deadline = deadline_after(saturating_add(timeout, std::chrono::seconds(1)));
        for (;;) {
            auto put = queue.try_put(job);
            if (put == JobQueue::Put::Ok) break;
            if (put == JobQueue::Put::Closed) {
                clear_busy(*handle.state);
                co_return std::unexpected(DispatchError::of(DispatchError::Kind::QueueClosed));
            }
            bool closed = false;
            auto space = queue.space_wait(closed);
            if (!space) continue;
            auto r = co_await (abort_cancelled(space) || sleep_until(place_deadline));
            if (r.index() == 1) {
                clear_busy(*handle.state);
                co_return std::unexpected(DispatchError::of(DispatchError::Kind::TimedOut));
            }
        }
    }
    auto limit = saturating_add(saturating_add(timeout, grace_applies ? cleanup_grace : std::chrono::nanoseconds::zero()),
                                std::chrono::seconds(1));
    auto answered = co_await dispatch_deadline(limit, inflight, slot->done());
    // After a deadline the job stays queued or running and the session stays busy until the
    // worker ends it; its late outcome is dropped.
    if (!answered) co_return std::unexpected(DispatchError::of(DispatchError::Kind::TimedOut));
    auto outcome = slot->take();
    if (!outcome) co_return std::unexpected(DispatchError::of(DispatchError::Kind::QueueClosed));
    if (*outcome) co_return std::move(**outcome);
    co_return std::unexpected(DispatchError::from_rpc(std::move(outcome->error())));
}

}  // namespace tolva::daemon
