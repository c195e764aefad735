/*
 * Keeps the daemon's in-memory record of connected browsers, their outstanding calls, sessions and
 * cancellable tool calls. A call enters through ToolInflightEntry::attach or
 * BrowserClient::dispatch, is registered in Pending, and its frame is queued in a BrowserSink for
 * a reader to take; a reply comes back through Pending::resolve, which wakes the waiter. Locks
 * nest in a fixed order: in-flight entry, then Pending, then sink; registry, then a browser's
 * liveness; and the session map before the activity, ended or prepared mutex. DaemonState::create
 * wires the registries together, and purge_sessions_of_browser clears what they hold for the
 * sessions of one browser.
 */
#include "tolva/daemon/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "common/json/writer.hpp"
#include "common/log/log.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/queue.hpp"

namespace tolva::daemon {

namespace {
constexpr std::string_view STATE_TARGET = "tolva::daemon::state";
constexpr std::string_view BROWSERS_TARGET = "tolva::daemon::browsers";

// A clock set before the epoch gives 0 instead of a negative time.
std::int64_t wall_ms_signed() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(t).count() : 0;
}
}

// ---- browsers ----

std::chrono::nanoseconds BrowserClient::idle_for() {
    // last_heard may be rewritten by touch at any moment, so it is read under liveness_mutex. The
    // result is never negative.
    std::lock_guard lock(liveness_mutex);
    auto now = std::chrono::steady_clock::now();
    return now > last_heard ? now - last_heard : std::chrono::nanoseconds::zero();
}

// Returns false once the sink is closed, and the frame is then dropped. The wake token is moved
// out, so it fires once per wait however many frames follow before the next take.
bool BrowserSink::send(std::string frame_text) {
    AbortToken wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        frames_.push_back(std::move(frame_text));
        wake = std::move(wake_);
        wake_.reset();
    }
    // Fired after this sink's mutex is released, so a woken reader can call take at once. When the
    // call comes from Pending::dispatch, that object's mutex is still held here.
    if (wake) wake->fire();
    return true;
}

// Hands over all queued frames in order. After a close, the frames queued before it still come
// out, together with closed set to true. wake is assigned only when there is nothing to return and
// the sink is open; otherwise the caller's token is left as it was.
std::deque<std::string> BrowserSink::take(AbortToken& wake, bool& closed) {
    std::lock_guard lock(mutex_);
    closed = closed_;
    std::deque<std::string> out;
    out.swap(frames_);
    // The emptiness check and the arming share one lock, so a frame cannot arrive between them
    // unnoticed. There is room for a single token, hence for a single waiting reader.
    if (out.empty() && !closed_) {
        wake_ = std::make_shared<AbortInner>();
        wake = wake_;
    }
    return out;
}

void BrowserSink::close() {
    AbortToken wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake = std::move(wake_);
        wake_.reset();
    }
    if (wake) wake->fire();
}

// Registers a call under its id and queues its frame as one step. The error holds the RpcError
// after terminate, and nullopt when the link is closed or the sink refused the frame.
DispatchOutcome Pending::dispatch(const std::string& id, std::string frame, BrowserSink& sink) {
    std::shared_ptr<PendingCall> replaced;
    auto call = std::make_shared<PendingCall>();
    {
        // Held until the frame is queued: a reply that arrives at once blocks in resolve until the
        // registration is settled, and close or terminate cannot slip in between registering and
        // sending.
        std::lock_guard lock(mutex_);
        if (terminated_) return std::unexpected(terminated_);
        if (closed_) return std::unexpected(std::nullopt);
        auto& slot = calls_[id];
        // The call goes into the map before the frame is sent, because a reply to an unregistered
        // id would be turned away by resolve. An earlier call under the same id is kept aside in
        // case the send fails.
        replaced = std::exchange(slot, call);
        if (test_hooks::between_register_and_queue) test_hooks::between_register_and_queue();
        if (!sink.send(std::move(frame))) {
            // Nothing went out: the earlier waiter keeps its place.
            if (replaced)
                slot = std::move(replaced);
            else
                calls_.erase(id);
            return std::unexpected(std::nullopt);
        }
    }
    // A waiter whose id was taken over would otherwise wait for an answer meant for the new one.
    if (replaced) replaced->done->fire();
    return call;
}

