#include "desktop/automation/runner.hpp"

#include "common/json/bounded.hpp"
#include "desktop/automation/allow_list.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/text_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>


extern char** environ;

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

Timings& timings() {
    static Timings t;
    return t;
}


// ---- paths ----

std::expected<Paths, SkillError> Paths::from(std::expected<std::filesystem::path, std::error_code> exe,
                                             std::expected<std::filesystem::path, std::string> data_dir) {
    if (!exe) return std::unexpected(SkillError::io("path_failed", "Cannot locate Quillary executable", exe.error()));
    auto parent = exe->parent_path();
    if (parent.empty()) return std::unexpected(SkillError::make("path_failed", "Quillary executable has no parent directory."));
    if (!data_dir) return std::unexpected(SkillError::make("path_failed", data_dir.error()));
    return Paths{parent / "tolva", *data_dir / "ferrule"};
}

std::expected<std::filesystem::path, SkillError> Paths::canonical_executable() const {
    std::error_code ec;
    auto p = std::filesystem::canonical(executable, ec);
    if (ec) return std::unexpected(SkillError::make("daemon_mismatch", "The Ferrule daemon does not belong to this app process."));
    return p;
}

Command command(const Paths& paths, std::vector<std::string> args) {
    return Command{paths.executable.string(),
                   std::move(args),
                   {{"TOLVA_HOME", paths.home.string()},
                    {"TOLVA_AUTO_START", "0"},
                    {"TOLVA_AUTO_UPDATE", "off"},
                    {"TOLVA_BROWSER_WAIT_MS", "0"},
                    {"TOLVA_CANCEL_ON_STDIN_CLOSE", "1"}}};
}

// ---- children ----

namespace {

constexpr int kOutputPipeBytes = 1 << 18;

long sys_pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long sys_pidfd_send_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::error_code last_error() { return {errno, std::system_category()}; }

struct SpawnResult {
    pid_t pid = -1;
    int pidfd = -1, in = -1, out = -1, err = -1;
    std::error_code error;
};

// In the child, after its exec failed: hands the error to the parent and ends. Out of line, so
// that what it writes is in a frame of its own, below the one the child shares with the parent.
[[noreturn, gnu::noinline]] void report_exec_failure(int fd) {
    const int failure = errno != 0 ? errno : ENOEXEC;
    // Fewer than PIPE_BUF bytes: written whole or not at all.
    while (::write(fd, &failure, sizeof failure) < 0 && errno == EINTR) {}
    ::_exit(127);
}

// Everything the child needs is prepared before the fork: between fork and exec only
// async-signal-safe calls run. The child shares the parent's memory until it execs (vfork):
// copying the page tables of a large application cost milliseconds per child. So every signal
// stays blocked across the vfork, and the child puts caught signals back to their defaults
// before it unblocks them, so no handler of the parent ever runs in it. A failed exec's error
// comes back through a close-on-exec pipe, never through the memory the child shares: a
// sanitizer's vfork is a plain fork, which shares none. The parent is held until the exec has
// succeeded or the child has ended, so the report is there (or the exec has closed the pipe)
// before the parent reads it: the read never waits for the scheduler. Under a plain fork it
// waits for the exec.
SpawnResult fork_exec(const Command& cmd, bool piped_io, bool pdeathsig) {
    SpawnResult r;
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string_view key = kv.substr(0, eq);
        bool overridden = false;
        for (const auto& [k, v] : cmd.env) overridden = overridden || key == k;
        if (!overridden) env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{cmd.program};
    for (const auto& a : cmd.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // The child's errno when its exec failed; end of file when the exec closed the pipe.
    int report[2] = {-1, -1};
    auto fail = [&](std::error_code ec) {
        for (int* p : {in, out, err, report}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        r.error = ec;
        return r;
    };
    if (piped_io && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return fail(last_error());
    // Room for a large output to stream without a wake-up per 64 KiB; the kernel takes the pages
    // only as they fill, and a refusal (a lower system limit) keeps the default. Kept modest: a
    // user's pipes share one page budget with the browser's.
    if (piped_io) (void)::fcntl(out[0], F_SETPIPE_SZ, kOutputPipeBytes);
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return fail(last_error());
    // Read again by the parent after vfork returns twice: kept out of registers.
    volatile const int devnull = piped_io ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!piped_io && devnull < 0) return fail(last_error());
    const pid_t parent = ::getpid();
    const char* program = cmd.program.c_str();
    sigset_t all, before, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);

    pid_t pid = ::vfork();
    if (pid == 0) {
        if (pdeathsig) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction current;
            if (::sigaction(sig, nullptr, &current) != 0) continue;
            bool caught = (current.sa_flags & SA_SIGINFO) ? true : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
            if (caught || sig == SIGPIPE) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int fd0 = piped_io ? in[0] : devnull;
        int fd1 = piped_io ? out[1] : devnull;
        if (::dup2(fd0, 0) < 0 || ::dup2(fd1, 1) < 0 || ::dup2(err[1], 2) < 0) goto failed;
        // Every inherited descriptor above 2 closes at exec.
        if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execve(program, argv.data(), envp.data());
    failed:
        report_exec_failure(report[1]);
    }
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        if (devnull >= 0) ::close(devnull);
        errno = vfork_errno;
        return fail(last_error());
    }
    if (devnull >= 0) ::close(devnull);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
    const int read_errno = errno;
    close_fd(report[0]);
    if (got != 0) {
        // A report, or (never seen) a pipe that cannot be read: the child is not known to run.
        std::error_code ec = got == static_cast<ssize_t>(sizeof child_errno) && child_errno != 0
                                 ? std::error_code(child_errno, std::system_category())
                                 : std::error_code(got < 0 ? read_errno : EIO, std::system_category());
        if (got < 0) ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        r.error = ec;
        return r;
    }
    long pidfd = sys_pidfd_open(pid);
    if (pidfd < 0) {
        auto ec = last_error();
        ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        r.error = ec;
        return r;
    }
    ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
    r.pid = pid;
    r.pidfd = static_cast<int>(pidfd);
    r.in = in[1];
    r.out = out[0];
    r.err = err[0];
    return r;
}

// The one thread that forks: PR_SET_PDEATHSIG fires when the thread that forked ends, so it
// must live as long as the application.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner();  // never destroyed: its thread outlives static teardown
        return *s;
    }
    SpawnResult spawn(const Command& cmd, bool piped_io, bool pdeathsig) {
        std::packaged_task<SpawnResult()> task([&] { return fork_exec(cmd, piped_io, pdeathsig); });
        auto fut = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return fut.get();
    }

