/*
 * Keeps forwarded tool calls as shared operation records, so a call held up by a page dialog can
 * be answered early and its result fetched later. The registry admits operations under a capacity
 * limit; progress is published into each operation, where an accepted change swaps in a new token
 * and fires the old one. The await handler loops on that pair of value and token until the
 * operation finishes, is suspended or the wait's deadline passes. Registry and operation have
 * separate mutexes; where both are held, the registry's is taken first.
 */
#include "tolva/daemon/queue/dialog_operations.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::daemon::dialog_operations {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

namespace {

// Checked on every registration against every retained operation: from the finish time
// alone, since a copy of the progress would copy each retained result.
bool expired(DialogOperation& op, SteadyTime now) {
    auto finished = op.finished_at();
    // An operation with no finish time never expires, however long it runs. One finished 299.9 s
    // ago floors to 299 and is kept; at 300 s it is expired.
    return finished && std::chrono::floor<std::chrono::seconds>(now - *finished) >= RETENTION;
}

// Builds the whole response frame just to count its bytes, so the cost grows with the result, and
// the id counts towards the size.
std::size_t frame_size(const std::string& id, const Outcome& result) {
    return protocol::ResponseFrame::serialize(protocol::ResponseFrame{id, result}).size();
}

}  // namespace

std::pair<Progress, AbortToken> DialogOperation::watch() {
    std::lock_guard lock(mutex_);
    // Value and token leave under one lock. Read separately, a change between the two reads would
    // pair old progress with a token that has yet to fire, and the reader would sleep through it.
    return {progress_, changed_};
}

Progress::Kind DialogOperation::kind() {
    std::lock_guard lock(mutex_);
    return progress_.kind;
}

std::optional<Outcome> DialogOperation::take_result() {
    std::lock_guard lock(mutex_);
    if (progress_.kind != Progress::Kind::Finished || !progress_.result) return std::nullopt;
    // The kind stays Finished with an empty result, so a second call gets nothing and a waiter
    // that arrives later reports the operation as not found.
    return std::exchange(progress_.result, std::nullopt);
}

std::optional<SteadyTime> DialogOperation::finished_at() {
    std::lock_guard lock(mutex_);
    if (progress_.kind != Progress::Kind::Finished) return std::nullopt;
    return progress_.finished_at;
}

Progress DialogOperation::progress() {
    std::lock_guard lock(mutex_);
    return progress_;
}

void DialogOperation::publish(Progress next) {
    AbortToken fired;
    {
        std::lock_guard lock(mutex_);
        // Finished is final: a late dialog event neither overwrites the result nor wakes anyone.
        if (progress_.kind == Progress::Kind::Finished) return;
        progress_ = std::move(next);
        fired = std::exchange(changed_, std::make_shared<AbortInner>());
    }
    // Fired after the lock is released, because woken code may call `watch`, which takes the same
    // non-recursive mutex.
    fired->fire();
}

// Without a dialog the default Progress is published, which puts a suspended operation back to
// Running.
void DialogOperation::set_dialog(std::optional<json> dialog) {
    Progress next;
    if (dialog) {
        next.kind = Progress::Kind::Suspended;
        next.dialog = std::move(*dialog);
    }
    publish(std::move(next));
}

void DialogOperation::finish(Outcome result) {
    bool bounded = detached.load();
    if (bounded) result = bound_result(std::move(result));
    // Taken once before the loop, so time spent bounding the result does not push back the start
    // of retention.
    auto at = std::chrono::steady_clock::now();
    // Runs at most twice: the second round starts with `bounded` set, so it stores the result or
    // finds the operation already finished.
    for (;;) {
        if (test_hooks::before_finish_store) test_hooks::before_finish_store();
        AbortToken fired;
        {
            std::lock_guard lock(mutex_);
            if (progress_.kind == Progress::Kind::Finished) return;
            // A detach since the first look found nothing stored yet to bound; bounded here, no
            // retained result can be larger than the bound. (The serialisation runs unlocked.)
            if (!bounded && detached.load()) {
                bounded = true;
            } else {
                // The result is moved only in the branch that stores it, so the other branch still
                // has it intact for bounding.
                progress_ = Progress{Progress::Kind::Finished, nullptr, std::move(result), at};
                fired = std::exchange(changed_, std::make_shared<AbortInner>());
            }
        }
        if (fired) {
            fired->fire();
            return;
        }
        result = bound_result(std::move(result));
    }
}