// Taking the call out of the map first means a second reply to the same id finds nothing and
// returns false, as does a reply that comes after remove, close or terminate.
bool Pending::resolve(const std::string& id, CallReply reply) {
    std::shared_ptr<PendingCall> call;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id);
        if (it == calls_.end()) return false;
        call = std::move(it->second);
        calls_.erase(it);
    }
    {
        std::lock_guard lock(call->mutex);
        // The reply is stored before done fires, so a woken waiter finds it. A waiter woken with
        // no reply was replaced or its link was closed.
        call->reply = std::move(reply);
    }
    call->done->fire();
    return true;
}

void Pending::remove(const std::string& id, const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(mutex_);
    // The pointer is compared as well as the id: a waiter whose id was taken over by a newer
    // dispatch must not remove that newer call.
    if (auto it = calls_.find(id); it != calls_.end() && it->second == call) calls_.erase(it);
}

// Wakes all waiters without a reply and keeps the cause in end_. Whichever of close and terminate
// comes first wins; the later one does nothing, so the recorded ending does not change.
void Pending::close(LinkEnd why) {
    std::map<std::string, std::shared_ptr<PendingCall>> calls;
    {
        std::lock_guard lock(mutex_);
        if (terminated_ || closed_) return;
        closed_ = true;
        end_ = why;
        calls.swap(calls_);
    }
    for (auto& [id, call] : calls) call->done->fire();
}

// Ends the link as close does, but gives each waiter the error as its reply and makes later
// dispatches fail with that same error.
void Pending::terminate(const protocol::RpcError& error) {
    std::map<std::string, std::shared_ptr<PendingCall>> calls;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || terminated_) return;
        terminated_ = error;
        // Swapping the map out leaves no entry for resolve to find, so a late reply cannot
        // overwrite the error, and the waiters can be woken without holding mutex_.
        calls.swap(calls_);
    }
    for (auto& [id, call] : calls) {
        {
            std::lock_guard lock(call->mutex);
            call->reply = std::unexpected(error);
        }
        call->done->fire();
    }
}

std::optional<protocol::RpcError> Pending::terminated() {
    std::lock_guard lock(mutex_);
    return terminated_;
}

bool Pending::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

LinkEnd Pending::end() {
    std::lock_guard lock(mutex_);
    return end_;
}

std::shared_ptr<PendingCall> BrowserClient::dispatch(const std::string& rpc_id, protocol::Method method,
                                                     const nlohmann::json& params) {
    // Drops the distinction between a terminated link and a closed one; callers that need the
    // error use dispatch_checked.
    auto r = dispatch_checked(rpc_id, method, params);
    return r ? *r : nullptr;
}

DispatchOutcome BrowserClient::dispatch_checked(const std::string& rpc_id, protocol::Method method, const nlohmann::json& params) {
    // The same bytes as the frame built as a value and dumped, without a deep copy of params.
    std::string frame = R"({"id":)";
    // The literals around the values carry no quotes, so append_escaped has to write them. The
    // keys stay in alphabetical order, the order in which nlohmann's default object type dumps
    // them.
    common::json::append_escaped(frame, rpc_id);
    frame += R"(,"method":)";
    common::json::append_escaped(frame, protocol::wire_name(method));
    frame += R"(,"params":)";
    frame += params.dump();
    frame += '}';
    return pending->dispatch(rpc_id, std::move(frame), *sink);
}

// The one place here that clears unresponsive; silence alone can only set it.
void BrowserClient::touch() {
    std::lock_guard lock(liveness_mutex);
    last_heard = std::chrono::steady_clock::now();
    unresponsive = false;
}

