/*
 * Pairs the browser extension while holding the runtime lock. connect_extension loads the
 * checkpoint, picks a profile and may set aside a checkpoint that belongs to another profile,
 * closing its connection. It then runs auto_connect: success binds the runner to the connection,
 * failure puts the checkpoint back. Either way the runtime is saved and published before the
 * result is returned.
 */
#include "desktop/automation/extension.hpp"

#include "browser_host/connection.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

// A missing flag counts as not set, so callers need no null check of their own.
bool flag_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

std::optional<std::string> task_of(Runner& runner) {
    std::lock_guard lock(runner.status_mutex);
    return runner.status.task_id;
}

// After a profile failure, the only online profile replaces the one asked for.
asio::awaitable<std::optional<std::string>> choose_profile(FerruleState& state, const std::optional<std::string>& requested,
                                                           const std::shared_ptr<Runner>& runner) {
    // The requested profile is replaced only for a runner that reports it missing and has no
    // cleanup outstanding.
    if (!runner || !requested || !runner->profile_missing() || runner->needs_cleanup()) co_return requested;
    auto listed = co_await bridge::connection::profiles(state.blocking.get_executor());
    std::vector<std::string> ids;
    if (listed && listed->is_array())
        for (const auto& entry : *listed)
            if (entry.is_object() && entry.contains("profile_id") && entry["profile_id"].is_string())
                ids.push_back(entry["profile_id"].get<std::string>());
    // A switch needs exactly one candidate. With A requested, a list of just B gives B, while B
    // and C together keep A. A failed listing leaves ids empty and also keeps A.
    if (ids.size() != 1 || ids[0] == *requested) co_return requested;
    write_backend_log_line("[browser-agent] profile switched from=" + *requested + " to=" + ids[0]);
    co_return ids[0];
}

// Another live runner that has its browser makes the current connection busy.
bool connection_in_use(FerruleState& state, const Runtime& rt, const std::shared_ptr<Runner>& runner,
                       const std::optional<std::string>& task_id) {
    for (const auto& other : state.agent.all_current()) {
        if (other->ended.load()) continue;
        // Runners of the caller's own task do not block it. Without a task id, this exemption is
        // off and other live runners are tested as well.
        if (task_id && task_of(*other) == *task_id) continue;
        if (!other->profile_missing()) return true;
    }
    // A caller whose profile is missing while the connection is still ready also counts as in use,
    // which keeps recovery_releasable from letting that connection be closed.
    return runner && runner->profile_missing() && rt.connection && flag_set(rt.connection->ready);
}

}  // namespace

// Decides whether the loaded checkpoint may be set aside for the wanted profile. It must belong to
// the same account and service but to a different profile. With a dead connection that is enough;
// with a live one, its sessions matter too.
bool recovery_releasable(const Runtime& rt, const std::string& account_id, const std::string& api_origin,
                         const std::optional<std::string>& profile, const std::optional<std::string>& task_id, bool in_use,
                         bool alive) {
    if (in_use || !profile || !rt.recovery) return false;
    if (rt.recovery->account_id != account_id || rt.recovery->api_origin != api_origin) return false;
    if (rt.recovery->profile_id == *profile) return false;
    if (!alive) return true;
    if (!task_id) return rt.sessions.empty();
    // One session without an owner, or owned by another task, is enough to refuse. An empty list
    // passes.
    for (const auto& s : rt.sessions)
        if (!s.agent_owner || s.agent_owner->task_id != *task_id) return false;
    return true;
}

// Overwrites whatever sessions and selection the failed pairing left behind. The connection closed
// at detachment is not brought back.
void restore_recovery(Runtime& rt, DetachedRecovery detached) {
    rt.recovery = std::move(detached.recovery);
    rt.sessions = std::move(detached.sessions);
    rt.selected = std::move(detached.selected);
}

// The runtime and the runner share one token through initial_connection. Renewing gives them a
// fresh token set to false; otherwise the runner receives the current one, which may be null.
void bind_initial_connection(Runtime& rt, const std::shared_ptr<Runner>& runner, bool renew) {
    if (!runner) {
        // The pairing now belongs to the enable action's user, never released by a runner's end.
        if (auto token = std::exchange(rt.initial_connection, nullptr)) token->store(true);
        return;
    }
    if (renew) rt.initial_connection = std::make_shared<std::atomic<bool>>(false);
    {
        // The runner keeps the connection's own ready flag, not a copy of its value, so it sees
        // later changes. This lock is released before initial_mutex is taken, so the two are never
        // held together here.
        std::lock_guard lock(runner->bound_mutex);
        runner->bound_connection = rt.connection ? rt.connection->ready : nullptr;
    }
    std::lock_guard lock(runner->initial_mutex);
    runner->initial_connection = rt.initial_connection;
}

