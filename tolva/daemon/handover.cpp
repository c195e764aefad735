/*
 * Checks periodically for a new version, installs it through registered hooks and hands the port
 * over to a freshly started daemon. spawn_update_check_task runs the loop on a detached thread;
 * when a check reports an install, start_replacement_job spawns the child and leaves the started
 * transaction in the shared slot, and only then does handover_notify fire. complete_handover takes
 * such a transaction, gives up the daemon lock and waits for the replacement to answer; on failure
 * it restores the old executable and tries to serve again. restart_daemon uses the same wait for a
 * start without a predecessor. abandon_transaction undoes a transaction that will not be
 * completed.
 */
#include "tolva/daemon/handover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <cctype>
#include <condition_variable>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/tasks.hpp"
#include "tolva/protocol/version.hpp"

namespace tolva::daemon::handover {

namespace {

constexpr std::string_view TASK_TARGET = "tolva::daemon::update";
constexpr std::string_view HANDOVER_TARGET = "tolva::daemon::start::handover";
using Clock = std::chrono::steady_clock;

std::mutex hooks_mutex;
std::optional<UpdateHooks> registered_hooks;

// Returns a copy, so the hooks run without the mutex being held, and a task already started keeps
// its own set when set_update_hooks is called again.
std::optional<UpdateHooks> hooks() {
    std::lock_guard lock(hooks_mutex);
    return registered_hooks;
}

std::uint64_t epoch_secs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, because a negative count cast to unsigned would turn into a
    // huge number. tick uses clock_before_epoch to recognise that case.
    return now.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) : 0;
}

bool clock_before_epoch() { return std::chrono::system_clock::now().time_since_epoch().count() < 0; }

// The update task's notice memory: the same warning is not repeated for the same version.
struct LastNotice {
    std::string version;
    CheckOutcome::Kind kind;
};

}  // namespace

bool auto_update_env() {
    const char* env = std::getenv("TOLVA_AUTO_UPDATE");
    if (!env) return true;
    std::string_view v(env);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // Only "off", in any letter case and with surrounding white space, turns updates off. An unset
    // or empty variable, "0" and "no" all leave them on.
    return !(v.size() == 3 && lower(v[0]) == 'o' && lower(v[1]) == 'f' && lower(v[2]) == 'f');
}

namespace {

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

// Collected exit status of the child, without blocking; an error when the wait itself fails.
std::expected<bool, Error> child_ended(DaemonChild& child) {
    // A child can be collected only once; a second waitpid on its pid would fail. The stored
    // status therefore answers later calls.
    if (child.exit_status) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_err("check the new daemon", errno));
    if (r == 0) return false;
    child.exit_status = status;
    return true;
}

// Waits for the awaited daemon: the predecessor's completion and the replacement start share it.
std::expected<DaemonInfo, Error> wait_for_replacement(DaemonChild& child, std::optional<std::uint32_t> exclude,
                                                      const ReplacementExpectation& expect, const HandoverTimings& t) {
    // Success depends on what the probe finds, not on the child: a daemon with the expected
    // version and port counts even if its pid is not child.pid. The deadline is looked at only
    // after a probe, so even a zero wait probes once.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(t.replacement_wait);
    std::string description;
    // Keeps the last differing daemon seen. A later probe that finds nothing does not clear it, so
    // the message may name a daemon that has gone by then.
    auto describe = [&] { return description.empty() ? std::string() : "; meanwhile a different daemon answered: " + description; };
    for (;;) {
        auto p = probe_replacement(exclude, expect, t.probe_limit);
        if (p.kind == ReplacementProbe::Kind::Ready) return p.info;
        if (p.kind == ReplacementProbe::Kind::Different) description = p.description;
        auto ended = child_ended(child);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) {
            // A matching daemon may have come up between the first probe and the child's end, so
            // one more probe decides before the exit is reported as a failure.
            auto last = probe_replacement(exclude, expect, t.probe_limit);
            if (last.kind == ReplacementProbe::Kind::Ready) return last.info;
            if (last.kind == ReplacementProbe::Kind::Different) description = last.description;
            return std::unexpected(Error(fmt::format("the new daemon (pid {}) exited with {} before it was ready{}{}", child.pid,
                                                     exit_status_text(*child.exit_status),
                                                     read_replacement_failure(static_cast<std::uint32_t>(child.pid)),
                                                     describe())));
        }
        if (Clock::now() >= deadline) {
            // The child is killed and collected before its failure note is read for the message.
            // Reading also deletes the note, so it can be used only once.
            stop_replacement(child);
            return std::unexpected(Error(fmt::format("the new daemon (pid {}) was not ready within {} and was stopped{}{}",
                                                     child.pid, probe::format_duration(t.replacement_wait),
                                                     read_replacement_failure(static_cast<std::uint32_t>(child.pid)),
                                                     describe())));
        }
        std::this_thread::sleep_for(t.poll);
    }
}

}  // namespace

