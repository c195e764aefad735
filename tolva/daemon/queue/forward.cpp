// Forwarding one tool job to the session's browser: the checks before sending, the wait for
// the answer under the transport limit, and the cancel or deadline-cancel phase after it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/ws/link.hpp"

namespace tolva::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

namespace {

constexpr std::string_view QUEUE_TARGET = "tolva::daemon::queue";

bool is_one_of(Method m, std::initializer_list<Method> set) {
    for (auto x : set)
        if (m == x) return true;
    return false;
}

// Input may have reached the page even though no answer came back, so callers use this test to
// attach effect data to the error.
bool input_method(Method m) { return is_one_of(m, {Method::ToolClick, Method::ToolDrag, Method::ToolWheel, Method::ToolPress}); }
bool transfer_method(Method m) { return is_one_of(m, {Method::ToolUpload, Method::ToolDownload}); }

// After a cancel was sent, these two codes mean that the extension stopped as asked; the phases
// below reword them, while other errors mostly pass through unchanged.
bool cancel_like(const RpcError& e) {
    return e.code == ErrorCode::Cancelled || e.code == ErrorCode::UserAborted;
}

asio::awaitable<void> sleep_until(SteadyTime when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    // Taking the error code as a value lets this wait be cancelled by the other side of `||`
    // without throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The answer, moved out: a large result is not copied on its way back.
std::optional<CallReply> reply_of(PendingCall& call) {
    std::lock_guard lock(call.mutex);
    // Leaves the slot empty, so a second call returns nothing. An empty slot after `done` has
    // fired is how a closed connection shows.
    return std::exchange(call.reply, std::nullopt);
}

// The cancel frame needs an id of its own, while `rpc_id` names the call to stop: prefix "cancel-"
// and call id "x1" give id "cancel-x1" and `rpc_id` "x1".
bool send_cancel(BrowserClient& client, const std::string& call_id, std::string_view prefix) {
    json frame{{"id", fmt::format("{}{}", prefix, call_id)}, {"method", "cancel"}, {"params", {{"rpc_id", call_id}}}};
    return client.sink->send(frame.dump());
}

SteadyTime at(SteadyTime base, std::chrono::nanoseconds d) {
    // Saturates instead of overflowing. If `base` is 10 s below the maximum, a duration of 10 s or
    // more gives the maximum, which works as no deadline.
    if (d >= SteadyTime::max() - base) return SteadyTime::max();
    return base + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// The waiter saw the connection end (or be replaced without an answer). A link that ended on a
// message over its limit says so: the caller can ask for less, and nothing else tells it why.
RpcError transport_closed(Method m, LinkEnd why) {
    bool too_large = why == LinkEnd::MessageTooLarge;
    // Shifting right by 20 turns bytes into whole MiB, so 4194304 would print as 4.
    const auto limit = fmt::format("a message from the extension exceeded the {} MiB limit", ws::MAX_MESSAGE_BYTES >> 20);
    // Tested first, so a borrow reports its unknown outcome whatever ended the link, without the
    // size text.
    if (m == Method::ToolTabBorrow) return unknown_borrow_error(ErrorCode::ProtocolError);
    if (transfer_method(m))
        return transfer_outcome_error(ErrorCode::ProtocolError,
                                      too_large ? fmt::format("file transfer transport closed after dispatch: {}; outcome is unknown", limit)
                                                : "file transfer transport closed after dispatch; outcome is unknown",
                                      "transport", false);
    // For input methods the effect data takes precedence over the size data; the message text
    // still names the limit when that was the cause.
    json data = input_method(m) ? input_effect_data(std::nullopt)
                : too_large     ? json{{"reason", "message_too_large"}, {"limit_bytes", ws::MAX_MESSAGE_BYTES}}
                                : extension_disconnected_data();
    return RpcError{ErrorCode::ProtocolError, too_large ? "transport closed mid-call: " + limit : "transport closed mid-call",
                    std::move(data)};
}

// Used when the cancel at the deadline could not be sent or brought no reply, so each text says
// that cleanup is unconfirmed and, for page operations, that effects may have occurred.
RpcError no_confirmation(Method m) {
    auto page = [](std::string text) { return RpcError{ErrorCode::Timeout, std::move(text), std::nullopt}; };
    switch (m) {
        case Method::ToolTabBorrow: return unknown_borrow_error(ErrorCode::Timeout);
        case Method::ToolNavigate:
        case Method::ToolNavigateBack:
        case Method::ToolNavigateForward:
        case Method::ToolReload:
        case Method::ToolEvaluate:
            return page("page operation timed out and extension cleanup could not be confirmed; page effects may have occurred");
        case Method::ToolClick:
        case Method::ToolDrag:
        case Method::ToolWheel:
        case Method::ToolPress: return page("input timed out and extension cleanup could not be confirmed");
        case Method::ToolScreenshotFullPage: return page("full-page screenshot timed out and extension cleanup could not be confirmed");
        case Method::ToolRequestHelp: return page("request-help timed out and cleanup could not be confirmed");
        case Method::ToolUpload:
        case Method::ToolDownload:
            return transfer_outcome_error(ErrorCode::Timeout, "file transfer timed out and cleanup could not be confirmed", "cleanup",
                                          false);
        default: return page(fmt::format("tool RPC timed out after {}", queue::format_duration(std::chrono::seconds(0))));
    }
}

RpcError timed_out(Method m, std::chrono::nanoseconds timeout, std::optional<json> data = std::nullopt) {
    // Names the configured limit, not the time actually waited, which can be longer if a dialog
    // was open.
    return RpcError{ErrorCode::Timeout, "tool RPC timed out after " + queue::format_duration(timeout), std::move(data)};
}

}  // namespace

// ---- error builders ----

json extension_disconnected_data() { return json{{"reason", "extension_disconnected"}}; }

RpcError extension_unresponsive_error() {
    return RpcError{ErrorCode::Timeout, "extension is not responding", json{{"reason", "extension_unresponsive"}}};
}

RpcError cancelled_error(const std::shared_ptr<ToolInflightEntry>& inflight, std::string message) {
    std::optional<CancelReason> reason;
    if (inflight) {
        // The reason is copied out under the entry's lock. Without an entry it stays empty and the
        // plain Cancelled error with the given message results.
        std::lock_guard lock(inflight->mutex);
        reason = inflight->reason;
    }
    if (reason == CancelReason::UserInterrupt)
        return RpcError{ErrorCode::UserAborted, "tool dispatch interrupted by user", std::nullopt};
    if (reason == CancelReason::MovedTab)
        return RpcError{ErrorCode::UserAborted, "session ended because the user moved a controlled tab out of its Agent Window",
                        json{{"reason", "user_moved_tab"}}};
    return RpcError{ErrorCode::Cancelled, std::move(message), std::nullopt};
}

json input_effect_data(const std::optional<JobOutcome>& answer) {
    // Three conditions in turn: an answer exists, it is an error, and that error carries an object
    // as data. A missing answer or a success falls through to the unknown state.
    if (answer && !*answer && answer->error().data && answer->error().data->is_object()) {
        const auto& d = *answer->error().data;
        // Only these two states are passed on, together with the rest of the extension's data. Any
        // other value, say "partial", is reported as unknown.
        if (auto it = d.find("effect_state"); it != d.end() && it->is_string() && (*it == "unknown" || *it == "none")) return d;
    }
    return json{{"reason", "input_outcome_unknown"}, {"effect_state", "unknown"}};
}

// Returns whatever string the extension gave, without limiting it to known states; callers compare
// it with "none".
std::optional<std::string> transfer_effect(const std::optional<json>& data) {
    if (!data || !data->is_object()) return std::nullopt;
    auto it = data->find("effect_state");
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

RpcError not_dispatched_error() {
    return RpcError{ErrorCode::ProtocolError, "browser sink closed before request was queued", extension_disconnected_data()};
}

RpcError unknown_borrow_error(ErrorCode code) {
    return RpcError{code, "Tab borrow ended without a confirmed outcome; inspect tab state before continuing",
                    json{{"reason", "borrow_outcome_unknown"}, {"effect_state", "unknown"}}};
}

RpcError timed_out_transfer_error(const RpcError& answer) {
    // Each field falls back on its own when it is missing or not a string. An answer without data
    // gives effect "unknown", phase "cleanup" and cleanup state "complete".
    auto text = [&](const char* key, const char* fallback) -> std::string {
        if (answer.data && answer.data->is_object())
            if (auto it = answer.data->find(key); it != answer.data->end() && it->is_string()) return it->get<std::string>();
        return fallback;
    };
    return RpcError{ErrorCode::Timeout, "file transfer timed out after dispatch",
                    json{{"reason", "transfer_timeout"},
                         {"effect_state", text("effect_state", "unknown")},
                         {"phase", text("phase", "cleanup")},
                         {"cleanup_state", text("cleanup_state", "complete")}}};
}

RpcError transfer_outcome_error(ErrorCode code, std::string message, std::string phase, bool cleanup_failed) {
    json data{{"reason", "transfer_outcome_unknown"}, {"effect_state", "unknown"}, {"phase", std::move(phase)}};
    // The key appears only when cleanup is known to have failed; its absence says nothing about
    // cleanup.
    if (cleanup_failed) data["cleanup_state"] = "failed";
    return RpcError{code, std::move(message), std::move(data)};
}

// After a reconnect nobody can say whether the action took effect, so for methods with lasting
// effects the reconnect error is turned into one that states an unknown outcome.
JobOutcome reconnected_outcome_error(Method method, JobOutcome response) {
    if (response) return response;
    const auto& e = response.error();
    if (!e.data || !e.data->is_object()) return response;
    auto it = e.data->find("reason");
    // Errors with any other reason are real answers and pass through untouched.
    if (it == e.data->end() || !it->is_string() || *it != "extension_reconnected") return response;
    // Keeps the original code and message and replaces only the data, whereas transfers and
    // borrows also get a new message.
    if (input_method(method)) return std::unexpected(RpcError{e.code, e.message, input_effect_data(std::nullopt)});
    if (transfer_method(method))
        return std::unexpected(
            transfer_outcome_error(e.code, "extension reconnected; file transfer outcome is unknown", "transport", false));
    if (method == Method::ToolTabBorrow) return std::unexpected(unknown_borrow_error(e.code));
    return response;
}

// ---- forwarding ----

asio::awaitable<JobOutcome> forward_one(ToolJob& job, std::shared_ptr<BrowserRegistry> browsers,
                                        std::shared_ptr<SessionRegistry> sessions, std::chrono::nanoseconds unresponsive_after) {
    auto method = job.method;
    // `job` is held by reference across suspensions, so the caller must keep it alive until this
    // coroutine ends. The entry may be null.
    auto& inflight = job.inflight;
    auto cancelled_now = [&] {
        return (inflight && inflight->cancel->cancelled.load()) || (job.lifecycle_token && job.lifecycle_token->cancelled.load());
    };
    // Tested before the lookups, so a cancelled job reports its cancel and not a session that has
    // since gone.
    if (cancelled_now()) co_return std::unexpected(cancelled_error(inflight, "tool dispatch cancelled before forwarding"));
    auto session = sessions->get(job.session);
    if (!session)
        co_return std::unexpected(RpcError{ErrorCode::NotFound, fmt::format("session {} no longer exists", job.session), std::nullopt});
    auto client = browsers->get(session->browser_id);
    if (!client) co_return std::unexpected(RpcError{ErrorCode::NotFound, "owning browser is no longer connected", std::nullopt});
    // A client already marked unresponsive fails at once instead of using up the whole timeout.
    if (client->is_unresponsive()) co_return std::unexpected(extension_unresponsive_error());
    auto call_id = ws::next_rpc_id("tool");
    // Starts as a failure without details, which ends in `not_dispatched_error` unless the
    // dispatch fills in something else.
    DispatchOutcome dispatched = std::unexpected(std::nullopt);
    if (inflight) {
        // The entry may have been cancelled since the first test, so attaching can still refuse,
        // and then nothing is forwarded.
        if (inflight->attach(*client, call_id, method, job.params, dispatched) ==
            ToolInflightEntry::Attach::CancelledBeforeForwarding)
            co_return std::unexpected(cancelled_error(inflight, "tool dispatch cancelled before forwarding"));
    } else {
        // Without an entry the lifecycle token is the only source of a cancel, so it is read once
        // more right before dispatch.
        if (job.lifecycle_token && job.lifecycle_token->cancelled.load())
            co_return std::unexpected(cancelled_error(nullptr, "session lifecycle cancelled before forwarding"));
        dispatched = client->dispatch_checked(call_id, method, job.params);
    }
    // The error is itself optional: a specific one is returned as it is, an empty one becomes the
    // general not-dispatched error.
    if (!dispatched) co_return std::unexpected(dispatched.error() ? *dispatched.error() : not_dispatched_error());
    auto call = *dispatched;
    // The limit counts from dispatch, so time spent before it does not shorten the wait for the
    // answer.
    auto sent = std::chrono::steady_clock::now();
    // A token that nobody fires takes the place of a missing one, so the waits below need no null
    // test.
    auto lifecycle = job.lifecycle_token ? job.lifecycle_token : std::make_shared<AbortInner>();

    // First phase: the answer, the deadline (stretched while a page dialog is open) or the
    // lifecycle token. A cancel of the in-flight entry is forwarded by whoever cancelled it.
    bool deadline_passed = false;
    for (;;) {
        AbortToken dialog_changed = std::make_shared<AbortInner>();
        bool dialog_open = false;
        if (inflight) {
            // Flag and token are read under one lock so that they belong together; both are read
            // again each round.
            std::lock_guard lock(inflight->mutex);
            dialog_changed = inflight->dialog_changed;
            dialog_open = inflight->dialog_open;
        }
        // Computed from `sent` and not from now, so opening and closing dialogs cannot add up
        // extensions. With a 30 s timeout, a dialog that closes after 40 s leaves a deadline
        // already in the past.
        auto deadline = at(sent, job.timeout + (dialog_open ? std::chrono::nanoseconds(DIALOG_EXTENSION) : std::chrono::nanoseconds(0)));
        auto woken = any_fired({call->done, dialog_changed, lifecycle});
        bool woke = co_await fired_before(woken, deadline);
        // The answer counts first, then the lifecycle; a dialog change only moves the deadline.
        if (call->done->cancelled.load()) {
            auto reply = reply_of(*call);
            if (!reply) {
                client->pending->remove(call_id, call);
                co_return std::unexpected(transport_closed(method, client->pending->end()));
            }
            co_return reconnected_outcome_error(method, std::move(*reply));
        }
        // Woken by a dialog change alone: go round again with the new token and deadline.
        if (woke && !lifecycle->cancelled.load()) continue;
        // If the wait ran out, the deadline path is taken even when the lifecycle token fires at
        // the same moment.
        deadline_passed = !woke;
        break;
    }

    if (!deadline_passed) {
        // The lifecycle token fired: ask the extension to cancel and give it the cleanup grace.
        if (!send_cancel(*client, call_id, "cancel-"))
            common::log::warn(QUEUE_TARGET, "failed to forward session lifecycle cancel", {{"ws_rpc_id", call_id}});
        // Index 0 is the call completing, index 1 the grace period running out. The wait happens
        // even if the cancel could not be sent, since an answer may already be on its way.
        auto grace = co_await (abort_cancelled(call->done) || sleep_until(at(std::chrono::steady_clock::now(), job.cleanup_grace)));
        std::optional<CallReply> reply = grace.index() == 0 ? reply_of(*call) : std::nullopt;
        // Completed without a reply, so the connection ended during cleanup; that is reported as a
        // transport error, not as a cleanup timeout.
        if (grace.index() == 0 && !reply) {
            client->pending->remove(call_id, call);
            co_return std::unexpected(transport_closed(method, client->pending->end()));
        }
        if (!reply) {
            client->pending->remove(call_id, call);
            if (method == Method::ToolTabBorrow) co_return std::unexpected(unknown_borrow_error(ErrorCode::Timeout));
            if (transfer_method(method))
                co_return std::unexpected(transfer_outcome_error(
                    ErrorCode::Timeout, "cancelled file transfer did not confirm its outcome before cleanup timed out", "cleanup", false));
            co_return std::unexpected(RpcError{
                ErrorCode::Timeout,
                fmt::format("cancelled tool did not finish cleanup within {}", queue::format_duration(job.cleanup_grace)),
                input_method(method) ? input_effect_data(std::nullopt) : json{{"reason", "cancel_cleanup_timeout"}}});
        }
        auto answer = reconnected_outcome_error(method, std::move(*reply));
        if (transfer_method(method)) {
            // A transfer is judged by what the extension says happened.
            auto effect = answer ? std::optional<std::string>{} : transfer_effect(answer.error().data);
            // A success has no effect value and is returned as a success despite the cancel. A
            // cancel-like error with effect "none" becomes a plain cancel; with any other effect
            // the outcome is reported as unknown.
            if (answer || cancel_like(answer.error())) {
                if (effect == "none") co_return std::unexpected(cancelled_error(inflight, "tool dispatch cancelled after extension cleanup"));
                if (answer) co_return answer;
                co_return std::unexpected(transfer_outcome_error(answer.error().code, answer.error().message, "cleanup", false));
            }
            co_return answer;
        }
        // Unlike a transfer, a success here still becomes a cancel error, because the session's
        // lifecycle ended before the answer came.
        if (answer || cancel_like(answer.error())) {
            auto e = cancelled_error(inflight, "tool dispatch cancelled after extension cleanup");
            // Replaces any data `cancelled_error` set. A successful answer carries no effect
            // state, so it is reported as unknown.
            if (input_method(method)) e.data = input_effect_data(std::optional<JobOutcome>(answer));
            co_return std::unexpected(std::move(e));
        }
        co_return answer;
    }

    // These methods get no cancel frame: the wait ends, the pending call is dropped and the caller
    // is told of the timeout.
    if (!deadline_cancel_method(method)) {
        client->pending->remove(call_id, call);
        // A link that has been silent too long is reported as unresponsive, which tells the caller
        // more than a slow tool would.
        if (client->note_unresponsive_if_silent(unresponsive_after) && !input_method(method))
            co_return std::unexpected(extension_unresponsive_error());
        if (method == Method::ToolTabBorrow) co_return std::unexpected(unknown_borrow_error(ErrorCode::Timeout));
        if (transfer_method(method))
            co_return std::unexpected(transfer_outcome_error(ErrorCode::Timeout, "file transfer timed out after dispatch; outcome is unknown",
                                                             "transport", false));
        co_return std::unexpected(timed_out(method, job.timeout, input_method(method) ? std::optional<json>(input_effect_data(std::nullopt))
                                                                                      : std::nullopt));
    }

    // Deadline-cancel phase.
    bool confirmed = false;
    std::optional<CallReply> reply;
    // If the cancel cannot be sent there is no point in the grace wait, and the call goes straight
    // to the unconfirmed case.
    if (send_cancel(*client, call_id, "deadline-cancel-")) {
        auto grace = co_await (abort_cancelled(call->done) || sleep_until(at(std::chrono::steady_clock::now(), job.cleanup_grace)));
        if (grace.index() == 0) reply = reply_of(*call);
        // A connection that ends during the grace period leaves no reply either, so it too counts
        // as unconfirmed and is reported as a timeout.
        confirmed = reply.has_value();
    }
    if (!confirmed) {
        client->pending->remove(call_id, call);
        // The result is ignored here: the call is for the client's own state, while the caller
        // gets the error worded for its method.
        client->note_unresponsive_if_silent(unresponsive_after);
        co_return std::unexpected(no_confirmation(method));
    }
    auto answer = reconnected_outcome_error(method, std::move(*reply));
    if (input_method(method)) {
        // Input answered after the deadline is a timeout even if it succeeded, but the error
        // carries the effect state when the extension gave one.
        if (answer || cancel_like(answer.error()))
            co_return std::unexpected(timed_out(method, job.timeout, input_effect_data(std::optional<JobOutcome>(answer))));
        co_return answer;
    }
    if (answer) {
        // For these methods a late success is returned as the real outcome, since a timeout would
        // hide a borrow or transfer that did take place. Others, such as navigation, report the
        // timeout.
        if (is_one_of(method, {Method::ToolSessionStop, Method::ToolTabBorrow, Method::ToolRequestHelp, Method::ToolUpload,
                               Method::ToolDownload}))
            co_return answer;
        co_return std::unexpected(timed_out(method, job.timeout));
    }
    if (cancel_like(answer.error())) {
        if (transfer_method(method)) co_return std::unexpected(timed_out_transfer_error(answer.error()));
        // Both wait for a person to respond, so the error names the expired interaction instead of
        // a tool timeout.
        if (method == Method::ToolTabBorrow || method == Method::ToolRequestHelp)
            co_return std::unexpected(RpcError{ErrorCode::Timeout, "The human interaction deadline expired; the extension cancelled the request",
                                               json{{"reason", "confirmation_timeout"}}});
        co_return std::unexpected(timed_out(method, job.timeout));
    }
    // An error that is not cancel-like came from the tool itself and is passed on unchanged.
    co_return answer;
}

// Decides whether `forward_one` sends a cancel at the deadline and waits up to the cleanup grace
// for the reply. Each method listed has a case in `no_confirmation`, so the two must be changed
// together.
bool deadline_cancel_method(Method m) {
    return is_one_of(m, {Method::ToolTabBorrow, Method::ToolNavigate, Method::ToolNavigateBack, Method::ToolNavigateForward,
                         Method::ToolReload, Method::ToolClick, Method::ToolDrag, Method::ToolWheel, Method::ToolPress,
                         Method::ToolUpload, Method::ToolDownload, Method::ToolScreenshotFullPage, Method::ToolEvaluate,
                         Method::ToolRequestHelp});
}

}  // namespace tolva::daemon
