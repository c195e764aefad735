/*
 * Carries start requests from preparation to claim or clean-up. A prepared entry waits in a shared
 * map, the first start spawns one detached run, and callers that join it wait on the `done` token
 * for the same outcome. Cancelling, a failed start and the expiry sweep all end in one close step,
 * serialised per request by a coroutine lock. That lock may be held across awaits; the std mutexes
 * are released before any await.
 */
#include "tolva/daemon/sessions/start_requests.hpp"

#include "common/text/decimal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/json/codec.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/sessions/stop.hpp"

namespace tolva::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;

namespace {

RpcError rpc(ErrorCode code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The error comes back as a value, so a cancelled sleep just ends instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks only the length, the dash positions and the hex digits; the version and variant digits
// may hold anything.
bool hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex(s[i])) return false;
    }
    return true;
}

// The length picks the spelling: 32 bare hex digits, 36 with hyphens, 38 with braces around those
// 36, or 45 with a nine-character "urn:uuid:" prefix in either case. Any other length is turned
// down by the last line.
bool uuid_text(std::string_view s) {
    if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
    if (s.size() == 45) {
        auto prefix = s.substr(0, 9);
        std::string lower(prefix);
        for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lower == "urn:uuid:" && hyphenated_uuid(s.substr(9));
    }
    return hyphenated_uuid(s);
}

// The state name of a request, under its state lock.
std::string state_name(const StartRequest& r, const StartRequestState& s) {
    // The order of the tests matters, as several flags can be set together. After a cancel whose
    // stop failed, both `cancel_requested` and `cleanup_error` are set, and the answer is
    // "cleanup_failed", not "cancelling".
    if (s.closed) return "closed";
    if (s.cleanup_error) return "cleanup_failed";
    if (s.cancel_requested) return "cancelling";
    if (!r.started.load()) return "prepared";
    if (std::holds_alternative<StartRequestState::None>(s.outcome)) return "starting";
    return s.claimed ? "active" : "ready";
}

}  // namespace

namespace {
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }
}  // namespace

// Takes a free lock at once. Otherwise it queues a turn and sleeps until release() grants that
// turn and fires its wake. On a normal return the caller holds the lock and must release it.
asio::awaitable<void> AsyncLock::acquire() {
    // A caller that is already cancelled must not take even a free lock.
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw boost::system::system_error(asio::error::operation_aborted);
    auto turn = std::make_shared<Turn>();
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return;
        }
        waiters_.push_back(turn);
    }
    // However the wait ends short of holding the lock (cancelled, or its coroutine destroyed
    // with the runtime), its turn goes with it.
    struct Leave {
        AsyncLock* lock;
        std::shared_ptr<Turn> turn;
        bool holding = false;
        ~Leave() {
            if (!holding) lock->leave(turn);
        }
    } leave{this, turn};
    for (;;) {
        co_await abort_cancelled(turn->wake);
        // The wake and a cancellation can cross: a cancelled wait gives up the lock even when
        // it was handed over first.
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw boost::system::system_error(asio::error::operation_aborted);
        std::lock_guard lock(mutex_);
        if (turn->granted) {
            // From here the destructor of `leave` must not give the lock away.
            leave.holding = true;
            co_return;
        }
    }
}

// A turn not yet granted is simply taken out of the queue. A granted one has already left the
// queue and owns the lock, so it is passed on; otherwise the lock would stay taken for good. The
// inner block ends first because release() locks the same mutex.
void AsyncLock::leave(const std::shared_ptr<Turn>& turn) {
    {
        std::lock_guard lock(mutex_);
        if (!turn->granted) {
            std::erase(waiters_, turn);
            return;
        }
    }
    release();
}

void AsyncLock::release() {
    std::shared_ptr<Turn> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Still locked: it is the next waiter's now, and no newcomer can take it in between.
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    // Fired outside the mutex, which the woken waiter needs to read its grant. `next` keeps the
    // turn alive even if its waiter has gone.
    next->wake->fire();
}