void set_update_hooks(UpdateHooks h) {
    std::lock_guard lock(hooks_mutex);
    registered_hooks = std::move(h);
}

// ---------------------------------------------------------------- the periodic check

namespace {

// One tick; true when a replacement was started and the task ends.
bool tick(DaemonState& state, const AbortToken& handover_notify, const std::shared_ptr<TransactionSlot>& slot,
          const std::shared_ptr<std::atomic<bool>>& stopping, std::uint16_t port, const UpdateHooks& h,
          const std::filesystem::path& cache_path, const std::optional<std::filesystem::path>& executable,
          const HandoverTimings& timings, std::optional<LastNotice>& last_notice) {
    // Only a readable time can skip the check. An unreadable cache, or one that holds no time,
    // goes on to a full check.
    auto checked = h.cache_checked_at(cache_path);
    if (!checked) {
        common::log::warn(TASK_TARGET, "update cache unreadable; will refresh it", {{"error", checked.error().chain()}});
    } else if (*checked) {
        std::uint64_t now = epoch_secs();
        std::uint64_t at = **checked;
        // A time in the future counts as age 0: with now = 1000 and at = 1600 the unsigned
        // subtraction would wrap, so the cache is taken as fresh instead. A clock before 1970 also
        // skips the check, as no age can be worked out from it.
        std::uint64_t age = now > at ? now - at : 0;
        auto fresh_secs = std::chrono::duration_cast<std::chrono::seconds>(timings.fresh_cache).count();
        if (clock_before_epoch() || age <= static_cast<std::uint64_t>(fresh_secs)) {
            common::log::debug(TASK_TARGET, "update cache still fresh; skipping update check");
            return false;
        }
    }
    CheckInputs in;
    in.cache_path = cache_path;
    in.executable = executable;
    in.sessions = state.sessions->len();
    in.slot = slot;
    in.stopping = stopping;
    // With updates switched off or the executable unknown, the check may only hint. Otherwise a
    // daemonized process may install, while one started in the foreground asks for TerminalOwned.
    in.mode = !auto_update_env() || !executable ? UpdateMode::HintOnly
              : state.options.daemonized         ? UpdateMode::Install
                                                 : UpdateMode::TerminalOwned;
    auto result = h.check(in);
    if (!result) {
        common::log::warn(TASK_TARGET, "periodic update check failed", {{"error", result.error().chain()}});
        return false;
    }
    const CheckOutcome& out = *result;
    using Kind = CheckOutcome::Kind;
    switch (out.kind) {
        case Kind::UpToDate:
            common::log::info(TASK_TARGET, "periodic update check refreshed cache (already up to date)");
            return false;
        case Kind::HintOnly:
            common::log::info(TASK_TARGET, "periodic update check found a new version; auto-update off, CLI hint only",
                              {{"latest", out.latest}});
            return false;
        case Kind::BelongsToTerminal:
        case Kind::CannotInstall: {
            // Version and kind are both compared, so a repeat is silent, while a newer version or
            // a change of kind is reported again. The early return also leaves out the skip record
            // below. The memory belongs to update_check_loop and starts empty with each task.
            if (last_notice && last_notice->version == out.latest && last_notice->kind == out.kind) return false;
            bool not_writable = out.kind == Kind::CannotInstall;
            if (executable && !out.skip_recorded) h.record_skip(out.latest, not_writable, out.error, *executable);
            if (not_writable)
                common::log::warn(TASK_TARGET, "a new tolva version is available, but tolva cannot install it next to its executable",
                                  {{"latest", out.latest},
                                   {"error", out.error.value_or("")},
                                   {"hint", executable ? fmt::format("update {} with the installer or package manager that put it there",
                                                                     executable->string())
                                                       : std::string()}});
            else
                common::log::warn(TASK_TARGET,
                                  "a new tolva version is available; this daemon belongs to its terminal or supervisor, so run "
                                  "`tolva update` and restart it there",
                                  {{"latest", out.latest}});
            last_notice = LastNotice{out.latest, out.kind};
            return false;
        }
        case Kind::Postponed:
            common::log::info(TASK_TARGET, "auto-update postponed: agent session(s) active; will retry on the next tick",
                              {{"latest", out.latest}, {"sessions", static_cast<std::uint64_t>(out.sessions)}});
            return false;
        case Kind::FailedRecently:
            common::log::info(TASK_TARGET,
                              "auto-update of this version failed recently; see `tolva doctor`, or run `tolva update` to retry now",
                              {{"latest", out.latest}, {"retry_after_epoch_secs", out.retry_after_epoch_secs}});
            return false;
        // The only outcome that goes on past the switch; each of the other cases returns false and
        // leaves the matter to a later tick.
        case Kind::Installed:
            break;
    }
    common::log::info(TASK_TARGET, "new tolva executable installed and checked; starting the replacement daemon",
                      {{"current", std::string(protocol::TOLVA_VERSION)}, {"latest", out.latest}});
    // Stays false when the start throws, so the daemon keeps serving and the loop keeps ticking.
    bool started = false;
    try {
        started = start_replacement_job(executable, state.options, port, *slot);
    } catch (const std::exception& e) {
        common::log::warn(TASK_TARGET, "starting the replacement daemon panicked", {{"error", e.what()}});
    }
    // Must come after start_replacement_job, which returns true only once the started child is
    // stored in the slot; fired earlier, the token could wake a reader to an empty slot.
    if (started) handover_notify->fire();
    return started;
}


void update_check_loop(std::shared_ptr<DaemonState> state, AbortToken handover_notify, std::shared_ptr<TransactionSlot> slot,
                       std::shared_ptr<std::atomic<bool>> stopping, std::uint16_t port, std::shared_ptr<UpdateTaskControl> control,
                       UpdateHooks h) {
    auto home = paths::tolva_home();
    if (!home) {
        common::log::warn(TASK_TARGET, "periodic update check disabled: cannot resolve cache path", {{"error", home.error().chain()}});
        return;
    }
    const auto cache_path = *home / "update-check.json";
    const auto executable = tasks::current_executable();
    // An unknown executable does not end the task: tick then asks for HintOnly, so new versions
    // are still reported. A missing home directory does end it, because there is no place for the
    // cache.
    if (!executable)
        common::log::warn(TASK_TARGET, "auto-update install disabled: cannot locate current executable",
                          {{"error", "locate current tolva executable"}});
    const HandoverTimings timings;
    const auto period = std::chrono::duration_cast<Clock::duration>(state->options.update_check_period);
    std::optional<LastNotice> last_notice;
    auto next = Clock::now();
    for (bool first = true;; first = false) {
        {
            // The mutex covers the wait and the stop test but not the tick, so
            // stop_update_check_task does not have to sit out a running check to set its flag.
            std::unique_lock lock(control->mutex);
            if (!first) {
                // Deadlines are added up from the first tick, so the length of a check does not
                // shift the schedule: with a period of 60 s and a check of 5 s, ticks start 60 s
                // apart, not 65. After a tick that overran its period the next wait returns at
                // once.
                next += period;
                control->wake.wait_until(lock, next, [&] { return control->stop; });
            }
            if (control->stop) return;
        }
        // Caught for each tick, because an exception that left the thread function would end the
        // whole process.
        try {
            if (tick(*state, handover_notify, slot, stopping, port, h, cache_path, executable, timings, last_notice)) return;
        } catch (const std::exception& e) {
            common::log::warn(TASK_TARGET, "periodic update check task panicked", {{"error", e.what()}});
        }
    }
}

}  // namespace

