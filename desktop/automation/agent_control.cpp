#include "desktop/automation/agent_control.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser_host/connection.hpp"
#include "desktop/automation/disabled.hpp"
#include "desktop/automation/extension.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/preview.hpp"
#include "desktop/automation/probe.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using agent::AgentRequest;
using agent::Runner;

namespace {

SkillError invalid(std::string message) { return SkillError::make("INVALID_BROWSER_COMMAND", std::move(message)); }
SkillError unprotected() {
    return SkillError::make("BROWSER_STOP_UNCONFIRMED",
                            "Browser control is stopped, but its restart protection could not be saved. Retry stopping before "
                            "closing Quillary.");
}
SkillError cleanup_unconfirmed() { return SkillError::make("BROWSER_STOP_UNCONFIRMED", "Browser session cleanup is not confirmed."); }
SkillError timed_out() { return SkillError::make("BROWSER_CONNECT_TIMEOUT", std::string(agent::kActivationTimeout)); }

bool valid_token(const std::string& token) {
    if (token.empty() || token.size() > 16384) return false;
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool optional_reference(const std::optional<std::string>& v) { return !v || agent::valid_file_reference(*v); }

std::expected<void, SkillError> check_enable(const AgentRequest& r) {
    if (auto u = agent::files::socket_url(*r.api_origin, *r.task_id); !u) return std::unexpected(u.error());
    if (!agent::valid_id(*r.account_id) || !valid_token(*r.access_token) || (r.canary && *r.canary != "grey") ||
        !optional_reference(r.run_id) || !optional_reference(r.activation_id))
        return std::unexpected(invalid("Invalid browser authentication context."));
    return {};
}

std::string client_state(const std::optional<agent::ObservedRun>& observed) {
    if (!observed) return "no_state";
    if (!observed->client_connected) return "unreported";
    return *observed->client_connected ? "connected" : "disconnected";
}

agent::ServerClient client_kind(const std::string& text) {
    if (text == "connected") return agent::ServerClient::Connected;
    if (text == "disconnected") return agent::ServerClient::Disconnected;
    if (text == "unreported") return agent::ServerClient::Unreported;
    return agent::ServerClient::NoState;
}

std::shared_ptr<Runner> make_runner(const AgentRequest& r, const std::optional<std::string>& run) {
    auto runner = std::make_shared<Runner>(*r.task_id, *r.account_id, *r.api_origin);
    runner->status.run_id = run;
    runner->status.activation_id = r.activation_id;
    return runner;
}

asio::awaitable<std::optional<agent::ObservedRun>> nothing_observed() { co_return std::nullopt; }

// Observes the task through the attempt steps that do it, when the application has them.
asio::awaitable<std::expected<std::optional<agent::ObservedRun>, SkillError>> observe_running_task(agent::AttemptSteps steps,
                                                                                                 std::shared_ptr<Runner> runner,
                                                                                                 agent::Credentials credentials) {
    if (steps.wait_for_running_task)
        if (auto w = co_await steps.wait_for_running_task(runner, credentials); !w) co_return std::unexpected(w.error());
    if (!steps.current_run) co_return co_await nothing_observed();
    co_return co_await steps.current_run(runner, credentials);
}

using CleanupStep = decltype(agent::AttemptSteps::cleanup_with_retry);

asio::awaitable<void> cleanup_to_end(CleanupStep cleanup, std::shared_ptr<Runner> runner) { co_await cleanup(std::move(runner), false); }

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> cleanup_or_deadline(CleanupStep cleanup, std::shared_ptr<Runner> runner, Clock::time_point deadline) {
    auto first = co_await (cleanup_to_end(std::move(cleanup), std::move(runner)) || sleep_until(deadline));
    co_return first.index() == 0;
}

// The previous run's cleanup within the enable's deadline: past it the cleanup is abandoned at
// its current wait (it gives the runtime back, publishes nothing and keeps what it has not
// settled); false then. The race runs on a strand of its own, so the deadline's cancellation
// reaches the cleanup on the thread that runs it.
asio::awaitable<bool> cleanup_within(CleanupStep cleanup, std::shared_ptr<Runner> runner, Clock::time_point deadline) {
    co_return co_await on_own_strand(cleanup_or_deadline(std::move(cleanup), std::move(runner), deadline));
}

asio::awaitable<void> supervise_task(FerruleState* state, agent::AttemptSteps steps, agent::SupervisionInputs inputs) {
    co_await agent::supervise(*state, std::move(steps), std::move(inputs));
}

asio::awaitable<std::expected<json, SkillError>> enable(FerruleState& state, AgentRequest r, agent::AttemptSteps steps) {
    auto deadline = Clock::now() + agent::activation_limit();
    if (auto c = check_enable(r); !c) co_return std::unexpected(c.error());
    auto paths = state.paths();
    if (!paths) co_return std::unexpected(paths.error());
    const std::string task = *r.task_id;
    auto provisional = make_runner(r, r.run_id);
    auto tracked = state.agent.track_activation(task, r.activation_id, provisional);
    if (!tracked) co_return std::unexpected(tracked.error());
    std::optional<agent::PendingActivation> pending(std::move(*tracked));
    auto gate = state.agent.activation_gate(task);
    auto guard = co_await pending->wait(task, gate->lock(), deadline);
    if (!guard) co_return std::unexpected(guard.error());
    if (auto c = pending->check(task); !c) co_return std::unexpected(c.error());
    if (state.exiting.load()) co_return std::unexpected(SkillError::make("cancelled", "Browser enablement was cancelled."));

    agent::Credentials credentials(*r.access_token, r.canary);
    auto observed = co_await pending->wait(task, observe_running_task(steps, provisional, credentials), deadline);
    if (!observed) co_return std::unexpected(observed.error());
    if (!*observed) co_return std::unexpected(observed->error());
    std::optional<agent::ObservedRun> seen = std::move(**observed);
    std::optional<std::string> run = r.run_id;
    if (seen) {
        if (r.run_id && *r.run_id != seen->run_id)
            co_return std::unexpected(SkillError::make("RUN_NOT_ACTIVE", "The Agent run changed before browser activation."));
        run = seen->run_id;
    }
    std::string client = client_state(seen);
    if (auto c = pending->check(task); !c) co_return std::unexpected(c.error());
    if (run)
        if (auto d = state.agent.check_disabled(paths->home, *r.account_id, *r.api_origin, task, *run); !d)
            co_return std::unexpected(d.error());

    if (auto existing = state.agent.current(task)) {
        if (existing->account_id != *r.account_id || existing->api_origin != *r.api_origin)
            co_return std::unexpected(invalid("Disable the previous account's browser connection first."));
        auto snap = existing->snapshot();
        bool same_run = !run || snap.run_id == run;
        if (auto c = pending->check(task); !c) co_return std::unexpected(c.error());
        if (same_run) {
            if (snap.stop_reason == "user_disabled")
                co_return std::unexpected(SkillError::make("BROWSER_NOT_READY", "Browser control was disabled for this run."));
            auto reuse = existing->reusable(client_kind(client));
            std::string decision = !reuse ? reuse.error().code : (*reuse ? "reuse" : "rebuild");
            write_backend_log_line("[browser-agent] enable task=" + task + " local=" + snap.transport + " server_client=" + client +
                                   " decision=" + decision);
            if (!reuse) co_return std::unexpected(reuse.error());
            if (*reuse) {
                {
                    std::lock_guard lock(existing->status_mutex);
                    if (existing->status.activation_id != r.activation_id) {
                        existing->status.activation_id = r.activation_id;
                        std::lock_guard preview_lock(existing->preview_mutex);
                        // A new activation shows no frame of the previous one.
                        existing->preview.frame.reset();
                        existing->preview.last_capture.reset();
                    }
                }
                co_return existing->snapshot().to_json();
            }
        }
        existing->request_stop_as("finished");
        auto previous = co_await pending->wait_for_previous(task, existing, deadline);
        if (!previous) co_return std::unexpected(previous.error());
        if (!same_run && existing->needs_cleanup()) {
            if (steps.cleanup_with_retry && !co_await cleanup_within(steps.cleanup_with_retry, existing, deadline))
                co_return std::unexpected(timed_out());
            if (existing->needs_cleanup())
                co_return std::unexpected(SkillError::make("cleanup_incomplete", "Previous browser session cleanup is not confirmed."));
        }
    }

    auto runner = make_runner(r, run);
    if (auto inserted = state.agent.insert_current(task, runner, pending->epoch, pending->generation); !inserted)
        co_return std::unexpected(inserted.error());
    pending.reset();
    auto activation = std::make_shared<agent::Readiness>();
    runner->task_started.store(true);
    agent::SupervisionInputs inputs;
    inputs.runner = runner;
    inputs.access_token = *r.access_token;
    inputs.canary = r.canary;
    inputs.profile = r.profile_id;
    inputs.deadline = deadline;
    inputs.activation = activation;
    asio::co_spawn(state.executor(), supervise_task(&state, std::move(steps), std::move(inputs)), asio::detached);
    // The one look at the outcome: past the deadline a report that comes later no longer counts,
    // so the runner asked to stop here is never one the front end was told is ready.
    auto settled = co_await activation->wait(deadline);
    if (!settled) {
        if (auto& hook = agent::enable_deadline_hook()) hook(*activation);
        runner->request_stop_as("finished");
        co_return std::unexpected(timed_out());
    }
    if (!*settled) co_return std::unexpected(SkillError::make("BROWSER_CONNECT_FAILED", "Browser activation ended."));
    if (!**settled) co_return std::unexpected((*settled)->error());
    co_return runner->snapshot().to_json();
}

std::expected<json, SkillError> status(FerruleState& state, const AgentRequest& r) {
    if (r.account_id || r.api_origin) {
        if (!r.account_id || !r.api_origin || !agent::valid_id(*r.account_id))
            return std::unexpected(invalid("Invalid browser status scope."));
        if (auto u = agent::files::socket_url(*r.api_origin, r.task_id.value_or("status")); !u) return std::unexpected(u.error());
    }
    if (r.run_id && (!r.task_id || !agent::valid_file_reference(*r.run_id)))
        return std::unexpected(invalid("Invalid browser status run."));
    json out = json::array();
    for (const auto& runner : state.agent.all_current()) {
        if (r.account_id && (runner->account_id != *r.account_id || runner->api_origin != *r.api_origin)) continue;
        auto snap = runner->snapshot();
        if (r.task_id && snap.task_id != *r.task_id) continue;
        if (r.run_id && snap.run_id != r.run_id) continue;
        out.push_back(snap.to_json());
    }
    if (out.empty() && r.account_id && r.task_id && r.run_id) {
        // A disabled attempt whose restart protection could not be saved still shows its error.
        for (const auto& runner : state.agent.pending_runners(*r.task_id)) {
            if (runner->account_id != *r.account_id || runner->api_origin != *r.api_origin || runner->stop_record_saved.load()) continue;
            auto snap = runner->snapshot();
            if (snap.task_id == *r.task_id && snap.run_id == r.run_id) out.push_back(snap.to_json());
        }
    }
    if (out.empty() && r.account_id && r.task_id && r.run_id) {
        auto paths = state.paths();
        if (!paths) return std::unexpected(paths.error());
        auto record = state.agent.disabled_status(paths->home, *r.account_id, *r.api_origin, *r.task_id, *r.run_id);
        if (!record) return std::unexpected(record.error());
        if (*record) out.push_back((*record)->to_json());
    }
    return out;
}

std::expected<std::optional<AgentState::Scope>, SkillError> stop_scope(const AgentRequest& r) {
    if (!r.account_id && !r.api_origin && !r.run_id) return std::nullopt;
    if (!r.account_id || !r.api_origin || !r.run_id || !agent::valid_id(*r.account_id) || !agent::valid_file_reference(*r.run_id))
        return std::unexpected(invalid("Invalid browser stop scope."));
    if (auto u = agent::files::socket_url(*r.api_origin, *r.task_id); !u) return std::unexpected(u.error());
    return AgentState::Scope{*r.account_id, *r.api_origin, *r.run_id};
}

asio::awaitable<std::expected<json, SkillError>> disable(FerruleState& state, AgentRequest r, agent::AttemptSteps steps) {
    std::string reason = r.reason.value_or("user_disabled");
    if ((reason != "user_disabled" && reason != "cancelled" && reason != "run_changed") || !optional_reference(r.activation_id))
        co_return std::unexpected(invalid("Invalid browser cancellation context."));
    auto scope = stop_scope(r);
    if (!scope) co_return std::unexpected(scope.error());
    std::optional<AgentState::Scope> in_scope = *scope;
    auto cancelled = state.agent.cancel_in_scope(*r.task_id, r.activation_id, reason, in_scope);
    if (!cancelled) co_return std::unexpected(cancelled.error());
    auto runner = *cancelled;
    bool restored = false;
    if (!runner && reason == "user_disabled" && in_scope) {
        auto paths = state.paths();
        if (!paths) co_return std::unexpected(paths.error());
        auto rebuilt = disabled::restore(paths->home, in_scope->account_id, in_scope->api_origin, *r.task_id, in_scope->run_id,
                                         r.activation_id);
        if (!rebuilt) co_return std::unexpected(rebuilt.error());
        runner = *rebuilt;
        restored = runner != nullptr;
    }
    if (!runner) co_return json(nullptr);
    // A runner that had already ended with sessions left to stop lost its pairing with it: the
    // cleanup pairs the extension again before it stops them.
    const bool prior = runner->ended.load() && runner->needs_cleanup();
    bool save_failed = false;
    if (reason == "user_disabled" && runner->snapshot().stop_reason == "user_disabled") {
        auto paths = state.paths();
        std::expected<void, SkillError> saved = paths ? (restored ? disabled::remember(paths->home, *runner)
                                                                  : state.agent.remember_disabled(paths->home, runner))
                                                      : std::expected<void, SkillError>(std::unexpected(paths.error()));
        if (!saved) {
            save_failed = true;
            runner->stop_record_saved.store(false);
        }
    }
    runner->request_stop_as("finished");
    co_await agent::wait_for_runner_stop(runner);
    if (runner->ended.load() && (reason == "run_changed" || reason == "user_disabled")) {
        if (runner->task_started.load() || runner->needs_cleanup() || reason == "user_disabled") {
            if (steps.cleanup_with_retry) co_await steps.cleanup_with_retry(runner, prior);
        } else {
            runner->finish_cleanup(std::nullopt);
        }
    }
    if (save_failed && !runner->stop_record_saved.load()) {
        auto error = unprotected();
        runner->fail(error);
        co_return std::unexpected(error);
    }
    if (runner->ended.load() && (reason == "run_changed" || reason == "user_disabled") && runner->needs_cleanup())
        co_return std::unexpected(cleanup_unconfirmed());
    co_return runner->snapshot().to_json();
}

// The user disables every runner: each run is remembered as disabled before the stops, so a
// restart during them cannot bring one back.
asio::awaitable<std::expected<json, SkillError>> disable_all(FerruleState& state, agent::AttemptSteps steps) {
    auto runners = state.agent.all_current();
    std::vector<bool> saved;
    for (const auto& runner : runners) {
        runner->request_stop_as("user_disabled");
        auto paths = state.paths();
        bool ok = paths && state.agent.remember_disabled(paths->home, runner).has_value();
        if (!ok) runner->stop_record_saved.store(false);
        saved.push_back(ok);
    }
    co_await agent::stop_all(state);
    for (std::size_t i = 0; i < runners.size(); ++i) {
        const auto& runner = runners[i];
        if (runner->ended.load() && steps.cleanup_with_retry) co_await steps.cleanup_with_retry(runner, false);
        if (saved[i] || runner->stop_record_saved.load()) {
            if (runner->ended.load() && runner->needs_cleanup()) co_return std::unexpected(cleanup_unconfirmed());
            continue;
        }
        auto error = unprotected();
        runner->fail(error);
        co_return std::unexpected(error);
    }
    co_return json(nullptr);
}

bool same_brand(const json& profile, std::string_view brand) {
    if (!profile.is_object()) return false;
    auto name = profile.find("browserName");
    if (name == profile.end() || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    return text.size() == brand.size() &&
           std::equal(text.begin(), text.end(), brand.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The browser profile the task's run is bound to: its current runner's, else the checkpoint's
// when one of the run's sessions is in it. A busy runtime is not waited for.
std::expected<std::optional<std::string>, SkillError> bound_profile(FerruleState& state, const AgentRequest& r) {
    if (r.task_id)
        if (auto runner = state.agent.current(*r.task_id))
            if (auto profile = agent::runner_bound_profile(*runner, *r.account_id, *r.api_origin, r.run_id)) return profile;
    if (!r.run_id) return std::nullopt;
    auto paths = state.paths();
    if (!paths) return std::unexpected(paths.error());
    auto held = state.runtime_lock.try_lock();
    if (!held) return std::nullopt;
    Runtime& rt = state.runtime;
    if (auto loaded = load_recovery(rt, *paths, *r.account_id, *r.api_origin); !loaded) return std::unexpected(loaded.error());
    if (!rt.recovery || !rt.recovery->matches(*r.account_id, *r.api_origin, std::nullopt)) return std::nullopt;
    const SessionOwner owner{*r.task_id, *r.run_id};
    for (const auto& session : rt.sessions)
        if (session.agent_owner == owner) return rt.recovery->profile_id;
    return std::nullopt;
}

asio::awaitable<std::expected<json, SkillError>> environment(FerruleState& state, AgentRequest r) {
    if (!agent::valid_id(*r.account_id) || (r.run_id && (!r.task_id || !agent::valid_file_reference(*r.run_id))))
        co_return std::unexpected(invalid("Invalid browser environment scope."));
    if (auto u = agent::files::socket_url(*r.api_origin, r.task_id.value_or("environment")); !u) co_return std::unexpected(u.error());
    if (state.host.register_host)
        if (auto registered = state.host.register_host(); !registered)
            co_return std::unexpected(SkillError::make("host_registration_failed", registered.error()));
    bool complete = false;
    auto profiles = co_await bridge::environment_profiles(state.blocking.get_executor(), timings().environment_window,
                                                          timings().environment_pause, {}, &complete);
    json browsers = json::array();
    for (const char* brand : {"chrome", "edge"}) {
        auto [installation, extension] = extension_probe::environment_evidence(brand);
        // A browser that answered through the extension is there, whatever the folders say.
        if (std::any_of(profiles.begin(), profiles.end(), [&](const json& p) { return same_brand(p, brand); }))
            installation = extension = "detected";
        browsers.push_back({{"browser", brand}, {"installation", installation}, {"extension", extension}});
    }
    auto bound = bound_profile(state, r);
    if (!bound) co_return std::unexpected(bound.error());
    co_return json{{"browsers", std::move(browsers)},
                   {"profiles", std::move(profiles)},
                   {"discoveryComplete", complete},
                   {"boundProfileId", *bound ? json(**bound) : json(nullptr)}};
}

// Never an error: whatever stands in the way of a frame gives null.
asio::awaitable<std::expected<json, SkillError>> preview_frame(FerruleState& state, AgentRequest r) {
    if (!state.host.cache_dir) co_return json(nullptr);
    auto cache = state.host.cache_dir();
    if (!cache) co_return json(nullptr);
    preview::Request request{*r.task_id, *r.account_id, *r.api_origin, *r.run_id, *r.activation_id, *r.connection_id,
                             r.revision.value_or(0)};
    co_return co_await preview::capture(state, std::move(request), *cache);
}

}  // namespace

// Pairs the extension ahead of any runner; abandoned when the application stops every runner or exits.
static asio::awaitable<std::expected<json, SkillError>> prepare(FerruleState& state, AgentRequest r) {
    if (auto u = agent::files::socket_url(r.api_origin.value_or(""), "preparation"); !u) co_return std::unexpected(u.error());
    auto paths = state.paths();
    if (!paths) co_return std::unexpected(paths.error());
    CancelToken cancel{&state.generation, state.generation.load()};
    co_return co_await agent::connect_extension(state, *paths, r.profile_id, r.account_id.value_or(""), r.api_origin.value_or(""),
                                                cancel, nullptr);
}

asio::awaitable<std::expected<json, SkillError>> agent_control(FerruleState& state, AgentRequest request, agent::AttemptSteps steps) {
    const std::string action = request.action;
    if (action == "enable") co_return co_await enable(state, std::move(request), std::move(steps));
    if (action == "status") co_return status(state, request);
    if (action == "disable") co_return co_await disable(state, std::move(request), std::move(steps));
    if (action == "disable_all") co_return co_await disable_all(state, std::move(steps));
    if (action == "prepare") co_return co_await prepare(state, std::move(request));
    if (action == "environment") co_return co_await environment(state, std::move(request));
    co_return co_await preview_frame(state, std::move(request));
}

asio::awaitable<std::expected<json, SkillError>> browser_agent_control(FerruleState& state, std::string label, std::string url,
                                                                        AgentRequest request) {
    if (auto a = authorize(label, url, state.host.asset_scheme); !a) co_return std::unexpected(a.error());
    co_return co_await agent_control(state, std::move(request), agent::default_steps(state));
}

}  // namespace desktop::automation
