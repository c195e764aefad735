#include "desktop/automation/cleanup.hpp"

#include <algorithm>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/disabled.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;

namespace {

SkillError unconfirmed(std::string message) { return SkillError::make("BROWSER_STOP_UNCONFIRMED", std::move(message)); }

std::optional<SkillError> failure_of(const std::expected<void, SkillError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

std::optional<std::string> stop_reason_of(Runner& runner) { return runner.snapshot().stop_reason; }

std::optional<std::string> profile_of(Runner& runner) {
    std::lock_guard lock(runner.profile_mutex);
    return runner.profile;
}

bool checkpoint_of(const Runtime& runtime, const Runner& runner) {
    return runtime.recovery && runtime.recovery->account_id == runner.account_id && runtime.recovery->api_origin == runner.api_origin;
}

struct Item {
    std::optional<std::string> session;
    std::string request;
};

// Requests whose session has started since are settled through that session.
void promote(Runtime& runtime, Runner& runner) {
    std::vector<std::string> pending;
    {
        std::lock_guard lock(runner.requests_mutex);
        pending.assign(runner.pending_requests.begin(), runner.pending_requests.end());
    }
    for (const auto& r : pending) {
        auto it = std::find_if(runtime.sessions.begin(), runtime.sessions.end(), [&](const Session& s) { return s.request_id == r; });
        if (it == runtime.sessions.end() || !it->id) continue;
        {
            std::lock_guard lock(runner.claims_mutex);
            runner.session_claims[*it->id] = r;
        }
        std::lock_guard lock(runner.requests_mutex);
        runner.pending_requests.erase(r);
    }
}

std::vector<Item> work_list(Runner& runner) {
    std::vector<Item> items;
    {
        std::lock_guard lock(runner.claims_mutex);
        for (const auto& [s, r] : runner.session_claims) items.push_back(Item{s, r});
    }
    std::lock_guard lock(runner.requests_mutex);
    for (const auto& r : runner.pending_requests) items.push_back(Item{std::nullopt, r});
    return items;
}

bool listed(const Runtime& runtime, const std::string& request) {
    return std::any_of(runtime.sessions.begin(), runtime.sessions.end(), [&](const Session& s) { return s.request_id == request; });
}

// Whether the runtime still lists any item; an item the runtime ties to something else refuses.
std::expected<bool, SkillError> check_ownership(const Runtime& runtime, const std::vector<Item>& items) {
    bool found = false;
    if (items.empty() || runtime.sessions.empty()) return false;
    for (const auto& item : items) {
        if (!item.session) {
            found = found || listed(runtime, item.request);
            continue;
        }
        auto it = std::find_if(runtime.sessions.begin(), runtime.sessions.end(),
                               [&](const Session& s) { return s.request_id == item.request || s.id == item.session; });
        if (it == runtime.sessions.end()) continue;
        if (it->request_id == item.request && it->id == item.session) {
            found = true;
            continue;
        }
        return std::unexpected(unconfirmed("Browser cleanup ownership changed; the current session was not stopped."));
    }
    return found;
}

// A cleanup abandoned at one of its waits (the enable's deadline) goes no further: its wait
// answered with a cancelled run rather than throwing, and the rest would save and publish as
// settled what it never confirmed. The cancellation state tells: there is no other wait between
// here and the saving to throw at.
asio::awaitable<void> end_if_abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

std::expected<void, SkillError> save_stop_record(const Paths& paths, Runner& runner) {
    if (stop_reason_of(runner) != "user_disabled") return {};
    auto r = disabled::remember(paths.home, runner);
    runner.stop_record_saved.store(r.has_value());
    if (!r)
        return std::unexpected(unconfirmed(
            "Browser control is stopped, but its restart protection could not be saved. Retry stopping before closing Quillary."));
    return {};
}

asio::awaitable<std::expected<void, SkillError>> cleanup_runtime(FerruleState& state, Runtime& runtime, Paths paths,
                                                                 std::shared_ptr<Runner> runner_ptr, bool reconnect) {
    Runner& runner = *runner_ptr;
    if (!runner.needs_cleanup() && stop_reason_of(runner) == "user_disabled") {
        auto loaded = load_recovery(runtime, paths, runner.account_id, runner.api_origin);
        if (!loaded) co_return std::unexpected(loaded.error());
        if (checkpoint_of(runtime, runner)) runner.restore_session_claims(runtime, profile_of(runner));
    }
    if (!runner.needs_cleanup()) {
        if (runner.task_started.load() && checkpoint_of(runtime, runner))
            if (auto saved = save_recovery(runtime, paths); !saved) co_return std::unexpected(saved.error());
        co_return save_stop_record(paths, runner);
    }

    auto loaded = load_recovery(runtime, paths, runner.account_id, runner.api_origin);
    if (!loaded) co_return std::unexpected(loaded.error());
    if (!checkpoint_of(runtime, runner)) co_return std::unexpected(unconfirmed("The original browser recovery state is unavailable."));
    if (!runtime.recovery) co_return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Browser recovery scope is missing."));
    const Recovery scope = *runtime.recovery;
    if (auto profile = profile_of(runner); profile && *profile != scope.profile_id)
        co_return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Browser cleanup belongs to another profile."));

    promote(runtime, runner);
    const std::vector<Item> items = work_list(runner);
    auto found = check_ownership(runtime, items);
    if (!found) co_return std::unexpected(found.error());
    if (*found) {
        std::lock_guard lock(runner.profile_mutex);
        runner.profile = scope.profile_id;
    }
    (void)save_stop_record(paths, runner);
    if (!items.empty() && !runtime.sessions.empty()) {
        for (auto& s : runtime.sessions) {
            if (std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.request == s.request_id; })) {
                s.active = false;
                s.resume_pending = false;
            }
        }
    }