std::shared_ptr<UpdateTaskControl> spawn_update_check_task(std::shared_ptr<DaemonState> state, AbortToken handover_notify,
                                                           std::shared_ptr<TransactionSlot> slot,
                                                           std::shared_ptr<std::atomic<bool>> stopping, std::uint16_t port) {
    auto control = std::make_shared<UpdateTaskControl>();
    // A server-mode daemon is restarted by its deployment, never by itself.
    auto h = state->options.server ? std::nullopt : hooks();
    if (!h) {
        // No thread will run to fire done, so it is fired here; otherwise a caller waiting for the
        // task to end would wait forever. The same holds below when the thread cannot be started.
        control->done->fire();
        return control;
    }
    try {
        std::thread([=, h = std::move(*h)]() mutable {
            // The daemon waits for this before it lets the process end, so a check never stops
            // half-way through its record or the files beside the executable.
            struct Done {
                AbortToken token;
                ~Done() { token->fire(); }
            } done{control->done};
            update_check_loop(std::move(state), std::move(handover_notify), std::move(slot), std::move(stopping), port,
                              control, std::move(h));
        }).detach();
    } catch (const std::system_error& e) {
        common::log::warn(TASK_TARGET, "periodic update check disabled: cannot start its thread", {{"error", e.what()}});
        control->done->fire();
    }
    return control;
}