private:
    Spawner() {
        std::thread([this] {
            for (;;) {
                std::packaged_task<SpawnResult()> task;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [&] { return !queue_.empty(); });
                    task = std::move(queue_.front());
                    queue_.pop_front();
                }
                task();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<SpawnResult()>> queue_;
};

// Set on the automation runtime's own threads, which run until the runtime stops: a child they
// start may die with them (its parent-death signal), which is what the runtime's end asks of a
// command child anyway. A command child started there forks at once, without the two thread
// hand-offs to the spawning thread, each a scheduler wake-up of up to milliseconds on a busy
// machine. A daemon always comes from the spawning thread: it may outlive one runtime's threads.
thread_local bool t_runtime_thread = false;

std::mutex g_daemons_mutex;
std::map<pid_t, int> g_daemons;  // pid -> its own pidfd, for the exit budget's last resort

void forget_daemon(pid_t pid) {
    std::lock_guard lock(g_daemons_mutex);
    auto it = g_daemons.find(pid);
    if (it == g_daemons.end()) return;
    ::close(it->second);
    g_daemons.erase(it);
}

}  // namespace

void runs_until_runtime_stops() { t_runtime_thread = true; }

void kill_owned_daemons() {
    std::lock_guard lock(g_daemons_mutex);
    for (const auto& [pid, fd] : g_daemons) sys_pidfd_send_signal(fd, SIGKILL);
}

std::expected<Child, std::error_code> spawn_child(const Command& cmd, bool piped_io, bool kill_on_parent_death) {
    // The kernel's own argument limits, checked before forking so the refusal is certain and
    // immediate (the same E2BIG execve would give).
    {
        std::vector<std::string> full{cmd.program};
        full.insert(full.end(), cmd.args.begin(), cmd.args.end());
        std::size_t env_bytes = 0;
        for (const auto& [k, v] : cmd.env) env_bytes += k.size() + v.size() + 2 + sizeof(char*);
        if (!agent::fits_exec_limits(full, env_bytes)) return std::unexpected(std::error_code(E2BIG, std::system_category()));
    }
    auto r = piped_io && t_runtime_thread ? fork_exec(cmd, piped_io, kill_on_parent_death)
                                          : Spawner::instance().spawn(cmd, piped_io, kill_on_parent_death);
    if (r.error) return std::unexpected(r.error);
    Child c;
    c.pid_ = r.pid;
    c.pidfd_ = r.pidfd;
    c.in_ = r.in;
    c.out_ = r.out;
    c.err_ = r.err;
    if (!piped_io) {
        int dup = ::fcntl(r.pidfd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) {
            std::lock_guard lock(g_daemons_mutex);
            g_daemons[r.pid] = dup;
        }
    }
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        reset();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
    if (pid_ > 0) forget_daemon(pid_);
    if (pidfd_ >= 0 && !status_) {
        sys_pidfd_send_signal(pidfd_, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) break;
            // The descriptor shares its open file with the copies Asio waited on, and Asio made
            // it non-blocking: wait for the exit here instead.
            pollfd p{pidfd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        }
    }
    close_fd(pidfd_);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = -1;
    status_.reset();
}