// Returns the flag as it stands, so a browser marked earlier still reports true even if this
// call's threshold is not reached. Nothing is marked before arm has been called.
bool BrowserClient::note_unresponsive_if_silent(std::chrono::nanoseconds silence) {
    std::lock_guard lock(liveness_mutex);
    auto now = std::chrono::steady_clock::now();
    // Whole seconds of silence, as the threshold is stated.
    if (liveness_armed && now > last_heard) {
        std::chrono::nanoseconds quiet = now - last_heard;
        // Rounding down matters for thresholds with a fraction: with 1.5 s, a quiet time of 1.7 s
        // counts as 1 s and passes, and 2 s is the first to mark. Thresholds below one second are
        // compared exactly, as rounding would turn 700 ms into 0.
        if (silence >= std::chrono::seconds(1)) quiet = std::chrono::floor<std::chrono::seconds>(quiet);
        if (quiet >= silence) unresponsive = true;
    }
    return unresponsive;
}

bool BrowserClient::is_unresponsive() {
    std::lock_guard lock(liveness_mutex);
    return unresponsive;
}

void BrowserClient::arm() {
    std::lock_guard lock(liveness_mutex);
    liveness_armed = true;
}

std::size_t BrowserRegistry::len() {
    std::lock_guard lock(mutex_);
    return browsers_.size();
}

std::vector<std::shared_ptr<BrowserClient>> BrowserRegistry::snapshot() {
    std::lock_guard lock(mutex_);
    // Returns copies of the shared pointers, so callers can walk the list without the lock, and a
    // client stays alive for them even after it is removed.
    return browsers_;
}

std::shared_ptr<BrowserClient> BrowserRegistry::get(const BrowserId& id) {
    std::lock_guard lock(mutex_);
    for (auto& b : browsers_)
        if (b->id == id) return b;
    return nullptr;
}

// Numbers each registration, so that cleanup belonging to an old connection can be told from its
// successor under the same id. The caller keeps the returned generation for the removal calls.
std::uint64_t BrowserRegistry::insert(std::shared_ptr<BrowserClient> client) {
    std::unique_lock lock(mutex_);
    client->generation = next_generation_++;
    // A reconnect replaces the old registration; the calls still waiting on it end now.
    std::vector<std::shared_ptr<BrowserClient>> replaced;
    for (auto& b : browsers_)
        if (b->id == client->id) replaced.push_back(b);
    std::erase_if(browsers_, [&](const auto& b) { return b->id == client->id; });
    browsers_.push_back(client);
    auto generation = client->generation;
    for (auto& b : replaced)
        common::log::info(BROWSERS_TARGET, "browser reconnect: replacing previous registration",
                          {{"id", client->id}, {"old_generation", b->generation}, {"new_generation", generation}});
    // Terminating wakes waiters, so it happens outside the registry lock. By then the new client
    // is listed, and a waiter that looks the browser up again gets the new connection.
    lock.unlock();
    for (auto& b : replaced)
        b->pending->terminate(protocol::RpcError{protocol::ErrorCode::ProtocolError,
                                                 "extension reconnected; the previous session is no longer valid",
                                                 nlohmann::json{{"reason", "extension_reconnected"}}});
    return generation;
}

std::vector<StaleBrowser> BrowserRegistry::stale_browsers(std::chrono::nanoseconds window) {
    std::lock_guard lock(mutex_);
    std::vector<StaleBrowser> out;
    for (auto& b : browsers_) {
        bool armed;
        {
            // Scoped to end before idle_for, which locks the same mutex itself.
            std::lock_guard l(b->liveness_mutex);
            armed = b->liveness_armed;
        }
        if (armed && b->idle_for() >= window) out.push_back({b, b->id, b->generation});
    }
    return out;
}

// Removes only the exact registration asked for. If a reconnect replaced generation 4 with 5, a
// late take for 4 returns null and leaves 5 in place. The reaped mark is set before the registry
// lock is released.
std::shared_ptr<BrowserClient> BrowserRegistry::take(const BrowserId& id, std::uint64_t generation, bool reaping) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(browsers_.begin(), browsers_.end(),
                           [&](const auto& b) { return b->id == id && b->generation == generation; });
    if (it == browsers_.end()) return nullptr;
    auto out = *it;
    browsers_.erase(it);
    if (reaping) out->reaped = true;
    return out;
}

std::shared_ptr<BrowserClient> BrowserRegistry::remove_if_generation_matches(const BrowserId& id, std::uint64_t generation) {
    return take(id, generation, false);
}

std::shared_ptr<BrowserClient> BrowserRegistry::reap_if_generation_matches(const BrowserId& id, std::uint64_t generation) {
    return take(id, generation, true);
}

