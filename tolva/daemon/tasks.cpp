/*
 * Runs the daemon's background jobs. Coroutines on the caller's executor wake on steady timers to
 * decide when an idle daemon may exit, to drop browsers that have gone silent and to drive the
 * session idle reaper; they share the registries in `DaemonState`, which carry their own locks.
 * Two further jobs block on files or sleep, so they run on threads and never touch that state: one
 * deletes files left beside the executable by an update, the other syncs installed skills.
 */
#include "tolva/daemon/tasks.hpp"

#include "tolva/skill_install/harness.hpp"
#include "tolva/skill_install/sync.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/log.hpp"
#include "tolva/daemon/sessions/reaper.hpp"

namespace tolva::daemon::tasks {

namespace asio = boost::asio;

namespace {
constexpr std::string_view START_TARGET = "tolva::daemon::start";

// Takes an absolute time, so the loops below keep a fixed rhythm however long each pass takes. A
// cancelled wait throws through `use_awaitable`, which is how these endless loops can be ended.
asio::awaitable<void> wait_until(asio::steady_timer& timer, SteadyTime at) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
}

// Signal 0 delivers nothing and only probes whether the process exists. EPERM still means it is
// alive, just not ours to signal. Zero and negative pids are ruled out first because `kill` would
// take them as process groups.
bool owner_gone(std::int64_t pid) {
    if (pid <= 0) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
    return errno != EPERM;
}
}  // namespace

// A quarter of the threshold, but at least 250 ms: 60 s is checked every 15 s, while 400 ms gives
// 250 ms rather than 100 ms.
Duration idle_check_period(Duration daemon_idle) {
    return std::max<Duration>(daemon_idle / 4, std::chrono::milliseconds(250));
}

// Completes only with true, once no connection is open, the quiet time has reached `daemon_idle`
// and neither browsers nor sessions are registered.
asio::awaitable<bool> idle_exit(Duration daemon_idle, std::shared_ptr<DaemonState> state,
                                std::shared_ptr<IpcActivityState> activity) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (state->options.server) {
        // Server mode never exits for idleness.
        for (;;) co_await wait_until(timer, SteadyTime::max());
    }
    auto period = idle_check_period(daemon_idle);
    // The first check is due at once, not after one period.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await wait_until(timer, next);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        bool idle;
        {
            // The lock covers only this block, so it is released before the registries take their
            // own locks and is never held across a `co_await`.
            std::lock_guard lock(activity->mutex);
            auto now = std::chrono::steady_clock::now();
            auto quiet = now > activity->last_activity ? now - activity->last_activity : Duration::zero();
            idle = activity->open_connections == 0 && quiet >= daemon_idle;
        }
        if (idle && state->browsers->len() == 0 && state->sessions->len() == 0) {
            common::log::info(START_TARGET, "daemon exceeded idle threshold; exiting",
                              {{"idle_secs", static_cast<std::uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::seconds>(daemon_idle).count())}});
            co_return true;
        }
    }
}

// The stale list is a snapshot, and a browser may register again before its turn comes. The
// generation check then removes nothing, and the `continue` leaves the new connection and its
// sessions alone.
void reap_stale_browsers(DaemonState& state) {
    for (auto& stale : state.browsers->stale_browsers(state.options.liveness_window)) {
        auto removed = state.browsers->reap_if_generation_matches(stale.id, stale.generation);
        if (!removed) continue;
        // Calls still waiting on the silent browser end now rather than at their deadlines.
        removed->pending->close();
        // Its link ends too: an extension that wakes up (a laptop resuming) finds it closed and
        // reconnects at once, instead of talking on a link the daemon no longer serves.
        if (removed->disconnect) removed->disconnect();
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(removed->idle_for()).count();
        common::log::warn(START_TARGET, "reaping unresponsive browser (no heartbeat within liveness window)",
                          {{"id", stale.id}, {"idle_secs", static_cast<std::uint64_t>(idle)}});
        state.purge_sessions_of_browser(stale.id, "browser_disconnected", "purged session on browser liveness timeout");
    }
}

asio::awaitable<void> browser_liveness_reaper(std::shared_ptr<DaemonState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->options.liveness_interval);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        co_await wait_until(timer, next);
        next += period;
        reap_stale_browsers(*state);
    }
}