int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

namespace {
int wait_status(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status & 0x7f;  // signalled (core dump bit dropped)
}
}  // namespace

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
    if (status_) return status_;
    if (pidfd_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) < 0) return std::unexpected(last_error());
    if (info.si_pid == 0) return std::optional<int>{};
    status_ = wait_status(info);
    return status_;
}

asio::awaitable<std::expected<int, std::error_code>> Child::wait(asio::any_io_executor ex) {
    for (;;) {
        auto r = try_wait();
        if (!r) co_return std::unexpected(r.error());
        if (*r) co_return **r;
        int dup = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) co_return std::unexpected(last_error());
        asio::posix::stream_descriptor d(ex, dup);
        auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    }
}

std::error_code Child::kill() {
    if (status_ || pidfd_ < 0) return {};
    if (sys_pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH) return last_error();
    return {};
}

// ---- the runner ----

bool ProcessOutput::exited() const { return WIFEXITED(status); }
int ProcessOutput::code() const { return WEXITSTATUS(status); }

std::string status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    return fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
}

std::expected<Child, SkillError> spawn_process(const Command& cmd) {
    auto c = spawn_child(cmd, true);
    if (!c) return std::unexpected(launch_failed("Cannot launch Ferrule", cmd.program, c.error()));
    return std::move(*c);
}

namespace {

SkillError cancelled_error() { return SkillError::make("cancelled", "Ferrule operation was cancelled."); }

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

constexpr std::size_t kReadChunk = 262144;

// The three parts of a run's work share this state on one strand: the readers of both
// streams and the exit watcher. The first failure or the last completion wakes the run.
struct RunShared {
    explicit RunShared(asio::strand<asio::any_io_executor> s, int out_fd, int err_fd, int pid_fd)
        : strand(s), out(s, out_fd), err(s, err_fd), exit(s, pid_fd), wake(s) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor out, err, exit;
    asio::steady_timer wake;
    std::string out_bytes, err_bytes;
    std::size_t total = 0;
    int remaining = 3;
    std::optional<SkillError> failure;

    void part_done(std::optional<SkillError> f) {
        if (f && !failure) failure = std::move(f);
        --remaining;
        if (failure || remaining == 0) wake.cancel();
    }
};

// Reading straight into the output's own room from here on: room for the largest output allowed
// plus one read, so it never moves.
void go_large(std::string& into, bool& large) {
    std::string room = text_pool().take(kOutputLimit + kReadChunk);
    room.append(into);
    into.swap(room);
    large = true;
}

asio::awaitable<void> read_part(std::shared_ptr<RunShared> s, bool is_out) {
    auto& d = is_out ? s->out : s->err;
    auto& into = is_out ? s->out_bytes : s->err_bytes;
    // Large reads from a large pipe keep an 8 MiB output to a few dozen wake-ups. A small
    // output is read through this block; once the standard output has reached its size, the
    // rest is read in place into pooled room whose pages earlier results already brought in.
    auto buf = std::make_unique<char[]>(kReadChunk);
    bool large = false;
    for (;;) {
        const std::size_t have = into.size();
        char* dst = buf.get();
        if (large) {
            into.resize_and_overwrite(have + kReadChunk, [](char*, std::size_t n) { return n; });
            dst = into.data() + have;
        }
        auto [ec, n] = co_await d.async_read_some(asio::buffer(dst, kReadChunk), asio::as_tuple(asio::use_awaitable));
        if (large) into.resize(have + (ec ? 0 : n));
        if (ec == asio::error::eof || (!ec && n == 0)) break;
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            s->part_done(SkillError::io("read_failed", "Cannot read Ferrule output", std::error_code(ec.value(), std::system_category())));
            co_return;
        }
        s->total += n;
        if (s->total > kOutputLimit) {
            s->part_done(SkillError::make("output_limit", "Ferrule output exceeded 16 MiB; use a smaller slice or a file export."));
            co_return;
        }
        if (large) continue;
        into.append(buf.get(), n);
        if (is_out && into.size() >= kReadChunk) go_large(into, large);
    }
    s->part_done(std::nullopt);
}

