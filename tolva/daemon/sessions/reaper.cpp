/*
 * Runs a periodic tick that first sweeps the start requests and then stops idle sessions one after
 * another. Candidates come from the session registry's snapshot and clocks. Staged files and
 * dialog operations are released only once a session was stopped or turned out to be gone; after
 * other failures it stays for a later tick.
 */
#include "tolva/daemon/sessions/reaper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/sessions/start_requests.hpp"
#include "tolva/daemon/sessions/stop.hpp"

namespace tolva::daemon::sessions {

namespace asio = boost::asio;

namespace {

constexpr std::string_view START_TARGET = "tolva::daemon::start";

}  // namespace

std::vector<SessionId> idle_ids_at(DaemonState& state, Duration idle, SteadyTime now) {
    std::vector<SessionId> out;
    if (idle == Duration::zero()) return out;
    for (const auto& s : state.sessions->snapshot()) {
        // A start still waiting for its extension is not idle, prepared or not: stopping its
        // reservation would leave whatever window the extension then opens without a session.
        if (s.reserved || state.sessions->is_prepared_start(s.session_id)) continue;
        auto a = state.sessions->activity_of(s.session_id);
        if (!a || a->second) continue;
        // With `idle` at 60 s and `now` at 100 s, a session last used at 40 s is picked and one
        // used at 41 s is not.
        auto quiet = now > a->first ? now - a->first : SteadyTime::duration::zero();
        if (quiet >= idle) out.push_back(s.session_id);
    }
    return out;
}

namespace {

std::vector<SessionId> idle_now(DaemonState& state) {
    return idle_ids_at(state, state.options.session_idle, std::chrono::steady_clock::now());
}

// A session's staged files and suspended dialog operations go with it.
void release_resources(DaemonState& state, const SessionId& id) {
    state.transfers->release_session(id);
    state.dialog_operations->remove_session(id);
}

}  // namespace

asio::awaitable<void> reap_idle_sessions(std::shared_ptr<DaemonState> state) {
    sweep_start_requests(co_await asio::this_coro::executor, state);
    for (const auto& id : idle_now(*state)) {
        // Each awaited stop takes time, so a session listed at the start of the tick may have been
        // used since; the fresh list spares it.
        auto again = idle_now(*state);
        if (std::find(again.begin(), again.end(), id) == again.end()) continue;
        auto outcome = co_await stop_session(STOP_REAPER_LIMIT, state, id, std::nullopt);
        if (outcome) {
            release_resources(*state, id);
            state->sessions->remember_end(id, IDLE_END_REASON);
            common::log::info(START_TARGET, "idle session stopped", {{"session", id}});
            continue;
        }
        const auto& e = outcome.error();
        if (e.is<StopSessionError::AlreadyStopping>() || e.is<StopSessionError::Busy>()) {
            common::log::debug(START_TARGET, "idle session still active; retrying later", {{"session", id}});
        } else if (e.is<StopSessionError::NotRegistered>() || e.is<StopSessionError::BrowserDisconnected>()) {
            // There is no browser to ask for a stop, so only the daemon's own record and resources
            // are dropped.
            forget_session(*state, id, std::nullopt);
            release_resources(*state, id);
        } else {
            common::log::warn(START_TARGET, "failed to stop idle session", {{"session", id}, {"error", e.display()}});
        }
    }
}

asio::awaitable<void> run_session_idle_reaper(std::shared_ptr<DaemonState> state, Duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    for (auto next = std::chrono::steady_clock::now();;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // With a period of 60 s, a tick due at 100 s that wakes at 103 s sets the next for 163 s.
        // This is fixed before the reaping, whose own duration therefore counts towards the
        // period.
        next = std::max(next, std::chrono::steady_clock::now()) + step;
        co_await reap_idle_sessions(state);
    }
}

}  // namespace tolva::daemon::sessions