void stop_update_check_task(UpdateTaskControl& control) {
    std::lock_guard lock(control.mutex);
    // Set under the mutex so that the loop cannot miss the wake between testing stop and going to
    // sleep. This is only a request: a tick already running finishes first, and the done token
    // tells when the thread is through.
    control.stop = true;
    control.wake.notify_all();
}

bool start_replacement_job(const std::optional<std::filesystem::path>& executable, const ForegroundOptions& options,
                           std::uint16_t port, TransactionSlot& slot) {
    // Held until the return, the spawn included, so that no other user of this mutex sees the slot
    // empty while a start is still under way.
    std::lock_guard lock(slot.mutex);
    auto taken = std::move(slot.transaction);
    // Empties the slot even where a move leaves its source engaged, as it does with std::optional.
    slot.transaction.reset();
    if (!taken || taken->child) return false;  // nothing prepared; a started one is dropped with its lock
    auto& update = *taken->update;
    update.set_stage_handover();
    // Stands as the error when no executable is known; the branches below replace it in the other
    // cases.
    std::expected<DaemonChild, Error> child = std::unexpected(Error("current executable unknown"));
    if (options.server) {
        child = std::unexpected(Error("server restart is managed by the deployment supervisor"));
    } else if (executable) {
        StartOptions start;
        start.port = port;
        start.session_idle = options.session_idle;
        start.daemon_idle = options.daemon_idle;
        // The reaper has to exist before there is a child. It is kept in the transaction, where
        // disown_replacement later hands the child over to it; if it cannot be started, nothing is
        // spawned.
        if (auto reaper = ChildReaper::start()) {
            taken->reaper = std::move(*reaper);
            child = spawn_daemon_child(update.executable(), start, static_cast<std::uint32_t>(::getpid()));
        } else {
            child = std::unexpected(std::move(reaper.error()));
        }
    }
    if (child) {
        common::log::info(TASK_TARGET, "replacement daemon started; handing over once it is ready",
                          {{"replacement", static_cast<std::uint64_t>(child->pid)}});
        taken->child = *child;
        taken->port = port;
        // The slot owns the running child from here on. This is the only path that fills it again;
        // after a failure it stays empty and the transaction ends with this call.
        slot.transaction = std::move(taken);
        return true;
    }
    Error e = std::move(child.error()).context("start the replacement daemon");
    common::log::warn(TASK_TARGET, "could not start the replacement daemon; restoring the previous executable and serving on",
                      {{"error", e.chain()}});
    // The executable is put back first because the failure record needs to know whether that
    // worked. The update lock is released last, so both steps happen while it is held.
    auto restored = update.restore_previous();
    if (!restored)
        common::log::error(TASK_TARGET, "could not restore the previous tolva executable", {{"error", restored.error().chain()}});
    update.finish_failed(e, restored.has_value(), true);
    update.release_lock();
    return false;
}