// A wake of the process descriptor is only a hint: the reactor can hand a readiness that was
// meant for a descriptor closed a moment ago to the one that took its place. The child has ended
// once the kernel has its exit status to give (left there for the run to collect).
asio::awaitable<void> exit_part(std::shared_ptr<RunShared> s) {
    for (;;) {
        auto [ec] = co_await s->exit.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        siginfo_t info{};
        if (!ec && ::waitid(P_PIDFD, static_cast<id_t>(s->exit.native_handle()), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
            ec.assign(errno, boost::system::system_category());
        if (ec) {
            s->part_done(SkillError::io("wait_failed", "Cannot wait for Ferrule", std::error_code(ec.value(), std::system_category())));
            co_return;
        }
        if (info.si_pid != 0) break;
    }
    s->part_done(std::nullopt);
}

// Runs on the strand: wakes at the deadline, at each cancellation poll, or when the work ends.
bool abandoned(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

asio::awaitable<std::optional<SkillError>> race(std::shared_ptr<RunShared> s, milliseconds limit, Cancel cancel) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The caller gave up on the run (its own operation was abandoned): end it now.
        if (abandoned(co_await asio::this_coro::cancellation_state)) co_return cancelled_error();
        if (s->failure) co_return s->failure;
        if (s->remaining == 0) co_return std::nullopt;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return SkillError::make("timeout", "Ferrule operation timed out.");
        if (cancel && cancel->cancelled()) co_return cancelled_error();
        auto next = cancel ? std::min(deadline, now + timings().cancel_poll) : deadline;
        s->wake.expires_at(next);
        (void)co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

// Closes the run's pipes on their strand before the run returns.
asio::awaitable<void> close_all(std::shared_ptr<RunShared> s) {
    boost::system::error_code ec;
    s->out.close(ec);
    s->err.close(ec);
    s->exit.close(ec);
    s->wake.cancel();
    co_return;
}

namespace {

// Runs on the run's strand: the two sides of the race and its cancellation must not run on two
// threads at once.
asio::awaitable<bool> exits_within(Child& child, milliseconds grace) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    auto waited = co_await (child.wait(ex) || sleep_for(grace));
    co_return waited.index() == 0 && std::get<0>(waited).has_value();
}

}  // namespace

namespace {

// The whole wait of one run, in a coroutine of its own on the run's strand. Abandoning the
// caller's operation must still end, kill and reap the child and close its pipes, so nothing in
// here throws on cancellation. Asio keeps that setting for a whole chain of awaiting coroutines,
// not per coroutine: made in the caller's chain it would outlast the run, and every later wait of
// the caller's would let its cancellation pass. Here it is this coroutine's chain alone.
// `gave_up`: the caller's operation was abandoned before the wait began.
asio::awaitable<std::expected<ProcessOutput, SkillError>> see_through(Child child, Strand strand, milliseconds limit, Cancel cancel,
                                                                      bool gave_up) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    int stdin_fd = child.take_stdin();
    int exit_fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (exit_fd < 0) {
        if (stdin_fd >= 0) ::close(stdin_fd);
        co_return std::unexpected(SkillError::io("wait_failed", "Cannot wait for Ferrule", last_error()));
    }
    auto s = std::make_shared<RunShared>(strand, child.take_stdout(), child.take_stderr(), exit_fd);
    asio::co_spawn(strand, read_part(s, true), asio::detached);
    asio::co_spawn(strand, read_part(s, false), asio::detached);
    asio::co_spawn(strand, exit_part(s), asio::detached);
    std::optional<SkillError> failure;
    if (gave_up || abandoned(co_await asio::this_coro::cancellation_state)) {
        failure = cancelled_error();
    } else {
        try {
            failure = co_await on_strand(strand, race(s, limit, cancel));
        } catch (...) {
            failure = cancelled_error();
        }
    }
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (!failure) {
        auto st = child.try_wait();
        co_await on_strand(strand, close_all(s));
        if (!st) co_return std::unexpected(SkillError::io("wait_failed", "Cannot wait for Ferrule", st.error()));
        if (!*st) co_return std::unexpected(SkillError::io("wait_failed", "Cannot wait for Ferrule", std::make_error_code(std::errc::no_child_process)));
        co_return ProcessOutput{std::move(s->out_bytes), std::move(s->err_bytes), **st};
    }
    // tolva ends its daemon call and exits once its input closes; give it the grace first,
    // unless the caller has already abandoned the run.
    bool exited = false;
    if (!gave_up && !abandoned(co_await asio::this_coro::cancellation_state)) {
        try {
            exited = co_await on_strand(strand, exits_within(child, timings().kill_grace));
        } catch (...) {
        }
    }
    if (!exited) {
        child.kill();
        (void)co_await child.wait(ex);
    }
    // The output pipes close last, once the child is gone.
    co_await on_strand(strand, close_all(s));
    co_return std::unexpected(std::move(*failure));
}

}  // namespace

asio::awaitable<std::expected<ProcessOutput, SkillError>> wait_process(Child child, milliseconds limit, Cancel cancel) {
    // A cancellation that came before the wait began still counts: one of a caller that does not
    // throw on cancellation, which comes this far.
    const bool gave_up = abandoned(co_await asio::this_coro::cancellation_state);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await on_strand(strand, see_through(std::move(child), strand, limit, cancel, gave_up));
}

asio::awaitable<std::expected<ProcessOutput, SkillError>> run_process(Command cmd, milliseconds limit, Cancel cancel) {
    if (cancel && cancel->cancelled()) co_return std::unexpected(cancelled_error());
    auto child = spawn_process(cmd);
    if (!child) co_return std::unexpected(child.error());
    co_return co_await wait_process(std::move(*child), limit, cancel);
}

SkillError process_error(const ProcessOutput& output) {
    std::optional<nlohmann::json> doc;
    if (auto v = common::json::parse_bounded(output.stdout_bytes); !v.is_discarded()) doc = std::move(v);
    std::string message;
    if (doc && doc->is_object() && doc->contains("message") && (*doc)["message"].is_string()) {
        message = (*doc)["message"].get<std::string>();
    } else {
        std::string text = utf8_lossy(output.stderr_bytes);
        // First 4096 characters (scalar values).
        std::size_t i = 0, count = 0;
        while (i < text.size() && count < 4096) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++count;
        }
        message = text.substr(0, std::min(i, text.size()));
    }
    auto blank = message.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    if (blank) message = fmt::format("Ferrule exited with {}.", status_text(output.status));
    SkillError e = SkillError::make("command_failed", std::move(message));
    if (output.exited()) e.exit_code = output.code();
    if (doc) e.details = std::move(*doc);
    return e;
}