// ---- sessions ----

std::size_t SessionRegistry::len() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::vector<Session> SessionRegistry::snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<Session> out;
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

std::uint32_t SessionRegistry::count_for_browser(const BrowserId& browser) {
    std::lock_guard lock(mutex_);
    std::uint32_t n = 0;
    for (const auto& [id, s] : sessions_)
        if (s.browser_id == browser) ++n;
    return n;
}

// Adds or overwrites a session and starts its activity clock. Unlike insert_resumed and
// commit_reservation, it posts no session start to the audit store.
void SessionRegistry::insert(Session session) {
    std::lock_guard lock(mutex_);
    auto id = session.session_id;
    {
        std::lock_guard al(activity_mutex_);
        activity_[id] = Activity{std::chrono::steady_clock::now(), false};
    }
    sessions_.insert_or_assign(std::move(id), std::move(session));
}

// Removes the browser's sessions, reservations included, and returns them so the caller can clear
// what other registries hold for them.
std::vector<Session> SessionRegistry::purge_browser(const BrowserId& browser) {
    std::vector<Session> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.browser_id == browser) {
                forget_prepared(it->first);
                removed.push_back(std::move(it->second));
                it = sessions_.erase(it);
                std::lock_guard al(activity_mutex_);
                // The id is read from the moved-out session because the map node that held the key
                // is already gone.
                activity_.erase(removed.back().session_id);
            } else {
                ++it;
            }
        }
    }
    // Posted after mutex_ is released, so the audit store is never called with the session map
    // locked.
    for (const auto& s : removed) audit_->post_session_ended(s.session_id, "interrupted");
    return removed;
}

std::optional<Session> SessionRegistry::get(const SessionId& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

void SessionRegistry::forget_prepared(const SessionId& id) {
    std::lock_guard lock(prepared_mutex_);
    prepared_starts_.erase(id);
}

bool SessionRegistry::is_prepared_start(const SessionId& id) {
    std::lock_guard lock(prepared_mutex_);
    return prepared_starts_.contains(id);
}

// Puts a session back under its old id, already committed. It returns false and changes nothing if
// the id is in use, even by a mere reservation.
bool SessionRegistry::insert_resumed(Session session) {
    session.reserved = false;
    // Built before the session is moved into the map. A negative creation time becomes 0, since a
    // cast of -5 to unsigned would give a huge time.
    audit::SessionStart start{session.session_id, session.browser_id,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(session.created_at_ms, 0))};
    {
        std::lock_guard lock(mutex_);
        if (sessions_.contains(session.session_id)) return false;
        auto id = session.session_id;
        {
            std::lock_guard el(ended_mutex_);
            // A live session must not also be listed as ended, or end_reason would still answer
            // for it.
            std::erase_if(ended_, [&](const auto& e) { return e.first == id; });
        }
        {
            std::lock_guard al(activity_mutex_);
            activity_[id] = Activity{std::chrono::steady_clock::now(), false};
        }
        sessions_.insert_or_assign(std::move(id), std::move(session));
    }
    audit_->post_session_started(std::move(start));
    return true;
}

// Claims a random id of four lowercase letters, one of 26^4 = 456,976, and returns nullopt after
// 64 unusable draws. Holding mutex_ throughout keeps the check and the insertion one step, so two
// callers cannot get the same id.
std::optional<SessionId> SessionRegistry::reserve(const BrowserId& browser, bool prepared) {
    std::random_device rd;
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 64; ++attempt) {
        SessionId id(4, 'a');
        for (auto& c : id) c = static_cast<char>('a' + rd() % 26);
        if (sessions_.contains(id)) continue;
        bool ended = false;
        {
            std::lock_guard el(ended_mutex_);
            for (const auto& [e, r] : ended_)
                if (e == id) ended = true;
        }
        // Ids still in the ended list are skipped too, so the end reason of an old session is not
        // taken for that of a new one.
        if (ended) continue;
        sessions_.emplace(id, Session{id, browser, std::nullopt, wall_ms_signed(), std::nullopt, true});
        {
            std::lock_guard al(activity_mutex_);
            activity_[id] = Activity{std::chrono::steady_clock::now(), false};
        }
        if (prepared) {
            std::lock_guard pl(prepared_mutex_);
            prepared_starts_.insert(id);
        }
        return id;
    }
    return std::nullopt;
}