std::size_t AsyncLock::queued() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// A request born cancelled is closed with `done` already fired, so nobody blocks on it. It stands
// as a marker: a start that arrives after its own cancel finds it and is refused.
StartRequest::StartRequest(std::string id, std::uint64_t deadline, bool cancelled)
    : request_id(std::move(id)), deadline_ms(deadline), params(nullptr) {
    state.cancel_requested = cancelled;
    state.closed = cancelled;
    if (cancelled) mark_done();
}

namespace sessions {

// Splits at the first colon, so the colons of a "urn:uuid:" spelling stay in the UUID part.
// "1700000000000:" followed by a valid UUID gives 1700000000000; the UUID is checked but not
// returned.
std::optional<std::uint64_t> token_expiry(std::string_view request_id) {
    auto colon = request_id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!uuid_text(request_id.substr(colon + 1))) return std::nullopt;
    return common::text::plus_decimal_u64(request_id.substr(0, colon));
}

// Uses the wall clock, because deadlines are Unix times chosen by the caller. A clock set before
// 1970 gives 0 rather than wrapping to a huge unsigned value.
std::uint64_t now_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) : 0;
}

// Matching the id alone would also accept a later registration under the same id, so the browser,
// creation time and window must agree too.
bool same_session(DaemonState& state, const Session& recorded) {
    auto live = state.sessions->get(recorded.session_id);
    return live && live->browser_id == recorded.browser_id && live->created_at_ms == recorded.created_at_ms &&
           live->agent_window_id == recorded.agent_window_id;
}

// This is more than a read: when the start has finished but its session is no longer the
// registered one, the session is dropped and the request closed. Some callers ignore the result
// and call it for that effect alone.
json snapshot(StartRequest& request, DaemonState& state) {
    std::lock_guard lock(request.state_mutex);
    auto& s = request.state;
    if (!std::holds_alternative<StartRequestState::None>(s.outcome) && s.session && !same_session(state, *s.session)) {
        s.session.reset();
        s.closed = true;
    }
    return json{{"request_id", request.request_id},
                {"state", state_name(request, s)},
                {"session", s.session ? common::json::to_value(status_entry(*s.session)) : json(nullptr)},
                {"cleanup_error", s.cleanup_error ? json(*s.cleanup_error) : json(nullptr)}};
}

asio::awaitable<void> run_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request, json params) {
    bool cancelled;
    {
        std::lock_guard lock(request->state_mutex);
        cancelled = request->state.cancel_requested;
    }
    // This answer stands if the request was cancelled before the run got going.
    queue::SessionStartOutcome started = std::unexpected(rpc(ErrorCode::Cancelled, "start request cancelled"));
    // cancel_start_request builds the same key from the prefix and the request id to abort this
    // start, so the two must stay identical.
    if (!cancelled)
        started = co_await queue::run_session_start(std::string(START_REQUEST_KEY_PREFIX) + request->request_id, params, state, true);
    // Only the session this start reserved or resumed in its own browser: an id the extension
    // names in an error would let it have another browser's session stopped or forgotten.
    std::optional<Session> session;
    if (started.session)
        if (auto live = state->sessions->get(*started.session); live && live->browser_id == started.browser) session = live;
    auto outcome = std::move(started.reply);
    {
        std::lock_guard lock(request->state_mutex);
        // Session and outcome are stored under one lock, so no reader sees a finished start
        // without its session.
        request->state.session = std::move(session);
        if (outcome) {
            request->state.outcome = std::move(*outcome);
        } else {
            // A failed start counts as cancelled, which sends any session it left behind through
            // the close step below.
            request->state.cancel_requested = true;
            request->state.outcome = std::move(outcome.error());
        }
    }
    // Fired before the clean-up, so waiting callers get the outcome without sitting through a
    // stop.
    request->mark_done();
    {
        std::lock_guard lock(request->state_mutex);
        // Read again because a cancel may have come in while the start was running, possibly from
        // a canceller that has since stopped waiting.
        cancelled = request->state.cancel_requested;
    }
    if (cancelled) co_await close_start_request(state, request);
}