void DialogOperation::detach() {
    // Set before the lock is taken. Either `finish` sees the flag under the lock and bounds the
    // result itself, or it has already stored one and the code below finds it.
    detached.store(true);
    AbortToken fired;
    {
        std::lock_guard lock(mutex_);
        if (progress_.kind != Progress::Kind::Finished || !progress_.result) return;
        progress_.result = bound_result(std::move(*progress_.result));
        fired = std::exchange(changed_, std::make_shared<AbortInner>());
    }
    fired->fire();
}

// Gives the caller the ids it needs for a later await or cancel. `dispatched` is true because the
// action has already gone out and repeating it could perform it twice.
RpcError DialogOperation::pending(const json& dialog) const {
    return RpcError{ErrorCode::DialogPending, "Original operation is suspended for a dialog decision; do not repeat it",
                    json{{"reason", "dialog_pending"},
                         {"state", "waiting_for_dialog"},
                         {"dispatched", true},
                         {"session_id", session_id},
                         {"operation_id", id},
                         {"method", std::string(protocol::wire_name(method))},
                         {"dialog", dialog}}};
}

Outcome bound_result(Outcome result) {
    // Measured with an empty id, so the frame finally sent can be slightly larger;
    // `wait_for_outcome` measures again with the operation id. Exactly 4194304 bytes still passes.
    if (frame_size("", result) <= RESULT_BOUND) return result;
    return std::unexpected(RpcError{
        ErrorCode::ProtocolError,
        "retained operation result exceeded 4 MiB; the action was dispatched and must not be replayed", std::nullopt});
}

}  // namespace tolva::daemon::dialog_operations

namespace tolva::daemon {

using dialog_operations::Progress;
using nlohmann::json;

std::expected<std::shared_ptr<DialogOperations::Operation>, protocol::RpcError> DialogOperations::register_operation(
    const SessionId& session, const std::string& request_id, protocol::Method method) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(operations_, [&](const auto& e) { return dialog_operations::expired(*e.second, now); });
    // With a capacity of 64, 63 entries leave room for the new one and 64 do not.
    if (operations_.size() > dialog_operations::CAPACITY - 1) {
        std::optional<std::pair<std::string, SteadyTime>> oldest;
        for (const auto& [id, op] : operations_) {
            auto finished = op->finished_at();
            // Running and suspended operations have no finish time and are never evicted, since
            // their outcome is still to come.
            if (finished && (!oldest || *finished < oldest->second)) oldest.emplace(id, *finished);
        }
        if (oldest) operations_.erase(oldest->first);
    }
    // Still full here means that no retained operation has finished. `dispatched` false tells the
    // caller that nothing was sent.
    if (operations_.size() > dialog_operations::CAPACITY - 1)
        return std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError,
                                                  "dialog operation capacity reached; action was not dispatched",
                                                  json{{"dispatched", false}}});
    auto op = std::make_shared<Operation>("op-" + common::random::uuid_v4(), session, request_id, method);
    operations_.emplace(op->id, op);
    return op;
}

std::shared_ptr<DialogOperations::Operation> DialogOperations::get(const SessionId& session, const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    auto it = operations_.find(operation_id);
    // An operation of another session looks the same as a missing one.
    if (it == operations_.end() || it->second->session_id != session) return nullptr;
    // Retention pruning happens only on registration, so an expired entry may still be in the map
    // and has to be hidden here.
    if (dialog_operations::expired(*it->second, std::chrono::steady_clock::now())) return nullptr;
    return it->second;
}

void DialogOperations::remove(const std::string& operation_id) {
    std::lock_guard lock(mutex_);
    // Drops only the registry's reference; a waiter holding the shared pointer can go on using the
    // operation.
    operations_.erase(operation_id);
}

void DialogOperations::remove_session(const SessionId& session) {
    std::lock_guard lock(mutex_);
    std::erase_if(operations_, [&](const auto& e) { return e.second->session_id == session; });
}

void DialogOperations::dialog_changed(const json& payload) {
    if (!payload.is_object()) return;
    auto s = payload.find("session_id");
    auto o = payload.find("operation_id");
    if (s == payload.end() || o == payload.end() || !s->is_string() || !o->is_string()) return;
    // `get` releases the registry mutex before the progress is published, so waiters are not woken
    // while it is held.
    auto op = get(s->get<std::string>(), o->get<std::string>());
    if (!op) return;
    auto d = payload.find("dialog");
    // A dialog that is absent, null or not an object counts as closed.
    op->set_dialog(d != payload.end() && d->is_object() ? std::optional<json>(*d) : std::nullopt);
}