asio::awaitable<std::expected<nlohmann::json, SkillError>> tolva_json(Paths paths, std::vector<std::string> args,
                                                                      milliseconds limit, Cancel cancel) {
    args.insert(args.begin(), "--json");
    auto out = co_await run_process(command(paths, std::move(args)), limit, cancel);
    if (!out) co_return std::unexpected(out.error());
    if (!out->exited() || out->code() != 0) co_return std::unexpected(process_error(*out));
    auto doc = common::json::parse_bounded(out->stdout_bytes);
    if (doc.is_discarded()) co_return std::unexpected(SkillError::make("invalid_output", "Ferrule returned invalid JSON."));
    co_return doc;
}

namespace {
std::string trim(std::string s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}
}  // namespace

asio::awaitable<std::expected<std::string, SkillError>> tolva_version(Paths paths) {
    auto out = co_await run_process(command(paths, words("--version")), timings().version_limit, std::nullopt);
    if (!out) co_return std::unexpected(out.error());
    if (!out->exited() || out->code() != 0) co_return std::unexpected(process_error(*out));
    std::string text = trim(utf8_lossy(out->stdout_bytes));
    if (!text.starts_with("tolva ")) co_return std::unexpected(SkillError::make("invalid_output", "Ferrule returned an invalid version."));
    co_return text.substr(6);
}

asio::awaitable<std::expected<void, SkillError>> revoke_grants(Paths paths, Cancel cancel) {
    auto out = co_await run_process(command(paths, words("daemon", "revoke", "--all")), timings().revoke_limit, cancel);
    if (!out) co_return std::unexpected(out.error());
    if (!out->exited() || out->code() != 0) co_return std::unexpected(process_error(*out));
    co_return std::expected<void, SkillError>{};
}

std::expected<void, SkillError> validate_command_line(const Command& cmd, bool enforce) {
    if (!enforce) return {};
    auto count = [](const std::string& s) {
        std::string text = utf8_lossy(s);
        std::uint64_t units = 3;
        for (std::size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            units += len == 4 ? 2 : 1;
            if (c == '"' || c == '\\') ++units;
            i += len;
        }
        return units;
    };
    std::uint64_t total = count(cmd.program) + 1;
    for (const auto& a : cmd.args) total += count(a);
    if (total >= 32768) {
        return std::unexpected(SkillError::make(
            "invalid_input", "Ferrule arguments exceed the Windows command-line limit; shorten the input or split the operation."));
    }
    return {};
}

}  // namespace desktop::automation