asio::awaitable<void> cancel_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request) {
    {
        std::lock_guard lock(request->state_mutex);
        request->state.cancel_requested = true;
        // No run will ever fire `done` for a request that has not started, so it is closed here.
        // The start handler sets `started` under the same state lock, so a start cannot slip in
        // between.
        if (!request->started.load()) {
            request->state.closed = true;
            request->mark_done();
        }
    }
    // The flag is set before this abort, so a run that misses the abort still finds the flag in
    // its last check.
    state->aborts->cancel(std::string(START_REQUEST_KEY_PREFIX) + request->request_id);
    // Waits for the start to settle, but for five seconds at most. If time runs out, the close
    // below may find no session yet; the run then closes the request again when it ends.
    co_await (abort_cancelled(request->done) || sleep_for(CANCEL_START_WAIT));
    co_await close_start_request(state, request);
}

asio::awaitable<void> close_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request) {
    // A canceller and the finishing run can both get here. The second waits, then finds the
    // session already cleared and has nothing to stop, or tries again if the first stop failed.
    co_await request->cleanup_lock.acquire();
    // Releasing in a destructor frees the lock also when the stop throws or the coroutine is
    // destroyed while suspended.
    struct Release {
        AsyncLock& lock;
        ~Release() { lock.release(); }
    } release{request->cleanup_lock};
    bool resume;
    {
        std::lock_guard lock(request->params_mutex);
        resume = request->params.is_object() && request->params.contains("resume_session_id");
    }
    std::optional<Session> session;
    bool claimed;
    {
        std::lock_guard lock(request->state_mutex);
        // Copied out so that the state mutex is not held across the awaited stop.
        session = request->state.session;
        claimed = request->state.claimed;
    }
    std::optional<std::string> error;
    // A session that has ended or been replaced is left alone, and the request simply closes.
    if (session && same_session(*state, *session)) {
        if (resume && !claimed) {
            // The extension keeps the session it was resuming; only this daemon lets it go.
            forget_session(*state, session->session_id, std::nullopt);
            state->transfers->release_session(session->session_id);
        } else {
            // A session newly made by this request, or a resumed one that was claimed, is really
            // stopped, and its resources go only if that worked.
            auto stopped = co_await stop_session(STOP_REAPER_LIMIT, state, session->session_id, std::nullopt);
            if (stopped) {
                state->transfers->release_session(session->session_id);
                state->dialog_operations->remove_session(session->session_id);
            } else {
                error = stopped.error().display();
            }
        }
    }
    std::lock_guard lock(request->state_mutex);
    if (!error) {
        request->state.closed = true;
        request->state.session.reset();
        request->state.cleanup_error.reset();
    } else {
        // The session stays recorded next to the error, so a later close can try the stop again.
        request->state.cleanup_error = std::move(error);
    }
}

namespace {
asio::awaitable<void> sweep_cleanup(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request) {
    co_await cancel_start_request(state, request);
    // Cleared last, so that a later sweep can start another clean-up if this one ended with an
    // error.
    request->cleanup_running.store(false);
}
}  // namespace