// Gives nothing for another account or service, a runner asked to stop, or a different run.
// Without a run id the run is not compared.
std::optional<std::string> runner_bound_profile(Runner& runner, const std::string& account_id, const std::string& api_origin,
                                                const std::optional<std::string>& run_id) {
    if (runner.account_id != account_id || runner.api_origin != api_origin || runner.stop_requested.load()) return std::nullopt;
    if (run_id) {
        std::lock_guard lock(runner.status_mutex);
        if (runner.status.run_id != run_id) return std::nullopt;
    }
    std::lock_guard lock(runner.profile_mutex);
    return runner.profile;
}

asio::awaitable<std::expected<json, SkillError>> connect_extension(FerruleState& state, Paths paths, std::optional<std::string> requested,
                                                                   std::string account_id, std::string api_origin, CancelToken cancel,
                                                                   std::shared_ptr<Runner> runner) {
    if (state.host.register_host)
        if (auto r = state.host.register_host(); !r) co_return std::unexpected(SkillError::make("host_registration_failed", r.error()));
    auto guard = co_await state.runtime_lock.lock();
    Runtime& rt = state.runtime;
    // Checked after the wait for the lock, because an exit or a cancel may have come meanwhile.
    // shutdown sets exiting before it takes this same lock, so a late pairing stops here.
    if (state.exiting.load() || cancel.cancelled())
        co_return std::unexpected(SkillError::make("cancelled", "Browser enablement was cancelled."));
    if (auto loaded = load_recovery(rt, paths, account_id, api_origin); !loaded) co_return std::unexpected(loaded.error());
    std::optional<std::string> task_id;
    if (runner) task_id = task_of(*runner);

    auto chosen = co_await choose_profile(state, requested, runner);
    bool in_use = connection_in_use(state, rt, runner, task_id);
    bool alive = rt.connection && flag_set(rt.connection->ready);
    // Copied now because the checkpoint may be moved out below, and the failure line still has to
    // name its profile.
    std::optional<std::string> checkpoint_profile;
    if (rt.recovery) checkpoint_profile = rt.recovery->profile_id;

    std::optional<DetachedRecovery> detached;
    if (recovery_releasable(rt, account_id, api_origin, chosen, task_id, in_use, alive)) {
        write_backend_log_line("[browser-agent] detached recovery profile=" + or_dash(checkpoint_profile) + " requested=" + or_dash(chosen));
        if (rt.connection) {
            // Taken out of the runtime before the wait, so rt never shows a connection that is
            // already being closed.
            Connection old = std::move(*rt.connection);
            rt.connection.reset();
            co_await close_connection(std::move(old));
        }
        // exchange leaves the sessions and selection empty. A moved-from optional still counts as
        // filled, so recovery needs the separate reset that follows.
        detached = DetachedRecovery{std::move(*rt.recovery), std::exchange(rt.sessions, {}), std::exchange(rt.selected, std::nullopt)};
        rt.recovery.reset();
    }

    std::optional<std::string> pairing_profile = chosen;
    if (!pairing_profile && rt.recovery) pairing_profile = rt.recovery->profile_id;
    if (runner) runner->restore_session_claims(rt, pairing_profile);
    // Both values describe the state before auto_connect, which may change it. Holding the
    // previous flag also keeps its address from being reused, so the pointer comparison below is
    // reliable.
    bool idle = !rt.connection && !rt.recovery && rt.sessions.empty();
    std::shared_ptr<std::atomic<bool>> previous = rt.connection ? rt.connection->ready : nullptr;

    auto paired = co_await auto_connect(state, rt, paths, account_id, api_origin, pairing_profile, cancel);
    if (!paired) {
        write_backend_log_line("[browser-agent] enable failed code=" + paired.error().code + " requested=" + or_dash(pairing_profile) +
                               " recovery=" + or_dash(checkpoint_profile));
        if (detached) restore_recovery(rt, std::move(*detached));
    } else {
        // If the connection was replaced and the old token is still false, a new token is made. If
        // the same ready flag remains, or the token is already true, the token is kept unless the
        // runtime was idle.
        bool renew = idle || (rt.initial_connection && !rt.initial_connection->load() && rt.connection && rt.connection->ready != previous);
        bind_initial_connection(rt, runner, renew);
    }
    // Saved and published after failure too, since the checkpoint may have been moved out and
    // back. The pairing error is reported ahead of a save error.
    auto saved = save_recovery(rt, paths);
    state.publish(rt);
    if (!paired) co_return std::unexpected(paired.error());
    if (rt.connection) {
        std::lock_guard lock(state.agent.health_mutex);
        state.agent.connection_health = ConnectionHealth{account_id, api_origin, rt.connection->browser_id, rt.connection->ready};
    }
    // A failed save is returned although the runner is already bound and the connection recorded;
    // start_recovery is then not reached.
    if (!saved) co_return std::unexpected(saved.error());
    start_recovery(state);
    co_return std::move(*paired);
}

}  // namespace desktop::automation::agent
