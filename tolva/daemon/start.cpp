#include "tolva/daemon/start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/handover.hpp"
#include "tolva/daemon/lockfile.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/tasks.hpp"

extern char** environ;

namespace tolva::daemon {

namespace {

constexpr std::string_view START_TARGET = "tolva::daemon::start";
using Clock = std::chrono::steady_clock;

void sleep_for(Duration d) {
    // Resumes an interrupted sleep for the rest of its time.
    std::this_thread::sleep_for(d);
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {} ({})", WTERMSIG(status), ::sigabbrev_np(WTERMSIG(status)) ? ::sigabbrev_np(WTERMSIG(status)) : "?");
    return fmt::format("wait status: {}", status);
}

// Collects the child's exit status without waiting; true once it has exited.
bool reap_if_exited(DaemonChild& child) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(child.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != child.pid) return false;
    child.exit_status = status;
    return true;
}

void write_failure_note(std::uint32_t self, const Error& e) {
    auto path = paths::replacement_failure_path(self);
    if (!path) return;
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto text = e.chain();
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::expected<DaemonLock, Error> take_lock(const ForegroundOptions& options, const Timings& t) {
    if (!options.replaces_pid) {
        auto lock = lockfile::acquire();
        if (!lock) return std::unexpected(std::move(lock.error()).context("acquire daemon lock"));
        return lock;
    }
    auto predecessor = *options.replaces_pid;
    common::log::info(START_TARGET, "replacement daemon waiting for its predecessor to release the daemon lock",
                      {{"predecessor", static_cast<std::uint64_t>(predecessor)}});
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(t.replacement_lock_wait);
    for (;;) {
        auto lock = lockfile::acquire();
        if (lock) return lock;
        if (lock.error().is(ErrorKind::AlreadyLocked) && Clock::now() < deadline) {
            sleep_for(t.lock_retry);
            continue;
        }
        return std::unexpected(
            std::move(lock.error()).context(fmt::format("acquire daemon lock released by predecessor {}", predecessor)));
    }
}

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long pidfd_send_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// True while the daemon's end of the connection is open: the daemon's descriptors are
// close-on-exec, so only the verified process can hold it.
bool peer_still_connected(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0 || (n > 0 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

std::string signal_word(int signo) { return signo == SIGKILL ? "KILL" : signo == SIGTERM ? "TERM" : fmt::format("{}", signo); }

}  // namespace

Error daemon_start_failure() { return Error(std::string(DAEMON_START_FAILURE_MESSAGE), ErrorKind::DaemonStartFailure); }

// ---- the daemon process ----

std::expected<void, Error> run_foreground(ForegroundOptions options, const Timings& timings) {
    (void)tasks::current_executable();
    auto home = paths::ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    common::log::Config config;
    config.filter = common::log::Filter::from_env("TOLVA_LOG");
    config.file = common::log::FileOutput{*home, "daemon.log"};
    auto guard = common::log::install(std::move(config));

    auto self = static_cast<std::uint32_t>(::getpid());
    // A detached child has no stream to tell its launcher why it failed: it leaves a note under
    // its pid, read by whoever started it (the launcher, or the daemon it replaces). A note an
    // earlier process of the same pid left behind must not pass for this one's. A child that
    // finds the lock held leaves none: another daemon is serving or on its way, and the
    // launcher waits for that one.
    const bool leaves_note = options.replaces_pid || options.daemonized;
    if (leaves_note)
        if (auto note = paths::replacement_failure_path(self)) (void)::unlink(note->c_str());
    auto fail = [&](Error e) -> std::expected<void, Error> {
        if (options.replaces_pid || (leaves_note && !e.is(ErrorKind::AlreadyLocked))) write_failure_note(self, e);
        common::log::error(START_TARGET, "daemon stopped with an error", {{"error", e.chain()}});
        return std::unexpected(std::move(e));
    };
    auto lock = take_lock(options, timings);
    if (!lock) return fail(std::move(lock.error()));
    common::log::info(START_TARGET, "daemon lock acquired", {{"lock", lock->debug_string()}});
    auto outcome = handover::run_in_runtime(options, nullptr);
    if (outcome.handover) return handover::complete_handover(std::move(*outcome.handover), std::move(*lock), std::move(options));
    lock->release();
    if (!outcome.result) return fail(std::move(outcome.result.error()));
    return {};
}

// ---- starting ----

ForegroundOptions foreground_options(const StartOptions& start) {
    ForegroundOptions o;
    o.server = start.server;
    if (start.session_idle) o.session_idle = *start.session_idle;
    if (start.daemon_idle) o.daemon_idle = *start.daemon_idle;
    o.ws_port = start.port.value_or(DEFAULT_WS_PORT);
    return o;
}

std::string duration_argument(Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    if (d - secs < std::chrono::milliseconds(1)) return fmt::format("{}s", secs.count());
    return fmt::format("{}ms", ms.count());
}

std::vector<std::string> child_arguments(const StartOptions& start) {
    std::vector<std::string> args{"daemon", "start"};
    if (start.port) {
        args.push_back("--port");
        args.push_back(std::to_string(*start.port));
    }
    if (start.session_idle) {
        args.push_back("--session-idle");
        args.push_back(duration_argument(*start.session_idle));
    }
    if (start.daemon_idle) {
        args.push_back("--daemon-idle");
        args.push_back(duration_argument(*start.daemon_idle));
    }
    return args;
}

std::optional<std::uint32_t> parse_replaces_pid(const char* value) {
    if (!value) return std::nullopt;
    std::string_view s(value);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::expected<void, Error> run_start(const StartOptions& start, const Timings& timings) {
    auto options = foreground_options(start);
    if (options.server || start.foreground) return run_foreground(std::move(options), timings);
    if (const char* d = std::getenv("TOLVA_DAEMONIZED"); d && std::string_view(d) == "1") {
        const char* what[] = {"open /dev/null for stdin", "open /dev/null for stdout", "open /dev/null for stderr"};
        int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
        int fds[3] = {-1, -1, -1};
        for (int i = 0; i < 3; ++i) {
            fds[i] = ::open("/dev/null", modes[i] | O_CLOEXEC);
            if (fds[i] < 0) {
                int err = errno;
                for (int k = 0; k < i; ++k) ::close(fds[k]);
                return std::unexpected(os_err(what[i], err));
            }
        }
        for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
        (void)::setsid();
        for (int fd : fds)
            if (fd > 2) ::close(fd);
        options.daemonized = true;
        options.replaces_pid = parse_replaces_pid(std::getenv("TOLVA_DAEMON_REPLACES_PID"));
        return run_foreground(std::move(options), timings);
    }
    auto exe = tasks::current_executable();
    if (!exe) return std::unexpected(Error("locate daemon executable"));
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings.start_budget);
    auto probe = probe::probe_daemon(timings.start_probe);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (auto* running = std::get_if<RunningDaemon>(&*probe)) {
        auto port = running->status.ws_port;
        // `daemon restart` would start a detached local daemon in place of one that runs in the
        // foreground of its terminal or supervisor (every server-mode daemon does), losing its
        // mode and options: that one is started again where it runs.
        bool hosted = running->info.is_host_managed();
        if (start.port && *start.port != port) {
            if (hosted)
                return std::unexpected(Error(fmt::format(
                    "daemon already running on ws port {}, in the foreground of its terminal or supervisor; to change "
                    "the port, stop it (`tolva daemon stop`) and start it there again with the same options and `--port {}`",
                    port, *start.port)));
            return std::unexpected(Error(fmt::format(
                "daemon already running on ws port {}; use `tolva daemon restart --port {}` to change it", port, *start.port)));
        }
        if (!start.session_idle && !start.daemon_idle) {
            common::log::info(START_TARGET, "daemon already running",
                              {{"pid", static_cast<std::uint64_t>(running->status.pid)}, {"ws_port", port}});
            return {};
        }
        if (hosted)
            return std::unexpected(Error(
                "daemon already running, in the foreground of its terminal or supervisor; to change its idle timeouts, "
                "stop it (`tolva daemon stop`) and start it there again with the same options and the new timeouts"));
        return std::unexpected(Error("daemon already running; use `tolva daemon restart` to apply idle timeout changes"));
    }
    auto ready = wait_for_daemon_ready(*exe, start, deadline, timings);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return {};
}

std::expected<DaemonChild, Error> spawn_daemon_child(const std::filesystem::path& executable, const StartOptions& start,
                                                     std::optional<std::uint32_t> replaces_pid) {
    auto args = child_arguments(start);
    std::vector<std::string> argv_text{executable.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("TOLVA_DAEMONIZED=") || entry.starts_with("TOLVA_DAEMON_REPLACES_PID=")) continue;
        env_text.emplace_back(entry);
    }
    env_text.emplace_back("TOLVA_DAEMONIZED=1");
    if (replaces_pid) env_text.push_back(fmt::format("TOLVA_DAEMON_REPLACES_PID={}", *replaces_pid));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing this process holds (a lock, a socket) may leak into the daemon.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(os_err("spawn detached daemon child", rc));
    return DaemonChild{pid, std::nullopt};
}

struct ChildReaper::Shared {
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<DaemonChild> child;
    bool abandoned = false;
};

std::expected<ChildReaper, Error> ChildReaper::start() {
    auto shared = std::make_shared<Shared>();
    try {
        if (test_hooks::refuse_reaper_thread)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread([shared] {
            std::optional<DaemonChild> child;
            {
                std::unique_lock lock(shared->mutex);
                shared->handed.wait(lock, [&] { return shared->child || shared->abandoned; });
                child = shared->child;
            }
            if (!child || child->exit_status || child->pid <= 0) return;
            int status = 0;
            while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(Error(fmt::format("start the thread that reaps the daemon child: {}", e.what())));
    }
    return ChildReaper(std::move(shared));
}

ChildReaper::~ChildReaper() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->child) shared_->abandoned = true;
    shared_->handed.notify_all();
}

void ChildReaper::adopt(DaemonChild child) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->child = child;
    shared_->handed.notify_all();
}

std::expected<DaemonInfo, Error> wait_for_daemon_ready(const std::filesystem::path& executable, const StartOptions& start,
                                                       Clock::time_point deadline, const Timings& timings) {
    if (Clock::now() >= deadline) return std::unexpected(Error("daemon startup deadline exceeded"));
    auto reaper = ChildReaper::start();
    if (!reaper) return std::unexpected(std::move(reaper.error()).context("spawn detached daemon child"));
    auto child = spawn_daemon_child(executable, start, std::nullopt);
    if (!child) return std::unexpected(std::move(child.error()));
    auto now = Clock::now();
    auto budget = deadline > now ? deadline - now : Clock::duration::zero();
    auto poll_deadline = now + budget;
    std::optional<Error> last_retryable;
    std::optional<Error> failure;
    for (;;) {
        auto left = poll_deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            Error e(fmt::format("daemon failed to become ready within {}", probe::format_duration(budget)));
            if (last_retryable) {
                e.causes.push_back(last_retryable->message);
                for (auto& c : last_retryable->causes) e.causes.push_back(c);
            }
            failure = std::move(e);
            break;
        }
        auto limit = std::min<Duration>(std::chrono::duration_cast<Duration>(left), timings.start_probe);
        auto p = probe::probe_daemon(limit);
        if (p) {
            if (auto* running = std::get_if<RunningDaemon>(&*p)) {
                reaper->adopt(*child);
                auto reported = running->status.ws_port;
                if (start.port && *start.port != 0 && *start.port != reported)
                    return std::unexpected(Error(fmt::format("daemon started on ws port {}, expected {}", reported, *start.port)));
                return running->info;
            }
        } else if (p.error().is(ErrorKind::DiscoveryRace) || p.error().is(ErrorKind::Elapsed) ||
                   (p.error().os_error && *p.error().os_error == ETIMEDOUT)) {
            last_retryable = std::move(p.error());
        } else {
            failure = std::move(p.error());
            break;
        }
        // A child that has already failed and said why will never answer: report it now rather
        // than at the end of the budget.
        if (!child->exit_status && reap_if_exited(*child)) {
            auto note = handover::read_replacement_failure(static_cast<std::uint32_t>(child->pid));
            if (!note.empty()) {
                reaper->adopt(*child);
                Error e(fmt::format("daemon child exited during startup: {}", exit_status_text(*child->exit_status)));
                e.causes.push_back(note.substr(2));
                return std::unexpected(std::move(e));
            }
        }
        auto rest = poll_deadline - Clock::now();
        if (rest > Clock::duration::zero())
            sleep_for(std::min<Duration>(std::chrono::duration_cast<Duration>(rest), timings.ready_poll));
    }
    if (!child->exit_status) (void)reap_if_exited(*child);
    reaper->adopt(*child);
    if (child->exit_status) {
        // Its own error says more than the wait that ran out.
        auto note = handover::read_replacement_failure(static_cast<std::uint32_t>(child->pid));
        if (!note.empty()) failure = Error(note.substr(2));
        return std::unexpected(std::move(*failure).context(
            fmt::format("daemon child exited during startup: {}", exit_status_text(*child->exit_status))));
    }
    return std::unexpected(std::move(*failure).context("daemon child failed to become ready"));
}