// Zero gives the longest period, 30 s. Otherwise it is a quarter of the limit, held between 100 ms
// and 30 s: 20 s gives 5 s, 10 minutes gives 30 s, 200 ms gives 100 ms.
Duration session_idle_period(Duration session_idle) {
    if (session_idle == Duration::zero()) return std::chrono::seconds(30);
    return std::clamp<Duration>(session_idle / 4, std::chrono::milliseconds(100), std::chrono::seconds(30));
}

asio::awaitable<void> session_idle_reaper(std::shared_ptr<DaemonState> state) {
    // Read before `state` is moved into the reaper below.
    auto period = session_idle_period(state->options.session_idle);
    co_await sessions::run_session_idle_reaper(std::move(state), period);
}

// For an executable named `tolva`, `.tolva.old-1234-x` is listed with owner 1234 and
// `.tolva.new-abc` without an owner. A directory that cannot be opened yields an empty list.
std::vector<Leftover> find_leftovers(const std::filesystem::path& executable) {
    std::vector<Leftover> out;
    auto dir = executable.parent_path();
    auto name = executable.filename().string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto file = entry.path().filename().string();
        for (std::string_view kind : {".old-", ".new-"}) {
            auto prefix = "." + name + std::string(kind);
            if (!file.starts_with(prefix)) continue;
            auto rest = std::string_view(file).substr(prefix.size());
            auto digits = rest.substr(0, rest.find('-'));
            std::optional<std::int64_t> owner;
            // At most 18 digits, so the value fits in 64 bits and `stoll` cannot throw.
            if (!digits.empty() && digits.size() < 19 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                owner = std::stoll(std::string(digits));
            out.push_back({entry.path(), owner});
        }
    }
    return out;
}

// Polls until the replaced process is gone or `wait_limit` has passed, then cleans up either way.
void remove_update_leftovers_after(std::optional<std::uint32_t> replaces_pid, std::filesystem::path executable,
                                   Duration wait_limit) {
    // The cast turns values above the signed 32-bit range negative, so they skip the wait just as
    // zero does.
    if (replaces_pid && static_cast<std::int32_t>(*replaces_pid) > 0) {
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!owner_gone(*replaces_pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& l : find_leftovers(executable)) {
        // A file whose owner still runs is kept; one without a readable owner is removed.
        if (l.owner && !owner_gone(*l.owner)) continue;
        std::error_code ec;
        std::filesystem::remove(l.path, ec);
    }
}

// Detached because the wait may take a while; the thread holds its own copies of the pid and path,
// so it needs nothing from the caller.
void spawn_update_leftover_cleanup(std::optional<std::uint32_t> replaces_pid) {
    auto exe = current_executable();
    if (!exe) return;
    std::thread([replaces_pid, exe = *exe] { remove_update_leftovers_after(replaces_pid, exe); }).detach();
}

// The caller must join or detach the returned thread, since destroying a joinable one terminates
// the process.
std::thread spawn_skill_sync_task() {
    return std::thread([] {
        constexpr std::string_view target = "tolva::daemon::skill_sync";
        // An exception leaving the thread function would end the whole daemon, so a failed sync is
        // only logged.
        try {
            auto home = skill_install::harness::home_dir();
            if (!home) {
                common::log::warn(target, "skill sync skipped: cannot resolve $HOME", {{"error", "could not resolve home directory"}});
                return;
            }
            auto report = skill_install::sync::sync_installed_skills(*home);
            for (auto id : report.synced) common::log::info(target, "skill synced", {{"harness", skill_install::as_str(id)}});
            for (const auto& [id, reason] : report.paused)
                common::log::warn(target, "skill auto-update paused; content preserved; run `tolva doctor` for options",
                                  {{"harness", skill_install::as_str(id)}, {"reason", skill_install::pause_reason_text(reason)}});
            for (const auto& [id, text] : report.failed)
                common::log::warn(target, "skill sync failed", {{"harness", skill_install::as_str(id)}, {"error", text}});
            if (!report.up_to_date.empty())
                common::log::debug(target, "skill already up to date", {{"count", static_cast<std::uint64_t>(report.up_to_date.size())}});
        } catch (const std::exception& e) {
            common::log::warn(target, "skill sync task panicked", {{"error", e.what()}});
        }
    });
}

// The link is read once and the result kept, failure included. Later calls return the same path
// even if the file has since been renamed or replaced, when the link itself would read
// differently.
std::optional<std::filesystem::path> current_executable() {
    static std::once_flag once;
    static std::optional<std::filesystem::path> path;
    std::call_once(once, [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) path = std::move(p);
    });
    return path;
}

}  // namespace tolva::daemon::tasks
