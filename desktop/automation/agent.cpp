#include "desktop/automation/agent.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/automation/reconcile.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/text_pool.hpp"

namespace desktop::automation {

namespace agent {

namespace {

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

SkillError cancelled() { return SkillError::make("cancelled", "Browser enablement was cancelled."); }

}  // namespace

nlohmann::json AgentStatus::to_json() const {
    return nlohmann::json{{"task_id", task_id},
                          {"transport", transport},
                          {"session_ids", session_ids},
                          {"connection_id", opt(connection_id)},
                          {"run_id", opt(run_id)},
                          {"activation_id", opt(activation_id)},
                          {"stop_reason", opt(stop_reason)},
                          {"error", error ? *error : nlohmann::json(nullptr)},
                          {"preview_revision", preview_revision},
                          {"preview_activity", preview_activity},
                          {"preview_busy", preview_busy}};
}

Runner::Runner(std::string task_id, std::string account, std::string origin, std::size_t retained_budget)
    : account_id(std::move(account)), api_origin(std::move(origin)), retained_budget_(retained_budget) {
    status.task_id = std::move(task_id);
}

std::expected<void, SkillError> Runner::adopt_run(const std::string& run_id) {
    std::lock_guard lock(status_mutex);
    if (!status.run_id) {
        status.run_id = run_id;
        return {};
    }
    if (*status.run_id == run_id) return {};
    return std::unexpected(SkillError::make("RUN_NOT_ACTIVE", "The Agent run changed during browser recovery."));
}

void Runner::restore_session_claims(const Runtime& runtime, const std::optional<std::string>& profile_id) {
    if (!runtime.recovery) return;
    const auto& r = *runtime.recovery;
    if (r.account_id != account_id || r.api_origin != api_origin || (profile_id && r.profile_id != *profile_id)) return;
    std::lock_guard status_lock(status_mutex);
    if (!status.run_id) return;
    std::lock_guard claims_lock(claims_mutex);
    for (const auto& s : runtime.sessions) {
        if (!s.id || !s.agent_owner) continue;
        if (s.agent_owner->task_id == status.task_id && s.agent_owner->run_id == *status.run_id)
            session_claims[*s.id] = s.request_id;
    }
}

AgentStatus Runner::snapshot(std::chrono::steady_clock::time_point now) {
    AgentStatus copy;
    {
        std::lock_guard lock(status_mutex);
        copy = status;
    }
    {
        std::lock_guard lock(stop_reason_mutex);
        copy.stop_reason = stop_reason;
    }
    {
        std::lock_guard lock(claims_mutex);
        copy.session_ids.clear();
        for (const auto& [id, request] : session_claims) copy.session_ids.push_back(id);
    }
    if (!stop_requested.load()) {
        std::lock_guard lock(preview_mutex);
        if (!preview.target) {
            copy.preview_revision = preview.frame ? preview.frame->revision : 0;
        } else {
            bool claimed = std::find(copy.session_ids.begin(), copy.session_ids.end(), preview.target->session_id) !=
                           copy.session_ids.end();
            copy.preview_revision = claimed ? preview.page_revision : 0;
        }
        bool recent = false;
        if (preview.last_activity) {
            auto age = now > *preview.last_activity ? now - *preview.last_activity : std::chrono::steady_clock::duration::zero();
            recent = age < std::chrono::seconds(6);
        }
        copy.preview_activity = preview.busy || recent;
        copy.preview_busy = preview.busy;
    }
    return copy;
}

void Runner::fail(const SkillError& error) {
    std::lock_guard lock(status_mutex);
    status.transport = "disconnected";
    status.error = nlohmann::json{{"code", error.code}, {"message", error.message}};
}

void Runner::finish_cleanup(std::optional<SkillError> error) {
    if (!stop_record_saved.load()) {
        fail(SkillError::make("BROWSER_STOP_UNCONFIRMED",
                              "Browser control is stopped, but its restart protection could not be saved. Retry stopping "
                              "before closing Quillary."));
    } else if (error) {
        fail(*error);
    } else {
        std::lock_guard lock(status_mutex);
        status.transport = "closed";
        status.error.reset();
    }
}

void Runner::request_stop_as(const std::string& reason) {
    std::lock_guard lock(stop_reason_mutex);
    if (!stop_reason || reason == "user_disabled" || (reason == "run_changed" && *stop_reason != "user_disabled"))
        stop_reason = reason;
    stop_requested.exchange(true);
    call_generation.fetch_add(1);
    preview::State fresh;
    {
        std::lock_guard preview_guard(preview_mutex);
        std::swap(preview, fresh);
    }
}

bool Runner::profile_missing() {
    std::lock_guard lock(status_mutex);
    return status.error && status.error->is_object() && key_is(*status.error, "code", "browser_unavailable");
}

bool Runner::executable() {
    std::lock_guard lock(bound_mutex);
    return !bound_connection || bound_connection->load();
}

std::expected<bool, SkillError> Runner::reusable(ServerClient server_client) {
    if (ended.load() || stop_requested.load()) return false;
    if (!executable()) return false;
    if (snapshot().transport != "registered") return false;
    switch (server_client) {
        case ServerClient::Unreported:
            return std::unexpected(SkillError::make("BROWSER_CONTROL_UNAVAILABLE", "Current browser state could not be confirmed."));
        case ServerClient::Connected:
        case ServerClient::NoState: return true;
        case ServerClient::Disconnected: return false;
    }
    return false;
}

void Runner::retain_result(const std::string& call_id, const std::string& run_id, nlohmann::json result,
                           std::optional<std::size_t> wire_bytes) {
    auto snap = snapshot();
    if (!snap.connection_id) return;
    std::size_t bytes = wire_bytes ? *wire_bytes : result.dump().size();
    trim_result(result);
    std::lock_guard lock(results_mutex);
    if (auto it = pending_results.find(call_id); it != pending_results.end()) {
        retained_bytes_ -= it->second.bytes;
        recycle_result(it->second.result);
        pending_results.erase(it);
    }
    retained_bytes_ += bytes;
    pending_results.emplace(call_id, PendingResult{*snap.connection_id, run_id, std::move(result), bytes});
}

void Runner::release_result(const std::string& call_id) {
    std::lock_guard lock(results_mutex);
    if (auto it = pending_results.find(call_id); it != pending_results.end()) {
        retained_bytes_ -= it->second.bytes;
        recycle_result(it->second.result);
        pending_results.erase(it);
    }
}

void Runner::release_confirmed(const std::string& call_id, const std::string& connection_id, const nlohmann::json& result) {
    std::lock_guard lock(results_mutex);
    auto it = pending_results.find(call_id);
    if (it == pending_results.end() || it->second.connection_id != connection_id || !same_json(it->second.result, result)) return;
    retained_bytes_ -= it->second.bytes;
    recycle_result(it->second.result);
    pending_results.erase(it);
}

bool Runner::retained_full() {
    std::lock_guard lock(results_mutex);
    return retained_bytes_ >= retained_budget_;
}

std::size_t Runner::retained_bytes() {
    std::lock_guard lock(results_mutex);
    return retained_bytes_;
}

bool Runner::needs_cleanup() {
    {
        std::lock_guard lock(claims_mutex);
        if (!session_claims.empty()) return true;
    }
    std::lock_guard lock(requests_mutex);
    return !pending_requests.empty();
}

bool Runner::owns_request(const std::string& request_id) {
    {
        std::lock_guard lock(claims_mutex);
        for (const auto& [id, request] : session_claims)
            if (request == request_id) return true;
    }
    std::lock_guard lock(requests_mutex);
    return pending_requests.contains(request_id);
}

bool Runner::owns_session(const Runtime& runtime, std::string_view command, std::string_view session_id,
                          std::optional<std::size_t>* matched_position) {
    std::lock_guard claims_lock(claims_mutex);
    auto claim = session_claims.find(std::string(session_id));
    if (command != "session.stop") return claim != session_claims.end();
    std::lock_guard requests_lock(requests_mutex);
    for (std::size_t i = 0; i < runtime.sessions.size(); ++i) {
        const auto& s = runtime.sessions[i];
        if (!s.id || *s.id != session_id) continue;
        bool claimed = claim != session_claims.end() && claim->second == s.request_id;
        if (claimed || pending_requests.contains(s.request_id)) {
            if (matched_position) *matched_position = i;
            return true;
        }
    }
    return false;
}

std::optional<nlohmann::json> immediate_result(Runner& runner, const Calls& calls, const Call& call, const Admission& a) {
    if (a.session_stopping || runner.stop_requested.load())
        return result_error(call.call_id, "cancelled", "BROWSER_CANCELLED", "This run is stopping.");
    std::size_t held = 0;
    for (const auto& [id, entry] : calls.table) held += entry.result && !entry.settled;
    if (a.call_running || held > 3 || runner.retained_full())
        return result_error(call.call_id, "failed", "BROWSER_BUSY", "Another command or unacknowledged result is pending.");
    auto canon = canonical_command(call.argv);
    if (!canon) return result_error(call.call_id, "failed", canon.error().code, canon.error().message);
    if (!a.enabled || !a.enabled->contains(canon->first))
        return result_error(call.call_id, "failed", "COMMAND_NOT_AVAILABLE", "Command is not enabled by this connection.");
    if (auto left = remaining(call); !left) {
        bool download = false;
        if (auto map = options(call.argv, 0); map && !asks_help(call.argv, *map))
            download = canon->first == "download" || (canon->first == "operation.await" && map->contains("--out"));
        if (!(left.error().code == "BROWSER_DEADLINE_EXCEEDED" && download))
            return result_error(call.call_id, "failed", left.error().code, left.error().message);
    }
    return std::nullopt;
}

void retain_initial_connection(Runner& runner) {
    std::lock_guard lock(runner.initial_mutex);
    if (runner.initial_connection) runner.initial_connection->store(true);
}

// ---- agent state ----

PendingActivation::~PendingActivation() {
    if (key && state) state->withdraw(*key);
}

std::expected<void, SkillError> PendingActivation::check(const std::string& task_id) const {
    return state->check_activation(task_id, key, epoch, generation);
}

namespace {
boost::asio::awaitable<bool> stopped(std::shared_ptr<Runner> runner) {
    co_await wait_for_runner_stop(runner);
    co_return runner->ended.load();
}
}  // namespace

boost::asio::awaitable<std::expected<void, SkillError>> PendingActivation::wait_for_previous(
    const std::string& task_id, std::shared_ptr<Runner> previous, std::chrono::steady_clock::time_point deadline) const {
    auto ended = co_await wait(task_id, stopped(previous), deadline);
    if (!ended) co_return std::unexpected(ended.error());
    if (!*ended) co_return std::unexpected(SkillError::make("BROWSER_BUSY", "Previous browser cancellation is still pending."));
    co_return check(task_id);
}

void AgentState::withdraw(const std::pair<std::string, std::string>& key) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    if (!it->second.runner || it->second.runner->stop_record_saved.load()) pending_.erase(it);
    else it->second.released = true;
}

std::shared_ptr<AsyncLock> AgentState::activation_gate(const std::string& task_id) {
    std::lock_guard lock(gates_mutex_);
    std::erase_if(gates_, [](const auto& e) { return e.second.expired(); });
    if (auto it = gates_.find(task_id); it != gates_.end())
        if (auto gate = it->second.lock()) return gate;
    auto gate = std::make_shared<AsyncLock>();
    gates_[task_id] = gate;
    return gate;
}

std::uint64_t AgentState::task_generation(const std::string& task_id) {
    std::lock_guard lock(generations_mutex_);
    auto it = generations_.find(task_id);
    return it == generations_.end() ? 0 : it->second;
}

std::expected<PendingActivation, SkillError> AgentState::track_activation(const std::string& task_id,
                                                                          const std::optional<std::string>& activation_id,
                                                                          std::shared_ptr<Runner> runner) {
    std::lock_guard runners_lock(runners_mutex_);
    std::optional<std::pair<std::string, std::string>> key;
    if (activation_id) {
        key = std::pair{task_id, *activation_id};
        std::lock_guard pending_lock(pending_mutex_);
        if (pending_.contains(*key))
            return std::unexpected(SkillError::make("BROWSER_BUSY", "Browser activation is already pending."));
        PendingActivationState entry;
        if (runner) {
            auto mine = runner->snapshot();
            if (auto it = runners_.find(task_id); mine.run_id && it != runners_.end()) {
                auto& cur = it->second;
                auto theirs = cur->snapshot();
                if (cur->account_id == runner->account_id && cur->api_origin == runner->api_origin && theirs.run_id == mine.run_id)
                    entry.superseded = std::pair{std::weak_ptr<Runner>(cur), theirs.activation_id};
            }
        }
        entry.runner = std::move(runner);
        pending_.emplace(*key, std::move(entry));
    }
    return PendingActivation(std::move(key), this, stop_epoch_.load(), task_generation(task_id));
}

std::expected<void, SkillError> AgentState::check_activation(const std::string& task_id,
                                                             const std::optional<std::pair<std::string, std::string>>& key,
                                                             std::uint64_t epoch, std::uint64_t generation) {
    if (epoch != stop_epoch_.load() || generation != task_generation(task_id)) return std::unexpected(cancelled());
    if (!key) return {};
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(*key); it != pending_.end() && it->second.cancelled) return std::unexpected(cancelled());
    return {};
}

