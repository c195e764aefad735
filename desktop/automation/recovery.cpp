// The recovery task and session resumption after a restart or a lost connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"

namespace desktop::automation {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, SkillError>> connect_recovery(FerruleState& state, Runtime& rt, Paths paths,
                                                                  Recovery recovery, Cancel cancel) {
    auto r = co_await auto_connect(state, rt, paths, recovery.account_id, recovery.api_origin, recovery.profile_id, cancel);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, SkillError>{};
}

asio::awaitable<std::expected<void, SkillError>> resume_sessions_for(Runtime& rt, Paths paths, Cancel cancel,
                                                                     std::optional<std::string> wanted) {
    if (!rt.recovery) co_return std::expected<void, SkillError>{};
    bool any = false;
    for (const auto& s : rt.sessions) any = any || s.active || s.resume_pending;
    if (!any) co_return std::expected<void, SkillError>{};
    if (!rt.connection) co_return std::unexpected(checkpoint_error("browser is offline"));
    std::string browser = rt.connection->browser_id;
    auto listed = co_await tolva_json(paths, words("session", "list"), std::chrono::seconds(5), cancel);
    if (!listed) co_return std::unexpected(listed.error());
    if (!listed->is_array()) co_return std::unexpected(checkpoint_error("invalid session list"));
    const auto list = *listed;
    auto shows = [&](const Session& s) {
        for (const auto& e : list) {
            if (!key_is(e, "browser_instance_id", browser)) continue;
            bool is_text = e.is_object() && e.contains("session_id") && e["session_id"].is_string();
            if (s.id ? (is_text && e["session_id"] == *s.id) : !is_text) return true;
        }
        return false;
    };
    auto s0 = rt.selected;
    std::optional<std::string> i0;
    if (const Session* sel = selected_session(rt)) i0 = sel->id;
    std::vector<Session> candidates;
    for (const auto& s : rt.sessions)
        if ((s.active || s.resume_pending) && (!wanted || s.id == wanted) && (s.resume_pending || !shows(s)))
            candidates.push_back(s);
    if (candidates.empty()) co_return std::expected<void, SkillError>{};
    std::optional<SkillError> first;
    for (const auto& c : candidates) {
        if (!c.id) continue;
        std::expected<void, SkillError> outcome;
        if (c.resume_pending && shows(c)) {
            outcome = co_await confirm_resume(rt, paths, c.request_id, *c.id, cancel);
        } else {
            std::erase_if(rt.sessions, [&](const Session& s) { return s.request_id == c.request_id; });
            StartOptions options{browser, c.name, c.id, false, std::nullopt, std::nullopt};
            auto r = co_await start_or_resume(rt, paths, std::move(options), cancel);
            if (!r) outcome = std::unexpected(r.error());
        }
        bool kept = false;
        for (auto& s : rt.sessions) {
            if (s.id == c.id) {
                s.output_directory = c.output_directory;
                s.agent_owner = c.agent_owner;
                kept = true;
                break;
            }
        }
        if (!outcome) {
            if (!kept) rt.sessions.push_back(c);
            if (!first) first = outcome.error();
        }
    }
    if (wanted && !i0) {
        rt.selected = s0;
    } else {
        for (const auto& s : rt.sessions) {
            if (s.id == i0) {
                rt.selected = s.request_id;
                break;
            }
        }
    }
    if (auto saved = save_recovery(rt, paths); !saved) co_return std::unexpected(saved.error());
    if (first) co_return std::unexpected(*first);
    co_return std::expected<void, SkillError>{};
}

asio::awaitable<std::expected<void, SkillError>> resume_sessions(Runtime& rt, Paths paths, Cancel cancel, bool selected_only) {
    if (!selected_only) co_return co_await resume_sessions_for(rt, paths, cancel, std::nullopt);
    const Session* sel = selected_session(rt);
    if (!sel || !sel->id) co_return std::expected<void, SkillError>{};
    co_return co_await resume_sessions_for(rt, paths, cancel, sel->id);
}

asio::awaitable<std::expected<void, SkillError>> recover(FerruleState& state, Runtime& rt, Paths paths, Cancel cancel,
                                                         bool selected_only) {
    if (rt.agent_hold && !rt.agent_hold->load()) co_return std::expected<void, SkillError>{};
    if (!rt.recovery) co_return std::expected<void, SkillError>{};
    Recovery copy = *rt.recovery;
    if (auto r = co_await connect_recovery(state, rt, paths, std::move(copy), cancel); !r) co_return r;
    co_return co_await resume_sessions(rt, paths, cancel, selected_only);
}

namespace {

asio::awaitable<void> recovery_task(FerruleState* state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(timings().recovery_period);
        co_await timer.async_wait(asio::use_awaitable);
        if (state->exiting.load()) continue;
        co_await agent::check_health(*state);
        if (!state->claim_instance()) continue;
        auto guard = state->runtime_lock.try_lock();
        if (!guard) continue;
        Runtime& rt = state->runtime;
        if (!rt.recovery) continue;
        auto paths = state->paths();
        if (!paths) continue;
        auto r = co_await recover(*state, rt, *paths, state->token(), false);
        rt.recovery_error = r ? std::nullopt : std::optional(r.error().message);
        state->publish(rt);
    }
}

}  // namespace

void start_recovery(FerruleState& state) {
    if (state.recovery_started.exchange(true)) return;
    asio::co_spawn(state.executor(), recovery_task(&state), asio::detached);
}

}  // namespace desktop::automation