void sweep_start_requests(const asio::any_io_executor& executor, const std::shared_ptr<DaemonState>& state) {
    auto now = now_ms();
    // The shared pointers are copied under the map lock and worked on without it, so the map is
    // not blocked during the sweep and no request disappears while in use.
    std::vector<std::shared_ptr<StartRequest>> all;
    {
        std::lock_guard lock(state->start_requests_mutex);
        for (auto& [id, r] : state->start_requests) all.push_back(r);
    }
    for (auto& r : all) {
        // Called for its effect: a request whose session has gone is marked closed before the
        // flags are read.
        snapshot(*r, *state);
        bool closed, cancel, claimed;
        {
            std::lock_guard lock(r->state_mutex);
            closed = r->state.closed;
            cancel = r->state.cancel_requested;
            claimed = r->state.claimed;
        }
        if (closed) {
            // A closed request stays in the map until its deadline, so its id cannot be prepared
            // afresh and started. After that the admission check refuses the id by itself, and the
            // entry can go.
            if (r->deadline_ms <= now) {
                std::lock_guard lock(state->start_requests_mutex);
                if (auto it = state->start_requests.find(r->request_id); it != state->start_requests.end() && it->second == r)
                    state->start_requests.erase(it);
            }
            continue;
        }
        // An unclaimed request with deadline 1000 is left alone at 999 and cancelled at 1000. A
        // claimed one does not expire, but an explicit cancel still gets it cleaned up.
        if (!(cancel || (!claimed && r->deadline_ms <= now))) continue;
        // The exchange lets one sweep clean-up per request run at a time, even when it outlasts
        // several ticks.
        if (r->cleanup_running.exchange(true)) continue;
        // Runs as its own task, so a slow stop does not hold up the other requests or the reaper's
        // tick.
        asio::co_spawn(executor, sweep_cleanup(state, r), asio::detached);
    }
}

}  // namespace sessions