std::expected<void, SkillError> AgentState::insert_current(const std::string& task_id, std::shared_ptr<Runner> runner,
                                                           std::uint64_t epoch, std::uint64_t generation) {
    std::lock_guard runners_lock(runners_mutex_);
    auto mine = runner->snapshot();
    std::optional<std::pair<std::string, std::string>> key;
    if (mine.activation_id) key = std::pair{task_id, *mine.activation_id};
    if (auto c = check_activation(task_id, key, epoch, generation); !c) return c;
    auto existing = runners_.find(task_id);
    if (existing != runners_.end()) {
        auto& cur = existing->second;
        auto theirs = cur->snapshot();
        if (cur->account_id == runner->account_id && cur->api_origin == runner->api_origin && theirs.run_id && mine.run_id &&
            *theirs.run_id == *mine.run_id && theirs.stop_reason == "user_disabled")
            return std::unexpected(SkillError::make("BROWSER_NOT_READY", "Browser control was disabled for this run."));
    }
    std::size_t live = 0;
    for (const auto& [id, r] : runners_) live += !r->ended.load();
    auto busy = [] {
        return std::unexpected(
            SkillError::make("BROWSER_BUSY", "Browser task limit reached; finish active tasks or restart Quillary."));
    };
    if (live >= kMaxLiveRunners) return busy();
    if (runners_.size() >= kMaxTasks && existing == runners_.end()) return busy();
    if (existing != runners_.end() && existing->second != runner) {
        auto& old = existing->second;
        auto theirs = old->snapshot();
        if (old->ended.load() && theirs.run_id && theirs.run_id == mine.run_id) {
            auto hand = [](std::mutex& om, auto& ov, std::mutex& nm, auto& nv) {
                std::lock_guard a(om);
                auto taken = std::move(ov);
                ov = {};
                std::lock_guard b(nm);
                nv = std::move(taken);
            };
            hand(old->claims_mutex, old->session_claims, runner->claims_mutex, runner->session_claims);
            hand(old->requests_mutex, old->pending_requests, runner->requests_mutex, runner->pending_requests);
            hand(old->observations_mutex, old->observations, runner->observations_mutex, runner->observations);
            {
                std::lock_guard a(old->results_mutex);
                auto taken = std::move(old->pending_results);
                old->pending_results = {};
                std::size_t bytes = std::exchange(old->retained_bytes_, 0);
                std::lock_guard b(runner->results_mutex);
                runner->pending_results = std::move(taken);
                runner->retained_bytes_ = bytes;
            }
            hand(old->owners_mutex, old->call_owners, runner->owners_mutex, runner->call_owners);
        }
    }
    runners_[task_id] = std::move(runner);
    return {};
}

