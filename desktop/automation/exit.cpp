#include "desktop/automation/exit.hpp"

#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "desktop/automation/daemon.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/supervise.hpp"

namespace desktop::automation {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, SkillError>> suspend(Runtime& rt, Paths paths) {
    if (!rt.recovery) {
        auto r = co_await stop_all(rt, paths);
        if (!r) co_return std::unexpected(r.error());
        co_return std::expected<void, SkillError>{};
    }
    std::vector<std::string> unclaimed;
    for (const auto& s : rt.sessions)
        if (!s.active && !s.resume_pending) unclaimed.push_back(s.request_id);
    for (const auto& id : unclaimed) (void)co_await stop_request(rt, paths, id);
    auto saved = save_recovery(rt, paths);
    if (rt.connection) {
        Connection c = std::move(*rt.connection);
        rt.connection.reset();
        co_await suspend_connection(std::move(c));
    }
    co_return saved;
}

asio::awaitable<void> shutdown(FerruleState& state) {
    state.exiting.store(true);
    ++state.generation;
    // Every runner ends (or the stop wait passes) before the runtime is taken: a runner's end
    // needs the runtime itself.
    co_await agent::stop_all(state);
    auto guard = co_await state.runtime_lock.lock();
    Runtime& rt = state.runtime;
    auto paths = state.paths();
    if (paths) {
        if (auto r = co_await suspend(rt, *paths); !r) std::fprintf(stderr, "[ferrule] exit cleanup: %s\n", r.error().message.c_str());
    }
    if (rt.connection) {
        Connection c = std::move(*rt.connection);
        rt.connection.reset();
        co_await close_connection(std::move(c));
    }
    if (auto k = co_await kill_daemon(rt); !k) std::fprintf(stderr, "[ferrule] exit daemon cleanup: %s\n", k.error().message.c_str());
    state.exit_ready.store(true);
}

void shutdown_with_budget(FerruleState& state, std::function<void()> done) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [once, done = std::move(done)] {
        if (!once->exchange(true) && done) done();
    };
    auto timer = std::make_shared<asio::steady_timer>(state.executor(), timings().exit_budget);
    timer->async_wait([timer, finish](const boost::system::error_code& ec) {
        if (ec) return;
        kill_owned_daemons();
        finish();
    });
    asio::co_spawn(state.executor(), shutdown(state), [timer, finish](std::exception_ptr) {
        timer->cancel();
        finish();
    });
}

namespace {

// A thread the cleanup may need: the runtime's own, its short file work's and its long waits'.
bool runtime_thread(FerruleState& state) {
    return state.io.get_executor().running_in_this_thread() || state.blocking.get_executor().running_in_this_thread() ||
           state.waits.running_in_this_thread();
}

void exit_after_cleanup(FerruleState& state, int exit_code) {
    FerruleState* s = &state;
    shutdown_with_budget(state, [s, exit_code] {
        s->exit_ready.store(true);
        if (s->host.exit_app) s->host.exit_app(exit_code);
    });
}

}  // namespace

bool request_exit(FerruleState& state, const std::function<void()>& prevent, std::optional<int> code) {
    if (state.exit_ready.load()) return false;
    bool was = state.exiting.exchange(true);
    if (code == kRestartExitCode) {
        // The application's run-event handler asks on the main thread, which waits for the
        // cleanup here. A thread of the runtime must not: the cleanup and the budget's timer
        // run on those very threads, so it would wait on itself for as long as the budget, or
        // for ever once all of them wait. There the restart is held like any exit and asked for
        // again once the cleanup is done.
        if (runtime_thread(state)) {
            if (prevent) prevent();
            ++state.generation;
            exit_after_cleanup(state, kRestartExitCode);
            return true;
        }
        std::promise<void> done;
        auto fut = done.get_future();
        shutdown_with_budget(state, [&done] { done.set_value(); });
        fut.wait();
        return false;
    }
    if (prevent) prevent();
    if (was) return true;
    ++state.generation;
    exit_after_cleanup(state, code.value_or(0));
    return true;
}

}  // namespace desktop::automation