namespace ipc {

asio::awaitable<ResponseBody> handle_session_request(json params, std::shared_ptr<DaemonState> state) {
    if (!params.is_object() || !params.contains("request_id") || !params["request_id"].is_string())
        co_return std::unexpected(rpc(ErrorCode::InvalidParams, "request_id is required"));
    auto id = params["request_id"].get<std::string>();
    auto deadline = sessions::token_expiry(id);
    if (!deadline) co_return std::unexpected(rpc(ErrorCode::InvalidParams, "invalid request_id"));
    std::string action = "status";
    // A missing or non-text action counts as "status".
    if (auto it = params.find("action"); it != params.end() && it->is_string()) action = it->get<std::string>();
    if (action != "status" && action != "prepare" && action != "cancel" && action != "claim")
        co_return std::unexpected(rpc(ErrorCode::InvalidParams, "action must be status, prepare, cancel, or claim"));
    auto now = sessions::now_ms();
    std::shared_ptr<StartRequest> request;
    {
        std::lock_guard lock(state->start_requests_mutex);
        if (auto it = state->start_requests.find(id); it != state->start_requests.end()) {
            request = it->second;
        } else if ((action == "prepare" || action == "cancel") && *deadline > now) {
            // Only prepare and cancel add entries, within limits on time and number. At `now`
            // 1000000 a deadline of 1600000 is accepted and 1600001 is refused.
            if (*deadline > now + ADMISSION_WINDOW_MS || state->start_requests.size() >= MAX_START_REQUESTS)
                co_return std::unexpected(rpc(ErrorCode::InvalidParams, "cannot reserve cancellation tombstone"));
            request = std::make_shared<StartRequest>(id, *deadline, action == "cancel");
            state->start_requests.emplace(id, request);
        }
    }
    if (!request) {
        if (action == "claim") co_return std::unexpected(rpc(ErrorCode::NotFound, "start request not found"));
        // Reached by a status query for an id not in the map, and by a prepare or cancel whose
        // deadline has passed. The id reads "unknown" while its deadline lies ahead and "closed"
        // afterwards.
        co_return json{{"request_id", id}, {"state", now < *deadline ? "unknown" : "closed"}, {"session", nullptr}};
    }
    if (action == "cancel") {
        co_await sessions::cancel_start_request(state, request);
    } else if (action == "claim") {
        std::lock_guard lock(request->state_mutex);
        auto& s = request->state;
        // A claim needs a successful start whose session is still the registered one. The deadline
        // binds only the first claim, so repeating it later still succeeds. Check and flag share
        // one lock, so a cancel cannot fall between them.
        bool refused = s.cancel_requested || s.closed || (now >= request->deadline_ms && !s.claimed) ||
                       !std::holds_alternative<json>(s.outcome) || !s.session || !sessions::same_session(*state, *s.session);
        if (refused) co_return std::unexpected(rpc(ErrorCode::Cancelled, "start request cannot be claimed"));
        s.claimed = true;
    }
    co_return sessions::snapshot(*request, *state);
}

asio::awaitable<ResponseBody> handle_session_start_tracked(std::string request_id, json params, std::shared_ptr<DaemonState> state) {
    if (!params.is_object() || !params.contains("request_id") || !params["request_id"].is_string())
        co_return std::unexpected(rpc(ErrorCode::InvalidParams, "request_id is required"));
    auto id = params["request_id"].get<std::string>();
    auto deadline = sessions::token_expiry(id);
    if (!deadline) co_return std::unexpected(rpc(ErrorCode::InvalidParams, "request_id must be <expiry-unix-ms>:<UUID>"));
    auto now = sessions::now_ms();
    // A deadline equal to `now` is already too late, while one exactly 600000 ms ahead still
    // passes.
    if (now >= *deadline || *deadline > now + ADMISSION_WINDOW_MS)
        co_return std::unexpected(rpc(ErrorCode::InvalidParams,
                                      "request expired or admission deadline exceeds ten minutes; use a new request_id"));
    // Taken out so that only the start's own parameters are stored, compared and passed to the
    // run.
    params.erase("request_id");
    std::shared_ptr<StartRequest> request;
    bool spawn = false;
    {
        std::lock_guard lock(state->start_requests_mutex);
        auto it = state->start_requests.find(id);
        if (it == state->start_requests.end())
            co_return std::unexpected(rpc(ErrorCode::InvalidParams,
                                          "request is not prepared or the daemon restarted; prepare a new request before starting"));
        request = it->second;
        // The locks nest in the order map, state, params; code that needs more than one must keep
        // this order to avoid a deadlock.
        std::lock_guard state_lock(request->state_mutex);
        // A cancelled request is not started; the call goes on to the wait below and reports the
        // cancellation from there.
        if (!request->state.cancel_requested) {
            std::lock_guard params_lock(request->params_mutex);
            // The exchange makes the first caller the one that spawns the run. Later callers join
            // it if their parameters are equal and are refused if they differ.
            if (!request->started.exchange(true)) {
                request->params = params;
                spawn = true;
            } else if (request->params != params) {
                co_return std::unexpected(rpc(ErrorCode::InvalidParams, "request_id already used with different start parameters"));
            }
        }
    }
    // The run is a separate task because several callers may wait on it, and it must not end with
    // the one that spawned it.
    if (spawn)
        asio::co_spawn(co_await asio::this_coro::executor, sessions::run_start_request(state, request, params), asio::detached);
    // Registered under this call's own RPC id, not the id of the start request, so each waiting
    // call can be aborted by itself.
    auto guard = state->aborts->register_key(request_id);
    if (!guard) co_return std::unexpected(rpc(ErrorCode::InvalidParams, "duplicate start RPC id"));
    auto woke = co_await (abort_cancelled(request->done) || abort_cancelled(guard->token()));
    // Index 1 means this call's own abort came first. It cancels the shared request, so callers
    // that joined it get an error too.
    if (woke.index() == 1) co_await sessions::cancel_start_request(state, request);
    // Closes the request if its session has already gone, so the checks below do not report a dead
    // session as started.
    sessions::snapshot(*request, *state);
    std::lock_guard lock(request->state_mutex);
    const auto& s = request->state;
    // Tested before the cancel flag: a failed start sets that flag as well, and the general
    // message would hide the real error.
    if (auto* e = std::get_if<RpcError>(&s.outcome)) co_return std::unexpected(*e);
    if (s.cancel_requested || s.closed)
        co_return std::unexpected(rpc(ErrorCode::Cancelled, "start request cancelled; inspect session request for cleanup status"));
    if (auto* r = std::get_if<json>(&s.outcome)) co_return *r;
    co_return std::unexpected(rpc(ErrorCode::Cancelled, "start request cancelled"));
}

}  // namespace ipc

}  // namespace tolva::daemon