// Turns a reservation into a real session. Returns nullopt if it was cancelled, purged or already
// committed, so the audit start is posted once per reservation.
std::optional<Session> SessionRegistry::commit_reservation(const SessionId& id, std::optional<std::int64_t> agent_window_id,
                                                           std::optional<protocol::tools::InteractionPolicy> interaction) {
    Session committed;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || !it->second.reserved) return std::nullopt;
        it->second.reserved = false;
        it->second.agent_window_id = agent_window_id;
        // A policy that update_interaction stored while the id was still reserved is kept over the
        // one passed in.
        if (!it->second.interaction) it->second.interaction = std::move(interaction);
        committed = it->second;
        forget_prepared(id);
    }
    audit_->post_session_started(audit::SessionStart{
        committed.session_id, committed.browser_id,
        static_cast<std::uint64_t>(std::max<std::int64_t>(committed.created_at_ms, 0))});
    return committed;
}

void SessionRegistry::cancel_reservation(const SessionId& id) {
    forget_prepared(id);
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        // A session that was already committed stays, along with its activity record.
        if (it == sessions_.end() || !it->second.reserved) return;
        sessions_.erase(it);
    }
    std::lock_guard al(activity_mutex_);
    activity_.erase(id);
}

// Reports whether the session existed, and only then posts its end. It does not record a reason
// for end_reason; that takes a separate remember_end.
bool SessionRegistry::remove(const SessionId& id) {
    forget_prepared(id);
    bool removed;
    {
        std::lock_guard lock(mutex_);
        removed = sessions_.erase(id) > 0;
    }
    if (removed) audit_->post_session_ended(id, "ended");
    {
        std::lock_guard al(activity_mutex_);
        activity_.erase(id);
    }
    return removed;
}

namespace {
std::uint64_t wall_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) : 0;
}
}  // namespace

void SessionRegistry::remember_end(const SessionId& session, std::string reason) {
    std::lock_guard lock(ended_mutex_);
    // Dropping an older entry for the same session first keeps ids unique, moves the session to
    // the newest position and avoids evicting another one needlessly.
    std::erase_if(ended_, [&](const auto& e) { return e.first == session; });
    // Oldest first: the front is always the smallest end time.
    while (ended_.size() >= ENDED_CAPACITY) ended_.pop_front();
    ended_.emplace_back(session, SessionEnd{std::move(reason), wall_ms()});
}

std::optional<std::string> SessionRegistry::end_reason(const SessionId& session) {
    auto end = end_info(session);
    if (!end) return std::nullopt;
    return end->reason;
}

std::optional<SessionEnd> SessionRegistry::end_info(const SessionId& session) {
    std::lock_guard lock(ended_mutex_);
    for (const auto& [id, end] : ended_)
        if (id == session) return end;
    return std::nullopt;
}

// Moves only the time forward; idle_protected keeps its value, whereas update_activity sets both.
bool SessionRegistry::touch(const SessionId& session) {
    std::lock_guard lock(mutex_);
    // Checked before the indexing below, which would otherwise create an activity record for an
    // unknown session.
    if (!sessions_.contains(session)) return false;
    std::lock_guard al(activity_mutex_);
    activity_[session].last_activity = std::chrono::steady_clock::now();
    return true;
}

void SessionRegistry::update_activity(const SessionId& session, const BrowserId& browser, bool idle_protected) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // A browser can change only its own sessions; an update naming another browser's session is
    // silently ignored.
    if (it == sessions_.end() || it->second.browser_id != browser) return;
    std::lock_guard al(activity_mutex_);
    activity_[session] = Activity{std::chrono::steady_clock::now(), idle_protected};
}

void SessionRegistry::update_interaction(const SessionId& session, const BrowserId& browser,
                                         protocol::tools::InteractionPolicy policy) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second.browser_id != browser) return;
    it->second.interaction = std::move(policy);
}