// ---------------------------------------------------------------- the awaited daemon

std::expected<DaemonInfo, Error> restart_daemon(const std::filesystem::path& executable, const StartOptions& options,
                                                const std::string& version, const HandoverTimings& timings) {
    auto reaper = ChildReaper::start();
    if (!reaper) return std::unexpected(std::move(reaper.error()).context("spawn detached daemon child"));
    auto child = spawn_daemon_child(executable, options, std::nullopt);
    if (!child) return std::unexpected(std::move(child.error()));
    const std::uint16_t port = options.port.value_or(DEFAULT_WS_PORT);
    // Port 0 lets the system choose, so in that case a daemon on any port is accepted and only the
    // version has to match.
    ReplacementExpectation expect{version, port == 0 ? std::nullopt : std::optional<std::uint16_t>(port)};
    auto ready = wait_for_replacement(*child, std::nullopt, expect, timings);
    // A child that has already been collected has nothing left to reap, and its pid may belong to
    // another process by now.
    if (ready && !child->exit_status) reaper->adopt(*child);
    return ready;
}

ReplacementProbe probe_replacement(std::optional<std::uint32_t> exclude_pid, const ReplacementExpectation& expect,
                                   Duration limit) {
    auto p = probe::probe_daemon(limit, 0);
    // No answer, or an answer other than a running daemon, gives a default-constructed result.
    // wait_for_replacement then checks the child and its deadline and asks again.
    if (!p) return {};
    auto* running = std::get_if<RunningDaemon>(&*p);
    if (!running) return {};
    const auto& s = running->status;
    // The daemon that is handing over may itself still answer; it is passed over here so that it
    // is not described as a different one.
    if (exclude_pid && s.pid == *exclude_pid) return {};
    if (s.daemon_version == expect.version && (!expect.port || s.ws_port == *expect.port))
        return ReplacementProbe{ReplacementProbe::Kind::Ready, running->info, {}};
    return ReplacementProbe{ReplacementProbe::Kind::Different, {},
                            fmt::format("pid {}, tolva {} on port {}, expected tolva {}{}", s.pid, s.daemon_version, s.ws_port,
                                        expect.version, expect.port ? fmt::format(" on port {}", *expect.port) : "")};
}

std::string read_replacement_failure(std::uint32_t pid) {
    auto path = paths::replacement_failure_path(pid);
    if (!path) return {};
    // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link. A
    // failed open gives no text, so the caller's message simply goes without a note.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string text(4096, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    (void)::unlink(path->c_str());
    text.resize(got);
    // Invalid UTF-8 becomes U+FFFD so the note can travel in a JSON record.
    std::string clean;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xE2 shifted right by 4 is 14, so three bytes. A
        // continuation byte in lead position gives 0 and is replaced alone. A character cut off by
        // the 4096-byte limit fails the length test, and each of its remaining bytes becomes one
        // U+FFFD.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (ok) {
            clean.append(text, i, len);
            i += len;
        } else {
            clean += "\xEF\xBF\xBD";
            ++i;
        }
    }
    auto ws = " \t\r\n\f\v";
    auto b = clean.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    // The leading ": " lets callers append the note straight after their own text; a missing or
    // blank note adds nothing at all.
    return ": " + clean.substr(b, clean.find_last_not_of(ws) - b + 1);
}

