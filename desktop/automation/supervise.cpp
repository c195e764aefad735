#include "desktop/automation/supervise.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/automation/cleanup.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/extension.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/reconcile.hpp"
#include "desktop/automation/remote_call.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

SupervisionTimings& supervision_timings() {
    static SupervisionTimings t;
    return t;
}

namespace {

SkillError err(std::string code, std::string message) { return SkillError::make(std::move(code), std::move(message)); }
SkillError activation_timeout() { return err("BROWSER_CONNECT_TIMEOUT", std::string(kActivationTimeout)); }

asio::awaitable<void> sleep_until(Clock::time_point when) {
    asio::steady_timer t(co_await asio::this_coro::executor, when);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Every byte a header value may carry, except that the token may not hide a line break.
bool valid_credential(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The outcome of a task that another one waits for: written once, then published by the flag
// and a wake-up.
struct Outcome {
    std::optional<std::expected<void, SkillError>> value;
    std::atomic<bool> finished{false};
    Notify changed;
    bool done() const { return finished.load(std::memory_order_acquire); }
    void set(std::expected<void, SkillError> v) {
        value = std::move(v);
        finished.store(true, std::memory_order_release);
        changed.notify_all();
    }
};

// Until the outcome is there (true) or the deadline has passed (false).
asio::awaitable<bool> finished(std::shared_ptr<Outcome> out, std::optional<Clock::time_point> deadline) {
    for (;;) {
        auto seen = out->changed.epoch();
        if (out->done()) co_return true;
        if (deadline && Clock::now() >= *deadline) co_return false;
        co_await out->changed.wait(seen, deadline);
    }
}

asio::awaitable<void> session_task(SessionInputs inputs, std::shared_ptr<Outcome> out) {
    auto readiness = inputs.readiness;
    std::expected<void, SkillError> r;
    try {
        r = co_await run_session(std::move(inputs));
    } catch (const std::exception&) {
        r = std::unexpected(err("BROWSER_DISCONNECTED", "Browser connection was interrupted."));
    }
    out->set(std::move(r));
    // A session that ended unready wakes the attempt that waits for its report.
    readiness->drop();
}

// Tells the supervision task and the enable action that the runner is ready, and learns the run
// of a runner that was enabled without one.
asio::awaitable<void> run_watcher(const AttemptSteps& steps, std::optional<std::expected<void, SkillError>> report, AttemptRefs refs) {
    if (!report || !*report) co_return;
    *refs.retry_delay = supervision_timings().retry_unit;
    refs.ready->store(true);
    if (refs.activation) refs.activation->report({});
    if (refs.runner->snapshot().run_id || !steps.current_run) co_return;
    auto observed = co_await steps.current_run(refs.runner, refs.credentials);
    if (observed && *observed) (void)refs.runner->adopt_run((*observed)->run_id);
}

using ReconcileStep = decltype(AttemptSteps::reconcile_results);

// The runner's reconciliation task: each signal that the service reported an error for a result
// runs one reconciliation (signals during a run leave one more run). It does not reconcile at
// its start, and once `stop` is set it starts nothing more.
asio::awaitable<void> reconciliation(ReconcileStep reconcile, std::shared_ptr<Runner> runner, Credentials credentials,
                                     std::shared_ptr<std::atomic<bool>> stop) {
    for (;;) {
        auto seen = runner->result_notify.epoch();
        if (stop->load()) co_return;
        if (runner->result_notify.take_permit()) {
            if (reconcile) co_await reconcile(runner, credentials, stop);
            continue;
        }
        co_await runner->result_notify.wait(seen);
    }
}

}  // namespace

asio::awaitable<void> attempt_task(FerruleState& state, const AttemptSteps& steps, AttemptRefs refs, std::shared_ptr<Outcome> out);

bool retryable_connection(std::string_view code) {
    static constexpr std::string_view codes[] = {"bridge_timeout",         "bridge_unavailable",     "connection_timeout",
                                                 "browser_unavailable",    "bridge_disconnected",    "BROWSER_DISCONNECTED",
                                                 "BROWSER_CONNECT_FAILED", "BROWSER_CONNECT_TIMEOUT", "BROWSER_CONTROL_UNAVAILABLE"};
    for (auto c : codes)
        if (c == code) return true;
    return false;
}

asio::awaitable<std::expected<void, SkillError>> connection_attempt(FerruleState& state, const AttemptSteps& steps, AttemptRefs refs) {
    auto& runner = *refs.runner;
    if (steps.wait_for_running_task)
        if (auto r = co_await steps.wait_for_running_task(refs.runner, refs.credentials); !r) co_return std::unexpected(r.error());
    std::optional<ObservedRun> observed;
    if (steps.current_run) {
        auto r = co_await steps.current_run(refs.runner, refs.credentials);
        if (!r) co_return std::unexpected(r.error());
        observed = std::move(*r);
    }
    if (observed)
        if (auto a = runner.adopt_run(observed->run_id); !a) co_return std::unexpected(a.error());
    bool closed_before = runner.server_closed.exchange(false);
    if (observed && closed_before && observed->client_connected == true)
        co_return std::unexpected(err("BROWSER_CLIENT_REPLACED", "Another client took over browser control for this task."));
    auto version = co_await steps.tolva_version();
    if (!version) co_return std::unexpected(version.error());
    if (runner.stop_requested.load()) co_return std::unexpected(err("cancelled", "Browser enablement was cancelled."));
    if (*version != kRequiredVersion) co_return std::unexpected(err("version_mismatch", "The packaged Ferrule version is incompatible."));
    auto connection = co_await steps.connect_extension(*refs.profile, refs.runner, runner.call_generation.load());
    if (!connection) co_return std::unexpected(connection.error());
    if (auto it = connection->find("profile_id"); it != connection->end() && it->is_string()) {
        {
            std::lock_guard lock(runner.profile_mutex);
            runner.profile = it->get<std::string>();
        }
        if (*refs.profile) *refs.profile = it->get<std::string>();
    }
    if (!steps.connection_serves(runner) || runner.stop_requested.load() || !runner.executable())
        co_return std::unexpected(err("BROWSER_DISCONNECTED", "Local browser connection is unavailable."));
    // A stop ends the reconciliation at its next request and abandons the one in flight: a
    // slow service must not keep a stopped runner alive for a look at every retained result.
    if (steps.reconcile_results)
        co_await steps.reconcile_results(refs.runner, refs.credentials,
                                         std::shared_ptr<const std::atomic<bool>>(refs.runner, &refs.runner->stop_requested));
    if (runner.stop_requested.load()) co_return std::unexpected(err("cancelled", "Browser enablement was cancelled."));
    {
        std::lock_guard lock(runner.status_mutex);
        runner.status.connection_id.reset();
        runner.status.transport = "connecting";
        runner.status.error.reset();
    }
    auto url = files::socket_url(runner.api_origin, runner.snapshot().task_id);
    if (!url) co_return std::unexpected(url.error());
    std::string bearer = "Bearer " + refs.credentials.first;
    if (!valid_credential(bearer)) co_return std::unexpected(err("INVALID_BROWSER_COMMAND", "Invalid credential."));
    OpenRequest request;
    request.url = *url;
    request.limit = supervision_timings().open;
    request.headers.emplace_back("Authorization", bearer);
    request.headers.emplace_back("Sec-WebSocket-Protocol", std::string(kSubprotocol));
    if (refs.credentials.second) request.headers.emplace_back("X-Canary", *refs.credentials.second);
    // The connection, its time limit and the session that serves it run on one strand: the open
    // itself too, or its steps resume on another thread of the runtime as the limit's timer
    // drops the connection.
    Strand strand = asio::make_strand(state.executor());
    auto socket = co_await on_strand(strand, ControlSocket::open(strand, std::move(request)));
    if (!socket) {
        const auto& f = socket.error();
        if (f.kind == OpenFailure::Kind::Timeout)
            co_return std::unexpected(err("BROWSER_CONNECT_TIMEOUT", "Browser service connection timed out."));
        if (f.kind == OpenFailure::Kind::Status) {
            std::string code = f.status == 401                     ? "BROWSER_AUTH_EXPIRED"
                               : (f.status >= 500 && f.status <= 599) ? "BROWSER_CONNECT_FAILED"
                                                                      : "BROWSER_TASK_UNAVAILABLE";
            co_return std::unexpected(err(code, "Browser service rejected connection (HTTP " + std::to_string(f.status) + ")."));
        }
        co_return std::unexpected(err("BROWSER_CONNECT_FAILED", "Cannot connect to the browser service."));
    }
    if ((*socket)->subprotocol() != kSubprotocol) {
        (*socket)->drop();
        co_return std::unexpected(err("BROWSER_PROTOCOL_MISMATCH", "Browser service did not select protocol v1."));
    }
    auto readiness = std::make_shared<Readiness>();
    auto execute = steps.execute;
    auto runner_ref = refs.runner;
    auto credentials = refs.credentials;
    CallTask calls = [execute, runner_ref, credentials](Call call, std::uint64_t generation) {
        return execute(std::move(call), runner_ref, credentials, generation);
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(strand, session_task(SessionInputs{*socket, refs.runner, *version, readiness, std::move(calls)}, outcome),
                   asio::detached);
    // The report, or the drop at the session's end (the watcher then has nothing to do).
    if (auto report = co_await readiness->wait(std::nullopt)) co_await run_watcher(steps, *report, refs);
    co_await finished(outcome, std::nullopt);
    co_return *outcome->value;
}

asio::awaitable<void> attempt_task(FerruleState& state, const AttemptSteps& steps, AttemptRefs refs, std::shared_ptr<Outcome> out) {
    std::expected<void, SkillError> r;
    try {
        r = co_await connection_attempt(state, steps, std::move(refs));
    } catch (const std::exception&) {
        // A step that threw (a wait the pool could not start) still ends the attempt.
        r = std::unexpected(err("BROWSER_DISCONNECTED", "Browser connection was interrupted."));
    }
    out->set(std::move(r));
}

asio::awaitable<void> supervise(FerruleState& state, AttemptSteps steps, SupervisionInputs in) {
    auto runner = in.runner;
    auto activation = in.activation;
    auto answer = [&](std::expected<void, SkillError> outcome) {
        if (!activation) return;
        activation->report(std::move(outcome));
        activation.reset();
    };
    // Let go of the activation unanswered: the enable action sees it closed.
    auto close_activation = [&] {
        if (!activation) return;
        activation->drop();
        activation.reset();
    };
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto retry = supervision_timings().retry_unit;
    std::optional<std::string> profile = in.profile;
    Credentials credentials{in.access_token, in.canary};
    auto reconcile_stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(co_await asio::this_coro::executor, reconciliation(steps.reconcile_results, runner, credentials, reconcile_stop),
                   asio::detached);
    for (;;) {
        if (runner->stop_requested.load() || state.exiting.load()) break;
        if (activation && activation->poll()) activation.reset();  // answered by a watcher
        if (activation && Clock::now() >= in.deadline) {
            runner->request_stop_as("finished");
            answer(std::unexpected(activation_timeout()));
            break;
        }
        AttemptRefs refs{runner, credentials, &profile, &retry, ready, activation};
        std::expected<void, SkillError> outcome;
        if (!activation) {
            outcome = co_await connection_attempt(state, steps, refs);
        } else {
            // The attempt runs as its own task so the deadline can be watched beside it; it is
            // always awaited to its end.
            auto result = std::make_shared<Outcome>();
            asio::co_spawn(co_await asio::this_coro::executor, attempt_task(state, steps, refs, result), asio::detached);
            bool timed_out = false;
            if (!co_await finished(result, in.deadline) && !ready->load()) {
                timed_out = true;
                runner->request_stop_as("finished");
            }
            co_await finished(result, std::nullopt);
            outcome = timed_out ? std::expected<void, SkillError>(std::unexpected(activation_timeout())) : *result->value;
        }
        if (activation && activation->poll()) activation.reset();
        if (!outcome) runner->fail(outcome.error());
        if (runner->stop_requested.load() || runner->snapshot().transport == "closed") {
            if (!outcome) answer(std::unexpected(outcome.error()));
            else close_activation();
            break;
        }
        if (!outcome && !retryable_connection(outcome.error().code)) {
            const auto& code = outcome.error().code;
            if (code == "TASK_STOPPED" || code == "RUN_NOT_ACTIVE" || code == "BROWSER_TASK_NOT_RUNNING" ||
                code == "BROWSER_TASK_UNAVAILABLE")
                runner->request_stop_as("run_changed");
            else if (code == "BROWSER_CLIENT_REPLACED")
                runner->request_stop_as("replaced");
            answer(std::unexpected(outcome.error()));
            break;
        }
        {
            std::lock_guard lock(runner->status_mutex);
            runner->status.transport = "connecting";
        }
        auto wake = Clock::now() + retry;
        if (activation && in.deadline < wake) wake = in.deadline;
        co_await sleep_until(wake);
        retry = std::min(retry * 2, supervision_timings().retry_cap);
    }
    if (steps.release_initial_connection) co_await steps.release_initial_connection(runner);
    std::optional<std::string> reason;
    {
        std::lock_guard lock(runner->stop_reason_mutex);
        reason = runner->stop_reason;
    }
    if (reason == "user_disabled" || reason == "run_changed" || reason == "replaced") {
        if (steps.cleanup_with_retry) co_await steps.cleanup_with_retry(runner, false);
    } else if (runner->stop_requested.load()) {
        std::lock_guard lock(runner->status_mutex);
        runner->status.transport = "closed";
    }
    answer(std::unexpected(err("cancelled", "Browser activation ended.")));
    reconcile_stop->store(true);
    runner->result_notify.notify_all();
    runner->ended.exchange(true);
    runner->stop_notify.notify_all();
}

namespace {

// Until the runner has ended or `deadline` has passed.
asio::awaitable<void> wait_until_ended(std::shared_ptr<Runner> runner, Clock::time_point deadline) {
    for (;;) {
        auto seen = runner->stop_notify.epoch();
        if (runner->ended.load() || Clock::now() >= deadline) co_return;
        co_await runner->stop_notify.wait(seen, deadline);
    }
}

}  // namespace

asio::awaitable<void> wait_for_runner_stop(std::shared_ptr<Runner> runner) {
    co_await wait_until_ended(std::move(runner), Clock::now() + supervision_timings().stop_wait);
}

asio::awaitable<void> stop_runner(std::shared_ptr<Runner> runner) {
    runner->request_stop_as("finished");
    co_await wait_for_runner_stop(std::move(runner));
}

asio::awaitable<void> stop_all(FerruleState& state) {
    state.agent.advance();
    ++state.generation;
    auto runners = state.agent.all_current();
    for (auto& r : runners) r->request_stop_as("finished");
    // One clock for all of them: the runners stop side by side, so waiting for each in turn
    // against the same deadline ends when the last has ended or the deadline has passed.
    const auto deadline = Clock::now() + supervision_timings().stop_wait;
    for (auto& r : runners) co_await wait_until_ended(r, deadline);
}

namespace {

asio::awaitable<std::expected<std::string, SkillError>> packaged_version(FerruleState* st) {
    auto paths = st->paths();
    if (!paths) co_return std::unexpected(paths.error());
    co_return co_await tolva_version(*paths);
}

asio::awaitable<std::expected<json, SkillError>> connect_for_runner(FerruleState* st, std::optional<std::string> profile,
                                                                    std::shared_ptr<Runner> runner, std::uint64_t generation) {
    auto paths = st->paths();
    if (!paths) co_return std::unexpected(paths.error());
    // The runner stays alive through the call, so its counter may be watched.
    CancelToken cancel{&runner->call_generation, generation};
    co_return co_await connect_extension(*st, *paths, std::move(profile), runner->account_id, runner->api_origin, cancel, runner);
}

// Gives back the pairing and daemon a runner's own activation brought up, unless a session
// registered on them or someone else holds them now.
asio::awaitable<void> release_initial(FerruleState* st, std::shared_ptr<Runner> runner) {
    auto paths = st->paths();
    if (!paths) co_return;
    auto guard = co_await st->runtime_lock.lock();
    auto& rt = st->runtime;
    std::shared_ptr<std::atomic<bool>> token;
    {
        std::lock_guard lock(runner->initial_mutex);
        token = std::move(runner->initial_connection);
        runner->initial_connection.reset();
    }
    // Holders besides this runner and the runtime mean someone else took the pairing over.
    if (token && !token->load() && token == rt.initial_connection && token.use_count() <= 2) {
        rt.initial_connection.reset();
        std::shared_ptr<std::atomic<bool>> bound;
        {
            std::lock_guard lock(runner->bound_mutex);
            bound = runner->bound_connection;
        }
        if (rt.sessions.empty() && (!rt.connection || (bound && rt.connection->ready == bound))) {
            auto cleared = clear_recovery(rt, *paths);
            auto killed = co_await kill_daemon(rt);
            if (!cleared) runner->fail(cleared.error());
            else if (!killed) runner->fail(killed.error());
        }
    }
    st->publish(rt);
}

}  // namespace

AttemptSteps default_steps(FerruleState& state) {
    AttemptSteps s;
    FerruleState* st = &state;
    use_task_checks(s, state);
    s.tolva_version = [st]() { return packaged_version(st); };
    s.connect_extension = [st](std::optional<std::string> profile, std::shared_ptr<Runner> runner, std::uint64_t generation) {
        return connect_for_runner(st, std::move(profile), std::move(runner), generation);
    };
    s.connection_serves = [st](const Runner& runner) {
        std::lock_guard lock(st->agent.health_mutex);
        const auto& health = st->agent.connection_health;
        return health && health->account_id == runner.account_id && health->api_origin == runner.api_origin;
    };
    s.reconcile_results = [st](std::shared_ptr<Runner> runner, Credentials c, std::shared_ptr<const std::atomic<bool>> stop) {
        return reconcile_results(*st, std::move(runner), std::move(c.first), std::move(c.second), std::move(stop));
    };
    s.execute = [st](Call call, std::shared_ptr<Runner> runner, Credentials c, std::uint64_t generation) {
        return execute_call(std::move(call), std::move(runner), *st, std::move(c.first), generation, std::move(c.second));
    };
    s.release_initial_connection = [st](std::shared_ptr<Runner> runner) { return release_initial(st, std::move(runner)); };
    s.cleanup_with_retry = [st](std::shared_ptr<Runner> runner, bool reconnect) {
        return cleanup_with_retry(*st, std::move(runner), reconnect);
    };
    return s;
}

}  // namespace desktop::automation::agent