std::optional<std::pair<SteadyTime, bool>> SessionRegistry::activity_of(const SessionId& session) {
    std::lock_guard al(activity_mutex_);
    auto it = activity_.find(session);
    if (it == activity_.end()) return std::nullopt;
    return std::pair{it->second.last_activity, it->second.idle_protected};
}

// Combines each browser's stored facts with its live session count and responsiveness. The
// registries are locked one after another, so the counts need not all belong to the same instant.
std::vector<protocol::tools::BrowserStatusEntry> snapshot_status_entries(BrowserRegistry& browsers, SessionRegistry& sessions) {
    std::vector<protocol::tools::BrowserStatusEntry> out;
    for (const auto& b : browsers.snapshot()) {
        auto e = b->facts;
        e.instance_id = b->id;
        e.session_count = sessions.count_for_browser(b->id);
        e.unresponsive = b->is_unresponsive();
        out.push_back(std::move(e));
    }
    // Ties on the connection time are broken by id, which is unique in the registry, so the order
    // is the same on each call: b at 100, a at 100 and c at 90 come out as c, a, b.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.connected_at_ms != b.connected_at_ms) return a.connected_at_ms < b.connected_at_ms;
        return a.instance_id < b.instance_id;
    });
    return out;
}

protocol::tools::SessionStatusEntry status_entry(const Session& s) {
    protocol::tools::SessionStatusEntry e;
    e.interaction = s.interaction;
    e.session_id = s.session_id;
    e.browser_instance_id = s.browser_id;
    e.agent_window_id = s.agent_window_id;
    e.created_at_ms = s.created_at_ms;
    return e;
}

// ---- the smaller registries ----

void ToolInflightEntry::set_dialog(bool open) {
    AbortToken fired;
    {
        std::lock_guard lock(mutex);
        if (dialog_open == open) return;
        dialog_open = open;
        fired = std::move(dialog_changed);
        dialog_changed = std::make_shared<AbortInner>();
    }
    fired->fire();
}

ToolInflightEntry::Attach ToolInflightEntry::attach(BrowserClient& client, const std::string& id, protocol::Method method,
                                                    const nlohmann::json& params, DispatchOutcome& dispatched) {
    // Held across the dispatch so a cancel falls wholly before or after it: either the call is
    // never forwarded, or the cancel sees the browser and call ids to act on.
    std::lock_guard lock(mutex);
    if (cancelled) return Attach::CancelledBeforeForwarding;
    browser_id = client.id;
    call_id = id;
    if (test_hooks::before_attach_dispatch) test_hooks::before_attach_dispatch();
    dispatched = client.dispatch_checked(id, method, params);
    if (dispatched) return Attach::Dispatched;
    // Cleared again because nothing reached the browser, so a later cancel does not report a call
    // to stop there.
    browser_id.reset();
    call_id.reset();
    return Attach::DispatchFailed;
}

namespace {
CancelOutcome cancel_entry(ToolInflightEntry& e, CancelReason reason) {
    CancelOutcome out;
    {
        std::lock_guard lock(e.mutex);
        e.cancelled = true;
        // The first reason stays, even if the call is cancelled again for another one.
        if (!e.reason) e.reason = reason;
        out.browser_id = e.browser_id;
        out.call_id = e.call_id;
    }
    // Fired outside the entry's mutex, so a woken waiter can read the reason at once.
    e.cancel->fire();
    return out;
}
}  // namespace

// Returns null if the id is already in flight and leaves the first call untouched. The entry is
// filled in before it enters the map, where other threads can find it.
std::shared_ptr<ToolInflightEntry> ToolInflightRegistry::register_call(const std::string& rpc_id, const SessionId& session) {
    auto entry = std::make_shared<ToolInflightEntry>();
    entry->rpc_id = rpc_id;
    entry->session_id = session;
    std::lock_guard lock(mutex_);
    if (!calls_.emplace(rpc_id, entry).second) return nullptr;
    return entry;
}

void ToolInflightRegistry::unregister(const std::shared_ptr<ToolInflightEntry>& entry) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(entry->rpc_id);
    // Removes the id only while it still belongs to this entry, so a late or repeated unregister
    // cannot drop a later call that reuses the id.
    if (it != calls_.end() && it->second == entry) calls_.erase(it);
}