std::size_t DialogOperations::len() {
    std::lock_guard lock(mutex_);
    return operations_.size();
}

}  // namespace tolva::daemon

namespace tolva::daemon::dialog_operations {

namespace {

asio::awaitable<void> sleep_until(SteadyTime when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    // The error code arrives as a value, so a wait cancelled because the other side of `||`
    // finished first ends without an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

RpcError not_found(std::string message) { return RpcError{ErrorCode::NotFound, std::move(message), std::nullopt}; }

asio::awaitable<Outcome> wait_for_outcome(std::shared_ptr<DialogOperation> op, SteadyTime deadline) {
    auto base = [&] {
        return json{{"method", std::string(protocol::wire_name(op->method))}, {"operation_id", op->id}};
    };
    for (;;) {
        // Watched afresh each round, since a token fires for one change only and the next change
        // has a new one.
        auto [progress, changed] = op->watch();
        switch (progress.kind) {
            case Progress::Kind::Running: {
                auto r = co_await (abort_cancelled(changed) || sleep_until(deadline));
                if (r.index() == 1) {
                    // Reaching the deadline is not an error: the reply says `running` and the
                    // caller can await the same operation again.
                    auto out = base();
                    out["state"] = "running";
                    co_return out;
                }
                continue;
            }
            case Progress::Kind::Suspended: co_return std::unexpected(op->pending(progress.dialog));
            case Progress::Kind::Finished: {
                // Its own caller took the result: the operation is on its way out.
                if (!progress.result)
                    co_return std::unexpected(not_found(
                        "operation not found in this session or its retained result expired; do not replay an action with "
                        "unknown effects"));
                if (frame_size(op->id, *progress.result) > RESULT_BOUND)
                    co_return std::unexpected(RpcError{
                        ErrorCode::ProtocolError,
                        "retained operation result exceeds 4 MiB; action was already dispatched and must not be replayed",
                        std::nullopt});
                auto out = base();
                if (*progress.result) {
                    out["result"] = **progress.result;
                    out["state"] = "completed";
                } else {
                    const auto& e = progress.result->error();
                    // A failed operation is still a successful reply to the await, with state
                    // `failed`, so the caller can tell the original's error from an error of the
                    // await itself.
                    json error{{"code", std::string(protocol::wire_name(e.code))}, {"message", e.message}};
                    if (e.data) error["data"] = *e.data;
                    out["error"] = std::move(error);
                    out["state"] = "failed";
                }
                co_return out;
            }
        }
    }
}

}  // namespace

asio::awaitable<Outcome> await_operation_result(std::string request_id, Method method, json params,
                                                std::shared_ptr<DaemonState> state) {
    auto p = common::json::from_value<protocol::tools::OperationParams>(params);
    if (!p) co_return std::unexpected(RpcError{ErrorCode::InvalidParams, p.error().to_string(), std::nullopt});
    auto wait_ms = p->effective_wait_ms();
    if (!wait_ms) co_return std::unexpected(RpcError{ErrorCode::InvalidParams, wait_ms.error(), std::nullopt});
    auto session = state->sessions->get(p->session_id);
    if (!session) co_return std::unexpected(not_found("session no longer exists"));
    // Checked before the operation is looked up, so a disconnected browser is reported even when a
    // finished result is still retained.
    if (!state->browsers->get(session->browser_id))
        co_return std::unexpected(not_found("owning browser disconnected; original effect is unknown"));
    auto op = state->dialog_operations->get(p->session_id, p->operation_id);
    if (!op)
        co_return std::unexpected(not_found(
            "operation not found in this session or its retained result expired; do not replay an action with unknown effects"));
    // Cancels through the original call's request id and returns without waiting for the operation
    // to end.
    if (method == Method::ToolOperationCancel) co_return ipc::handle_cancel(state, json{{"rpc_id", op->request_id}});
    // Registered under this await's own request id, so cancelling it ends the wait and leaves the
    // operation running.
    auto guard = state->aborts->register_key(request_id);
    if (!guard)
        co_return std::unexpected(
            RpcError{ErrorCode::ProtocolError, "operation await registration failed: " + guard.error(), std::nullopt});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait_ms);
    auto r = co_await (wait_for_outcome(op, deadline) || abort_cancelled(guard->token()));
    if (r.index() == 1)
        co_return std::unexpected(RpcError{
            ErrorCode::Cancelled, "Result wait cancelled; the original operation continues. Use operation cancel to stop it",
            std::nullopt});
    co_return std::get<0>(std::move(r));
}

}  // namespace tolva::daemon::dialog_operations