void stop_replacement(DaemonChild& child) {
    // kill with pid 0 or -1 would reach a whole group of processes, and the pid of a collected
    // child may have been reused, so these cases leave before the signal.
    if (child.exit_status || child.pid <= 0) return;
    (void)::kill(child.pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        // This wait blocks, so the killed child does not remain as a zombie. Storing its status
        // makes child_ended answer at once and a second stop_replacement do nothing.
        r = ::waitpid(child.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == child.pid) child.exit_status = status;
}

// ---------------------------------------------------------------- completing a hand-over

namespace {

void disown_replacement(Transaction& t) {
    // A child still running or not yet collected goes to the reaper; one whose status is known, as
    // after stop_replacement, needs no further care.
    if (t.child && !t.child->exit_status && t.child->pid > 0 && t.reaper) t.reaper->adopt(*t.child);
}

}  // namespace

std::expected<void, Error> complete_handover(Transaction t, DaemonLock lock, ForegroundOptions options,
                                             const HandoverTimings& timings) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (;;) {
        // Released before the wait so that the awaited daemon can take it. The failure path below
        // has to win it back before this process may serve again.
        lock.release();
        auto& update = *t.update;
        ReplacementExpectation expect{update.target_version(), t.port};
        auto ready = wait_for_replacement(*t.child, self, expect, timings);
        if (ready) {
            common::log::info(HANDOVER_TARGET, "replacement daemon is serving; exiting",
                              {{"pid", static_cast<std::uint64_t>(ready->pid)}, {"version", ready->version}});
            update.finish_succeeded(ready->pid, ready->version);
            disown_replacement(t);
            return {};
        }
        Error failure = std::move(ready.error());
        common::log::warn(HANDOVER_TARGET, "handover failed; restoring the previous executable", {{"error", failure.chain()}});
        auto restored = update.restore_previous();
        if (!restored)
            common::log::error(HANDOVER_TARGET, "could not restore the previous tolva executable", {{"error", restored.error().chain()}});
        std::optional<DaemonLock> back;
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings.lock_back_wait);
        for (;;) {
            // Only AlreadyLocked is worth another try, since the holder may still let go; other
            // errors end the loop at once. The deadline is tested after an attempt, so the lock is
            // tried at least once.
            auto l = lockfile::acquire();
            if (l) {
                back = std::move(*l);
                break;
            }
            if (!l.error().is(ErrorKind::AlreadyLocked)) {
                common::log::error(HANDOVER_TARGET, "could not take the daemon lock back", {{"error", l.error().chain()}});
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(timings.poll);
        }
        // Looked into only when the lock was not won back. Another process on the same port counts
        // whatever its version is, and it decides between a plain exit message and an error in the
        // log.
        bool other_serves = false;
        if (!back) {
            auto p = probe::probe_daemon(timings.probe_limit);
            if (p)
                if (auto* running = std::get_if<RunningDaemon>(&*p))
                    other_serves = running->info.pid != self && running->info.ws_port == t.port;
        }
        update.finish_failed(failure, restored.has_value(), other_serves);
        disown_replacement(t);
        if (!back) {
            if (other_serves)
                common::log::info(HANDOVER_TARGET, "another daemon serves the port; exiting");
            else
                common::log::error(HANDOVER_TARGET, "no daemon serves the port after the failed handover; run `tolva daemon start`");
            update.release_lock();
            return {};
        }
        common::log::info(HANDOVER_TARGET, "resuming service with the previous version");
        update.release_lock();
        // On the port it served, which is not the one it was asked for when that was 0.
        options.ws_port = t.port;
        // Serves again inside this process. The run ends in an error, in a normal stop, or in a
        // new hand-over, which sends the outer loop round once more with the lock just won back.
        auto outcome = run_in_runtime(options, &update);
        if (!outcome.result) {
            update.add_resume_failure(outcome.result.error());
            back->release();
            common::log::error("tolva::daemon::start", "daemon stopped with an error", {{"error", outcome.result.error().chain()}});
            return std::unexpected(std::move(outcome.result.error()));
        }
        if (!outcome.handover) {
            back->release();
            return {};
        }
        // update refers to an object owned by the old transaction and must not be used after this
        // assignment; the next round binds it again.
        t = std::move(*outcome.handover);
        lock = std::move(*back);
    }
}

void abandon_transaction(Transaction t) {
    // The child is stopped before the executable is restored, so that no replacement goes on
    // running from a file that is being swapped back. The update lock again goes last, after the
    // failure is recorded.
    if (t.child) stop_replacement(*t.child);
    Error e("handover abandoned: the daemon stopped before handing over");
    auto restored = t.update->restore_previous();
    if (!restored)
        common::log::error("tolva::cli::update", "could not restore the previous tolva executable", {{"error", restored.error().chain()}});
    t.update->finish_failed(e, restored.has_value(), false);
    t.update->release_lock();
}

}  // namespace tolva::daemon::handover