std::shared_ptr<ToolInflightEntry> ToolInflightRegistry::get(const std::string& rpc_id) {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(rpc_id);
    return it == calls_.end() ? nullptr : it->second;
}

std::optional<CancelOutcome> ToolInflightRegistry::cancel(const std::string& rpc_id) {
    auto entry = get(rpc_id);
    if (!entry) return std::nullopt;
    return cancel_entry(*entry, CancelReason::Requested);
}

std::vector<CancelOutcome> ToolInflightRegistry::cancel_session(const SessionId& session, CancelReason reason) {
    // Collected under the registry lock but cancelled after it, so woken calls can unregister
    // without waiting for the whole loop.
    std::vector<std::shared_ptr<ToolInflightEntry>> hit;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, e] : calls_)
            if (e->session_id == session) hit.push_back(e);
    }
    std::vector<CancelOutcome> out;
    for (auto& e : hit) out.push_back(cancel_entry(*e, reason));
    return out;
}

std::size_t ToolInflightRegistry::len() {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

void SessionInterruptRegistry::mark(const SessionId& session) {
    std::lock_guard lock(mutex_);
    // A flag, not a count: two marks before a try_consume are used up by that one call.
    pending_[session] = true;
}

bool SessionInterruptRegistry::try_consume(const SessionId& session) {
    std::lock_guard lock(mutex_);
    return pending_.erase(session) > 0;
}

void SessionInterruptRegistry::drop_session(const SessionId& session) {
    std::lock_guard lock(mutex_);
    pending_.erase(session);
}


// ---- the state ----

bool request_help_disabled_by_env() {
    const char* v = std::getenv("TOLVA_REQUEST_HELP");
    if (!v) return false;
    std::string_view s(v);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // Guards the three index accesses below.
    if (s.size() != 3) return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(s[0]) == 'o' && lower(s[1]) == 'f' && lower(s[2]) == 'f';
}

// Builds the registries in dependency order: the session registry needs the audit store, and the
// tool queues need both browsers and sessions.
std::expected<std::shared_ptr<DaemonState>, Error> DaemonState::create(ForegroundOptions options) {
    if (request_help_disabled_by_env())
        common::log::warn("tolva::cli::interaction_policy",
                          "TOLVA_REQUEST_HELP=off is deprecated and has no effect; Automation settings in the browser "
                          "extension control confirmation and human help");
    auto state = std::make_shared<DaemonState>();
    state->browsers = std::make_shared<BrowserRegistry>();
    auto home = paths::tolva_home();
    std::optional<std::filesystem::path> audit_dir;
    if (home) audit_dir = *home / "audit";
    state->audit = std::make_shared<AuditStore>(audit_dir);
    state->sessions = std::make_shared<SessionRegistry>(state->audit);
    state->inflight = std::make_shared<ToolInflightRegistry>();
    state->tool_queues = std::make_shared<ToolQueueRegistry>(state->browsers, state->sessions, options.unresponsive_after);
    state->aborts = std::make_shared<AbortRegistry>();
    state->interrupts = std::make_shared<SessionInterruptRegistry>();
    // The audit store accepts a missing home directory, but the transfer registry needs a path
    // under it, so creation fails here.
    if (!home) return std::unexpected(Error("initialise transfer staging"));
    state->transfers = std::make_shared<TransferRegistry>(*home / "run" / "transfers");
    state->dialog_operations = std::make_shared<DialogOperations>();
    // Moved last, because unresponsive_after is read from options above.
    state->options = std::move(options);
    return state;
}

// Takes the sessions out of the registry first, then clears the queue, interrupt mark, transfers
// and dialog operations of each one. The reason is kept so that later lookups of the id can still
// say why it ended.
void DaemonState::purge_sessions_of_browser(const BrowserId& browser, const std::string& reason, const std::string& note) {
    for (const auto& s : sessions->purge_browser(browser)) {
        tool_queues->remove(s.session_id);
        interrupts->drop_session(s.session_id);
        transfers->release_session(s.session_id);
        dialog_operations->remove_session(s.session_id);
        sessions->remember_end(s.session_id, reason);
        common::log::debug(STATE_TARGET, note, {{"session", s.session_id}});
    }
}

}  // namespace tolva::daemon