void AgentState::reconcile_sessions(const nlohmann::json& published, const std::vector<Session>& current) {
    std::lock_guard runners_lock(runners_mutex_);
    if (!published.is_array() || published.empty()) return;
    for (auto& [task, runner] : runners_) {
        std::lock_guard claims_lock(runner->claims_mutex);
        for (auto& [session_id, request_id] : runner->session_claims) {
            const nlohmann::json* entry = nullptr;
            for (const auto& p : published) {
                if (key_is(p, "session_id", session_id) && key_is(p, "request_id", request_id)) {
                    entry = &p;
                    break;
                }
            }
            if (!entry || current.empty()) continue;
            const auto* name = entry->contains("name") && (*entry)["name"].is_string() ? &(*entry)["name"].get_ref<const std::string&>() : nullptr;
            if (!name) continue;
            for (const auto& s : current) {
                if (s.id && *s.id == session_id && s.name == *name) {
                    request_id = s.request_id;
                    break;
                }
            }
        }
    }
}

std::shared_ptr<Runner> AgentState::current(const std::string& task_id) {
    std::lock_guard lock(runners_mutex_);
    auto it = runners_.find(task_id);
    return it == runners_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Runner>> AgentState::all_current() {
    std::lock_guard lock(runners_mutex_);
    std::vector<std::shared_ptr<Runner>> all;
    for (auto& [id, r] : runners_) all.push_back(r);
    return all;
}

std::uint64_t AgentState::advance() {
    auto epoch = stop_epoch_.fetch_add(1) + 1;
    activation_changed.notify_all();
    return epoch;
}

void AgentState::cancel_task(const std::string& task_id) {
    {
        std::lock_guard runners_lock(runners_mutex_);
        std::lock_guard pending_lock(pending_mutex_);
        std::lock_guard lock(generations_mutex_);
        ++generations_[task_id];
    }
    activation_changed.notify_all();
}

std::expected<std::shared_ptr<Runner>, SkillError> AgentState::cancel_in_scope(const std::string& task_id,
                                                                               const std::optional<std::string>& activation_id,
                                                                               const std::string& reason,
                                                                               const std::optional<Scope>& scope) {
    std::shared_ptr<Runner> result;
    {
        std::lock_guard runners_lock(runners_mutex_);
        std::lock_guard pending_lock(pending_mutex_);
        auto matches = [&](const std::shared_ptr<Runner>& r) {
            if (r->account_id != scope->account_id || r->api_origin != scope->api_origin) return false;
            auto run = r->snapshot().run_id;
            return run && *run == scope->run_id;
        };
        auto in_scope = [&](const std::pair<std::string, std::string>& key) {
            return key.first == task_id && (!activation_id || key.second == *activation_id);
        };
        std::shared_ptr<Runner> current;
        if (auto it = runners_.find(task_id); it != runners_.end()) {
            current = it->second;
            if (activation_id && current->snapshot().activation_id != activation_id) current.reset();
        }
        if (scope) {
            bool ok = !current || matches(current);
            for (auto& [key, entry] : pending_)
                if (in_scope(key) && entry.runner && !matches(entry.runner)) ok = false;
            if (!ok) return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Browser stop belongs to another account or run."));
        }
        std::shared_ptr<Runner> last_cancelled;
        auto table_current = runners_.contains(task_id) ? runners_[task_id] : nullptr;
        for (auto& [key, entry] : pending_) {
            if (!in_scope(key)) continue;
            entry.cancelled = true;
            if (!entry.runner) continue;
            std::shared_ptr<Runner> restore;
            if (entry.superseded)
                if (auto live = entry.superseded->first.lock(); live && live == table_current &&
                                                                live->snapshot().activation_id == entry.superseded->second)
                    restore = live;
            std::string this_reason = reason;
            if (reason == "user_disabled" && entry.superseded && !restore) this_reason = "cancelled";
            entry.runner->request_stop_as(this_reason);
            if (this_reason == "user_disabled" && entry.runner->snapshot().run_id) entry.runner->stop_record_saved.store(false);
            if (this_reason == "user_disabled" && restore) {
                restore->stop_record_saved.store(false);
                {
                    std::lock_guard lock(restore->status_mutex);
                    restore->status.activation_id = key.second;
                }
                entry.runner->stop_record_saved.store(true);
            }
            entry.runner->ended.store(true);
            entry.runner->finish_cleanup(std::nullopt);
            entry.runner->stop_notify.notify_all();
            last_cancelled = entry.runner;
        }
        if (!activation_id) {
            std::lock_guard lock(generations_mutex_);
            ++generations_[task_id];
        }
        if (current) {
            current->request_stop_as(reason);
            result = current;
        } else {
            result = last_cancelled;
        }
    }
    activation_changed.notify_all();
    return result;
}

std::vector<std::shared_ptr<Runner>> AgentState::pending_runners(const std::string& task_id) {
    std::vector<std::shared_ptr<Runner>> out;
    std::lock_guard lock(pending_mutex_);
    for (const auto& [key, entry] : pending_)
        if (key.first == task_id && entry.runner) out.push_back(entry.runner);
    return out;
}

bool AgentState::pending(const std::string& task_id, const std::string& activation_id) {
    std::lock_guard lock(pending_mutex_);
    return pending_.contains({task_id, activation_id});
}

bool AgentState::pending_released(const std::string& task_id, const std::string& activation_id) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find({task_id, activation_id});
    return it != pending_.end() && it->second.released;
}