// ---- stopping ----

std::expected<void, Error> signal_verified(int socket_fd, std::uint32_t pid, int signo, const DaemonInfo& record,
                                           Duration reprobe_limit) {
    auto fail = [&](int err) {
        return std::unexpected(Error(fmt::format("kill -{} {}: {}", signal_word(signo), pid, errno_symbolic(err))));
    };
    auto open_call = test_hooks::pidfd_open_call ? test_hooks::pidfd_open_call : &pidfd_open;
    long fd = open_call(static_cast<pid_t>(pid));
    bool no_pidfd = fd < 0 && errno == ENOSYS;
    if (fd < 0 && !no_pidfd) return fail(errno);
    struct Closer {
        long fd;
        ~Closer() {
            if (fd >= 0) ::close(static_cast<int>(fd));
        }
    } closer{fd};
    // The id names the daemon only while the daemon is known to live past this point: its end
    // of our verified connection still open, or, when it has closed that connection, the same
    // daemon answering a fresh connection under that id. With a process descriptor that pins
    // the process, no reuse of the id can slip in afterwards; a kernel without them leaves only
    // the plain signal to the id just confirmed.
    if (!peer_still_connected(socket_fd)) {
        auto again = probe::probe_daemon(reprobe_limit);
        auto* running = again ? std::get_if<RunningDaemon>(&*again) : nullptr;
        if (!running || !(running->info == record) || !probe::verify_ipc_peer(running->connection, pid)) return fail(ESRCH);
    }
    if (no_pidfd) {
        if (::kill(static_cast<pid_t>(pid), signo) != 0) return fail(errno);
        return {};
    }
    if (pidfd_send_signal(static_cast<int>(fd), signo) != 0) return fail(errno);
    return {};
}