    std::optional<SkillError> last;
    bool may_stop = true;
    if (*found && reconnect) {
        if (auto c = co_await connect_recovery(state, runtime, paths, scope, std::nullopt); !c) {
            last = c.error();
            may_stop = false;
        }
    }
    std::vector<Item> done;
    const bool has_profile = profile_of(runner).has_value();
    for (const auto& item : items) {
        if (listed(runtime, item.request)) {
            if (!may_stop) continue;
            auto stopped = co_await stop_request(runtime, paths, item.request);
            if (stopped) done.push_back(item);
            else last = stopped.error();
        } else if (item.session && has_profile) {
            done.push_back(item);
        } else {
            last = unconfirmed("The original pending browser request cannot be verified.");
        }
    }
    co_await end_if_abandoned();
    if (auto saved = save_recovery(runtime, paths); !saved) {
        last = saved.error();
    } else {
        for (const auto& item : done) {
            if (item.session) {
                std::lock_guard lock(runner.claims_mutex);
                runner.session_claims.erase(*item.session);
            }
            std::lock_guard lock(runner.requests_mutex);
            runner.pending_requests.erase(item.request);
        }
    }
    if (auto recorded = save_stop_record(paths, runner); !recorded) last = recorded.error();
    if (last) co_return std::unexpected(*last);
    co_return std::expected<void, SkillError>{};
}

asio::awaitable<void> cleanup_with_retry(FerruleState& state, std::shared_ptr<Runner> runner, bool reconnect) {
    {
        std::lock_guard lock(runner->observations_mutex);
        runner->observations = ObservationFiles();
    }
    auto paths = state.paths();
    if (!paths) {
        runner->fail(paths.error());
        co_return;
    }
    auto held = co_await state.runtime_lock.lock();
    auto result = co_await cleanup_runtime(state, state.runtime, *paths, runner, reconnect);
    co_await end_if_abandoned();
    state.publish(state.runtime);
    runner->finish_cleanup(failure_of(result));
}

}  // namespace desktop::automation::agent