void AgentState::cancel_activation(const std::string& task_id, const std::string& activation_id) {
    {
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_.find({task_id, activation_id}); it != pending_.end()) it->second.cancelled = true;
    }
    activation_changed.notify_all();
}

namespace {

// Whether the daemon's browser list shows the instance as responsive; a listed but unresponsive
// entry does not end the search, since the daemon may list the instance twice.
bool listed_responsive(const nlohmann::json& browsers, const std::string& instance_id) {
    if (!browsers.is_array()) return false;
    for (const auto& entry : browsers) {
        if (!entry.is_object()) continue;
        auto id = entry.find("instance_id");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != instance_id) continue;
        auto unresponsive = entry.find("unresponsive");
        if (unresponsive == entry.end() || !unresponsive->is_boolean() || !unresponsive->get<bool>()) return true;
    }
    return false;
}

}  // namespace

boost::asio::awaitable<void> check_health(FerruleState& state) {
    std::optional<ConnectionHealth> health;
    {
        std::lock_guard lock(state.agent.health_mutex);
        health = state.agent.connection_health;
    }
    // A cleared flag stays cleared: only a new pairing brings a new connection and flag.
    if (!health || !health->connected || !health->connected->load()) co_return;
    bool confirmed = false;
    if (auto paths = state.paths()) {
        // No lock is held while the child runs, so automation commands are never delayed by it.
        std::vector<std::string> args{std::string("browsers")};
        auto listed = co_await tolva_json(*paths, std::move(args), timings().health_limit, std::nullopt);
        confirmed = listed && listed_responsive(*listed, health->instance_id);
    }
    if (!confirmed) health->connected->store(false);
}

}  // namespace agent


}  // namespace desktop::automation