std::expected<bool, Error> stop_daemon_checked(const DaemonInfo& record, const Timings& t) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(t.stop_lock_wait);
    for (;;) {
        auto lock = lockfile::acquire();
        if (!lock) {
            if (!lock.error().is(ErrorKind::AlreadyLocked))
                return std::unexpected(std::move(lock.error()).context("check daemon shutdown lock"));
            auto current = info::read();
            if (!current) return std::unexpected(std::move(current.error()));
            if (*current && !(**current == record))
                return std::unexpected(Error("daemon instance changed while stopping; aborting stop to preserve the replacement"));
            if (Clock::now() >= deadline) return false;
            sleep_for(t.lock_retry);
            continue;
        }
        auto current = info::read();
        if (!current) return std::unexpected(std::move(current.error()));
        if (!*current) return true;
        if (!(**current == record))
            return std::unexpected(Error("daemon instance changed while stopping; aborting stop to preserve the replacement"));
        auto p = probe::probe_daemon(t.stop_short_probe);
        if (!p) return std::unexpected(std::move(p.error()));
        auto* stale = std::get_if<Stale>(&*p);
        if (!stale || !(stale->info == record)) return std::unexpected(Error("daemon endpoint still active after lock release; refusing cleanup"));
        if (auto r = info::remove(); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
}

std::expected<bool, Error> stop_local_daemon(const Timings& t) {
    auto p = probe::probe_daemon(t.stop_probe);
    if (!p) return std::unexpected(std::move(p.error()));
    if (std::holds_alternative<NotRunning>(*p)) return false;
    if (auto* running = std::get_if<RunningDaemon>(&*p)) {
        auto record = running->info;
        auto pid = probe::verify_ipc_peer(running->connection, record.pid);
        if (!pid) return std::unexpected(std::move(pid.error()));
        if (auto r = signal_verified(running->connection.native_handle(), *pid, SIGTERM, record, t.stop_probe); !r)
            return std::unexpected(std::move(r.error()));
        auto gone = stop_daemon_checked(record, t);
        if (!gone) return std::unexpected(std::move(gone.error()));
        if (*gone) {
            common::log::info(START_TARGET, "daemon stopped", {{"pid", static_cast<std::uint64_t>(*pid)}});
            return true;
        }
        auto again = probe::probe_daemon(t.stop_probe);
        if (!again) return std::unexpected(std::move(again.error()));
        auto* still = std::get_if<RunningDaemon>(&*again);
        if (!still || !(still->info == record))
            return std::unexpected(Error("daemon identity changed while stopping; refusing to send KILL"));
        auto pid2 = probe::verify_ipc_peer(still->connection, still->info.pid);
        if (!pid2) return std::unexpected(std::move(pid2.error()));
        common::log::warn(START_TARGET, "daemon did not exit within 5s; sending KILL", {{"pid", static_cast<std::uint64_t>(*pid2)}});
        if (auto r = signal_verified(still->connection.native_handle(), *pid2, SIGKILL, record, t.stop_probe); !r)
            return std::unexpected(std::move(r.error()));
        auto gone2 = stop_daemon_checked(record, t);
        if (!gone2) return std::unexpected(std::move(gone2.error()));
        if (*gone2) return true;
        return std::unexpected(Error("daemon did not release its lock after KILL"));
    }
    auto record = std::get<Stale>(*p).info;
    auto lock = lockfile::acquire();
    if (!lock) return std::unexpected(std::move(lock.error()).context("verify daemon is not running before cleanup"));
    auto current = info::read();
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current || !(**current == record)) return std::unexpected(Error("daemon discovery changed during stop; retry"));
    if (lockfile::pid_alive(record.pid))
        return std::unexpected(Error(fmt::format("could not verify daemon identity for pid {}; refusing to stop", record.pid)));
    auto again = probe::probe_daemon(t.stop_short_probe);
    if (!again) return std::unexpected(std::move(again.error()));
    auto* stale = std::get_if<Stale>(&*again);
    if (!stale || !(stale->info == record)) return std::unexpected(Error("daemon became reachable during cleanup; retry stop"));
    if (auto r = info::remove(); !r) return std::unexpected(std::move(r.error()));
    return false;
}

}  // namespace tolva::daemon
