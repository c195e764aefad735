// Home, discovery record, lock, argument forms, abort tokens and leftover cleanup.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/lockfile.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/tasks.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon {
namespace {

using testing::mode_of;
using testing::TempHome;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Paths, HomeComesFromTolvaHomeOrUserHome) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("TOLVA_HOME", "", 1);
    // An empty TOLVA_HOME counts as unset, so the home is HOME with `.tolva` added to it.
    EXPECT_EQ(*paths::tolva_home(), "/home/someone/.tolva");
    ::setenv("TOLVA_HOME", "rel/home", 1);
    // A relative value is kept as given, not made absolute, and the socket and failure paths are
    // built on it. The last check shows that asking for paths creates no directory.
    EXPECT_EQ(*paths::tolva_home(), "rel/home");
    EXPECT_EQ(*paths::sock_path(), "rel/home/run/daemon.sock");
    EXPECT_EQ(*paths::replacement_failure_path(4242), "rel/home/run/replacement-4242.error");
    EXPECT_FALSE(std::filesystem::exists("rel/home"));
}

TEST(Paths, EnsureNarrowsHomeAndRunToPrivate) {
    TempHome home;
    std::filesystem::create_directories(home.path() / "run");
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home.path() / "run").c_str(), 0755);
    // Both directories already exist with mode 0755 here, so the call has to change the mode of
    // what it finds, not just create new directories with the right one.
    ASSERT_TRUE(paths::ensure_tolva_home());
    EXPECT_EQ(mode_of(home.path()), 0700u);
    EXPECT_EQ(mode_of(home.path() / "run"), 0700u);
}

TEST(Paths, UnwritableHomeNamesItsSourceAndHint) {
    TempHome home;
    // A regular file stands where a parent directory is needed. Creating the home below it fails
    // whatever the user's rights, so the test also holds when run as root, whom permission bits
    // would not stop.
    std::ofstream(home.root() / "file") << "x";
    ::setenv("TOLVA_HOME", (home.root() / "file" / "home").c_str(), 1);
    auto r = paths::ensure_tolva_home();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot prepare tolva home " + (home.root() / "file" / "home").string() +
                                              " (from TOLVA_HOME); set TOLVA_HOME"))
        << r.error().message;
    EXPECT_EQ(r.error().causes.at(0), "create tolva home " + (home.root() / "file" / "home").string());
}

// With false the field is left empty, not set to false. Tests that need a stored false set it
// themselves, because the two differ in memory but must be written and compared alike.
DaemonInfo sample(bool host_managed) {
    return DaemonInfo{4242, "/h/run/daemon.sock", 52800, "0.4.1", 1700000000,
                      host_managed ? std::optional<bool>(true) : std::nullopt};
}

TEST(Info, FileFormIsPrettyAndOmitsHostManagedWhenFalse) {
    // The whole text is compared, so member order, the two-space indent and the missing final line
    // feed are all fixed by this check.
    EXPECT_EQ(info::to_file_text(sample(false)),
              "{\n  \"pid\": 4242,\n  \"sock_path\": \"/h/run/daemon.sock\",\n  \"ws_port\": 52800,\n  \"version\": "
              "\"0.4.1\",\n  \"started_at_epoch_secs\": 1700000000\n}");
    EXPECT_TRUE(info::to_file_text(sample(true)).ends_with(",\n  \"host_managed\": true\n}"));
    auto falsy = sample(false);
    falsy.host_managed = false;
    EXPECT_EQ(info::to_file_text(falsy), info::to_file_text(sample(false)));
}

TEST(Info, ReadingRules) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The braces are left off so that a case can append members or trailing text to an otherwise
    // complete record.
    const std::string base = R"("pid":1,"sock_path":"/s","ws_port":2,"version":"v","started_at_epoch_secs":3)";
    // Unknown members are accepted, and so is an array holding the fields in order, with the last
    // one optional. A missing or repeated member, a string in place of a number, text after the
    // end, and port 70000, which is above the 16-bit limit of 65535, each make the record
    // unreadable.
    for (const auto& c : std::vector<Case>{
             {"{" + base + "}", true},
             {"{" + base + R"(,"newer":{"x":1})" + "}", true},
             {R"([1,"/s",2,"v",3])", true},
             {R"([1,"/s",2,"v",3,true])", true},
             {R"({"pid":1,"sock_path":"/s","ws_port":2,"version":"v"})", false},
             {R"({"pid":1,"sock_path":"/s","ws_port":70000,"version":"v","started_at_epoch_secs":3})", false},
             {"{" + base + R"(,"pid":2})", false},
             {R"({"pid":"1","sock_path":"/s","ws_port":2,"version":"v","started_at_epoch_secs":3})", false},
             {"{" + base + "} x", false},
         }) {
        EXPECT_EQ(info::parse_text(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(Info, EqualityComparesSocketPathsByComponent) {
    auto a = sample(false);
    auto b = a;
    // The doubled and the trailing slash must not matter. Comparing strings would tell these paths
    // apart, and so would std::filesystem::path equality, which counts a trailing slash as one
    // more, empty component.
    b.sock_path = "/h//run/daemon.sock/";
    EXPECT_TRUE(a == b);
    // The start time takes part in equality, so two records that agree on pid, socket and port
    // still differ if their daemons started a second apart.
    b.started_at_epoch_secs += 1;
    EXPECT_FALSE(a == b);
    auto c = a;
    c.host_managed = false;
    EXPECT_TRUE(a == c);
}

TEST(Info, WriteIsAtomicPrivateAndReadsBack) {
    TempHome home;
    ::umask(0);
    // With the umask cleared nothing narrows the mode from outside, so the 0600 checked below must
    // come from the write itself. The umask belongs to the whole process and is set again right
    // after.
    ASSERT_TRUE(info::write(sample(false)));
    ::umask(022);
    auto path = home.path() / "daemon.json";
    EXPECT_EQ(mode_of(path), 0600u);
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos);
    auto back = info::read();
    // The result has two levels: the outer one says whether reading worked, the inner one whether
    // there was a record. A missing file is a success with nothing inside, as the end of this test
    // checks.
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(**back == sample(false));
    EXPECT_FALSE((*back)->is_host_managed());

    // Valid JSON that lacks required members is a parse error, not an absent record, so a damaged
    // file is not mistaken for no daemon.
    std::ofstream(path) << "{\"pid\":1}";
    auto bad = info::read();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "parse " + path.string());

    ASSERT_TRUE(info::remove());
    // The second removal finds no file and still succeeds, so callers need not check for one
    // first.
    ASSERT_TRUE(info::remove());
    auto none = info::read();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(Lock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempHome home;
    std::filesystem::create_directories(home.path());
    // The lock file exists beforehand with other content and the default mode. Taking the lock
    // must narrow the mode to 0600 but leave the content alone, so the file may not be truncated
    // on opening.
    std::ofstream(home.path() / "daemon.lock") << "written by hand";
    auto first = lockfile::acquire();
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(mode_of(home.path() / "daemon.lock"), 0600u);
    EXPECT_EQ(read_text(home.path() / "daemon.lock"), "written by hand");
    // This attempt comes from the process that already holds the lock. A classic fcntl record lock
    // would let it through, so the refusal has to work within one process too.
    auto second = lockfile::acquire();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::AlreadyLocked));
    EXPECT_EQ(second.error().message,
              "daemon lock " + (home.path() / "daemon.lock").string() + " is already held by another process");
    // The descriptor never survives an exec.
    int fd_flags = -1;
    for (int fd = 3; fd < 64; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0 && std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)) ==
                                             home.path() / "daemon.lock")
            fd_flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    // Releasing frees the lock while the holder object still exists; the next acquire succeeds
    // without waiting for `first` to be destroyed.
    first->release();
    EXPECT_TRUE(lockfile::acquire());
}

TEST(Lock, PidAlive) {
    // To kill(), pid 0 means the caller's own process group, so a plain signal probe would report
    // it alive. It has to be ruled out separately.
    EXPECT_FALSE(lockfile::pid_alive(0));
    EXPECT_TRUE(lockfile::pid_alive(static_cast<std::uint32_t>(::getpid())));
    // As a signed 32-bit pid this value is -2147483647, and kill() takes negative numbers for
    // process groups. Values above the signed range must therefore count as not alive.
    EXPECT_FALSE(lockfile::pid_alive(0x80000001u));
    // The child leaves through _exit so that it runs none of the test program's exit handlers. It
    // must be reaped before the check, since an exited but unreaped child still answers a signal
    // probe.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(lockfile::pid_alive(static_cast<std::uint32_t>(child)));
}

TEST(StartForms, DurationsArgumentsAndReplacedPid) {
    EXPECT_EQ(probe::format_duration(500ms), "500ms");
    EXPECT_EQ(probe::format_duration(2s), "2s");
    EXPECT_EQ(probe::format_duration(2998ms), "2.998s");
    // Unlike format_duration, this form has no fractions: whole seconds are written in s, anything
    // else in ms. Parts below a millisecond are dropped before the unit is chosen, so 2s and 500us
    // gives `2s`.
    EXPECT_EQ(duration_argument(300s), "300s");
    EXPECT_EQ(duration_argument(1500ms), "1500ms");
    EXPECT_EQ(duration_argument(2s + 500us), "2s");

    StartOptions start;
    start.session_idle = 90s;
    start.daemon_idle = 1500ms;
    EXPECT_EQ(child_arguments(start), (std::vector<std::string>{"daemon", "start", "--session-idle", "90s", "--daemon-idle", "1500ms"}));
    // Port 0 is a value that was set, unlike the unset port above, which produced no argument. It
    // must reach the child as `--port 0`, ahead of the idle limits.
    start.port = 0;
    // The foreground flag is not handed on to the child, as the count of zero below confirms.
    start.foreground = true;
    auto with_port = child_arguments(start);
    EXPECT_EQ(with_port.at(2), "--port");
    EXPECT_EQ(with_port.at(3), "0");
    EXPECT_EQ(std::count(with_port.begin(), with_port.end(), "--foreground"), 0);

    // A leading plus is accepted. A minus sign, empty text, a null pointer (what getenv returns
    // for an unset variable) and 99999999999, which is beyond the 32-bit maximum of 4294967295,
    // all give no pid.
    EXPECT_EQ(parse_replaces_pid("+42"), 42u);
    EXPECT_EQ(parse_replaces_pid("42"), 42u);
    EXPECT_EQ(parse_replaces_pid("-5"), std::nullopt);
    EXPECT_EQ(parse_replaces_pid(""), std::nullopt);
    EXPECT_EQ(parse_replaces_pid("99999999999"), std::nullopt);
    EXPECT_EQ(parse_replaces_pid(nullptr), std::nullopt);

    // Options left unset are filled in here. The liveness window of 60s spans four intervals of
    // 15s.
    auto o = foreground_options(StartOptions{});
    EXPECT_EQ(o.ws_port, 52800);
    EXPECT_EQ(o.session_idle, 300s);
    EXPECT_EQ(o.daemon_idle, 600s);
    EXPECT_EQ(o.browser_wait, 35s);
    EXPECT_EQ(o.liveness_window, 60s);
    EXPECT_EQ(o.liveness_interval, 15s);
    EXPECT_FALSE(o.allow_any_origin);
    EXPECT_FALSE(o.daemonized);
}

TEST(Probe, NoRecordIsNotRunningEvenWithALeftoverSocketFile) {
    TempHome home;
    std::filesystem::create_directories(home.path() / "run");
    // A file at the socket path does not count as a sign of a daemon: without a record the answer
    // is NotRunning.
    std::ofstream(home.path() / "run" / "daemon.sock") << "";
    auto r = probe::probe_daemon(500ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<NotRunning>(*r));
}

TEST(Probe, RecordWithoutListenerIsStale) {
    TempHome home;
    auto record = sample(false);
    // The record is well formed but nothing listens at its socket path. The probe reports this as
    // a result, not an error, and hands the record back so the caller can see what it found.
    record.sock_path = (home.path() / "run" / "daemon.sock").string();
    ASSERT_TRUE(info::write(record));
    auto r = probe::probe_daemon(500ms);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(std::holds_alternative<Stale>(*r));
    EXPECT_TRUE(std::get<Stale>(*r).info == record);
}

TEST(Probe, PeerCheckNeedsTheExpectedProcess) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto self = static_cast<std::uint32_t>(::getpid());
    // Both ends of the pair were made by this process, so the peer's credentials name our own pid,
    // and expecting that pid is the one case here that passes.
    EXPECT_EQ(*probe::verify_peer_fd(sv[0], self), self);
    // An expected pid of 0 is refused even though the peer is known. The message carries both
    // numbers: the expected one first, then the one the socket reported.
    auto zero = probe::verify_peer_fd(sv[0], 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message,
              fmt::format("cannot verify local daemon process 0 (IPC peer pid Some({})); refusing to signal it; manage "
                          "the daemon from its host",
                          self));
    EXPECT_FALSE(probe::verify_peer_fd(sv[0], self + 1));
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(Abort, RegisterCancelAndUnregister) {
    auto registry = std::make_shared<AbortRegistry>();
    EXPECT_FALSE(registry->cancel("a"));
    {
        auto guard = registry->register_key("a");
        ASSERT_TRUE(guard);
        // A key in use is refused, not taken over, so the first holder's token stays the one that
        // cancel reaches.
        auto dup = registry->register_key("a");
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error(), "DuplicateRpcId(\"a\")");
        bool woke = false;
        guard->token()->on_fire([&] { woke = true; });
        EXPECT_TRUE(registry->cancel("a"));
        // Cancelling again still returns true: the answer says that the key is registered, not
        // that this call was the one that fired the token.
        EXPECT_TRUE(registry->cancel("a"));
        EXPECT_TRUE(woke);
        bool late = false;
        // A callback added after the token has fired runs at once, inside on_fire. Without that, a
        // waiter arriving just too late would never be woken.
        guard->token()->on_fire([&] { late = true; });
        EXPECT_TRUE(late);
    }
    // Leaving the block destroyed the guard, which took its key out of the registry, so the same
    // key can be registered again.
    EXPECT_EQ(registry->len(), 0u);
    EXPECT_TRUE(registry->register_key("a"));
}

namespace asio = boost::asio;

// Collects the waits in the order they end, each with whether its token fired. Two threads add to
// it, hence the lock; the test reads `order` without it once both have finished.
struct Ended {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> order;
    void add(std::string tag, bool fired) {
        std::lock_guard lock(mutex);
        order.emplace_back(std::move(tag), fired);
    }
};

asio::awaitable<void> wait_for_token(std::string tag, AbortToken token, SteadyTime deadline, std::shared_ptr<Ended> ended) {
    bool fired = co_await fired_before(std::move(token), deadline);
    ended->add(std::move(tag), fired);
}

asio::awaitable<void> wait_raced(AbortToken token, std::shared_ptr<Ended> ended) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer short_wait(co_await asio::this_coro::executor, 20ms);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The token stays silent and the deadline is 60s away, so the 20ms timer wins and false is
    // recorded. The operator cancels the loser and waits for it to end: if the wait ignored its
    // cancellation, this would outlast the 10s run and the entry would be missing.
    auto r = co_await (fired_before(token, deadline) || short_wait.async_wait(asio::use_awaitable));
    ended->add("raced", r.index() == 0);
}

asio::awaitable<void> fire_after(AbortToken token, std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    token->fire();
}

// Waits on strands of a runtime with several threads, as the daemon's calls do: the token
// ends its wait as "fired", each deadline ends its own wait in deadline order (also one set
// after a later one), and a wait cancelled by a race ends at once.
TEST(Abort, FiredBeforeEndsAtTheTokenOrAtItsOwnDeadline) {
    asio::io_context io(2);
    auto ended = std::make_shared<Ended>();
    auto now = std::chrono::steady_clock::now();
    auto answered = std::make_shared<AbortInner>();
    auto silent = std::make_shared<AbortInner>();
    asio::co_spawn(asio::make_strand(io), wait_for_token("late", silent, now + 1500ms, ended), asio::detached);
    asio::co_spawn(asio::make_strand(io), wait_for_token("answered", answered, now + 60s, ended), asio::detached);
    // This deadline is set after the later one of 1500ms, so whatever waits for the later one must
    // be brought forward, or `early` would end too late.
    asio::co_spawn(asio::make_strand(io), wait_for_token("early", silent, now + 200ms, ended), asio::detached);
    // Shares its token with `answered`, so a single fire has to end both waits.
    asio::co_spawn(asio::make_strand(io), wait_for_token("already", answered, now + 60s, ended), asio::detached);
    asio::co_spawn(asio::make_strand(io), wait_raced(silent, ended), asio::detached);
    asio::co_spawn(asio::make_strand(io), fire_after(answered, 50ms), asio::detached);
    // All the work is queued before either thread starts running it. The 10s is a bound for
    // failure: both calls return sooner, once no work is left.
    std::thread second([&] { io.run_for(10s); });
    io.run_for(10s);
    second.join();
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < ended->order.size(); ++i) at[ended->order[i].first] = i;
    ASSERT_EQ(ended->order.size(), 5u);
    for (auto& [tag, fired] : ended->order) EXPECT_EQ(fired, tag == "answered" || tag == "already") << tag;
    EXPECT_LT(at["early"], at["late"]);
    EXPECT_LT(at["answered"], at["late"]);
}

asio::awaitable<void> race_token_and_timer(AbortToken token, std::shared_ptr<int> timer_won) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
    // The token does not fire during the run, so the timer wins each race and the wait on the
    // token ends by cancellation. The plain int needs no lock because one thread runs this
    // io_context.
    auto r = co_await (abort_cancelled(token) || soon.async_wait(asio::use_awaitable));
    *timer_won += r.index() == 1;
}

asio::awaitable<void> wait_briefly_on(AbortToken token) {
    (void)co_await fired_before(token, std::chrono::steady_clock::now() + 1ms);
}

// A wait on a long-lived token that ends another way (another branch of a race won, its own
// deadline passed, the combined token it fed went) leaves no waiter on the token.
TEST(Abort, AWaitThatEndsAnotherWayLeavesNothingOnTheToken) {
    asio::io_context io;
    auto lasting = std::make_shared<AbortInner>();
    auto timer_won = std::make_shared<int>(0);
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(asio::make_strand(io), race_token_and_timer(lasting, timer_won), asio::detached);
        asio::co_spawn(asio::make_strand(io), wait_briefly_on(lasting), asio::detached);
    }
    // Returns once all 400 coroutines have ended, so the counts below are final. Any waiter still
    // on the token then was left behind.
    io.run();
    EXPECT_EQ(*timer_won, 200);
    EXPECT_EQ(lasting->waiter_count(), 0u);
    {
        // The combined token puts one waiter on each of its sources and must take it off when it
        // is destroyed, or a long-lived source would gather one per combination.
        auto either = any_fired({lasting, std::make_shared<AbortInner>()});
        EXPECT_EQ(lasting->waiter_count(), 1u);
    }
    EXPECT_EQ(lasting->waiter_count(), 0u);
    // Waits still pending are woken as before.
    bool woke = false;
    lasting->on_fire([&] { woke = true; });
    // The combined token must be held in a variable: dropping it would take its waiter off
    // `lasting`, and the fire below would reach nothing.
    auto kept = any_fired({lasting});
    lasting->fire();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(kept->cancelled.load());
    EXPECT_EQ(lasting->waiter_count(), 0u);
}

// A co_spawn completion that carries its own cancellation slot and no executor: a cancellation
// emitted on its signal reaches the coroutine on the emitting thread, not through a post.
struct EndsPromise {
    using cancellation_slot_type = asio::cancellation_slot;
    asio::cancellation_slot slot;
    // Points to the promise on the round's stack. This is why a round may not end before the
    // coroutine has.
    std::promise<void>* ended;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr) const { ended->set_value(); }
};

// The other branch of a race may end on another thread the moment this wait stands on its
// token, and cancel it from there: the wait ends then, not when the token fires. Each round
// cancels as soon as the waiter is on the token, so some round lands inside the initiation.
TEST(Abort, AWaitCancelledFromAnotherThreadAtOnceAfterItBeginsEnds) {
    constexpr int rounds = 10000;
    // Only a lost cancellation takes this long: the round then ends by firing the token.
    constexpr auto lost_after = 20s;
    asio::io_context io(1);
    // Keeps run() from returning between rounds, when the io_context has nothing to do.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    int lost_in = -1;
    for (int round = 0; round < rounds && lost_in < 0; ++round) {
        auto token = std::make_shared<AbortInner>();
        asio::cancellation_signal cancel;
        std::promise<void> ended;
        auto done = ended.get_future();
        // The coroutine starts on the runner thread while this thread watches for its waiter; the
        // cancellation can therefore overlap the start of the wait.
        asio::co_spawn(io, abort_cancelled(token), EndsPromise{cancel.slot(), &ended});
        // Looked at between short pauses: a look that finds the token's lock taken would sleep
        // past the moment the waiter goes on.
        while (token->waiter_count() == 0)
            for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
        // default; a weaker kind would be filtered out before reaching the wait.
        cancel.emit(asio::cancellation_type::terminal);
        if (done.wait_for(lost_after) != std::future_status::ready) {
            lost_in = round;
            // Firing the token ends the stuck wait, so the signal and the promise are not
            // destroyed while the coroutine still uses them, and the runner can be joined.
            token->fire();
            done.wait();
        }
    }
    EXPECT_EQ(lost_in, -1) << "the cancellation of round " << lost_in << " was lost";
    work.reset();
    runner.join();
}

// A runtime ended as the daemon ends its own: stopped with a wait on a deadline pending, its
// thread joined, its pending work dropped, and then destroyed. The wait made the runtime's first
// strand, so the strand service is newer than the deadlines' service, and goes before it.
TEST(Abort, ARuntimeEndedWithADeadlinePendingLeavesNothingBehind) {
    // Token and list live outside the block so that they can be examined after the runtime is
    // gone.
    auto token = std::make_shared<AbortInner>();
    auto ended = std::make_shared<Ended>();
    {
        testing::Loop io(1);
        auto work = asio::make_work_guard(io);
        asio::co_spawn(io, wait_for_token("pending", token, std::chrono::steady_clock::now() + 60s, ended),
                       asio::detached);
        std::thread runner([&] { io.run(); });
        // The wait stands on the token once its deadline is in.
        while (token->waiter_count() == 0) std::this_thread::sleep_for(1ms);
        // The order matters: the thread must be out of run() before shutdown drops the pending
        // work, or a coroutine could be destroyed while running.
        io.stop();
        runner.join();
        io.shutdown();
    }
    // The wait was destroyed, not resumed, so it recorded nothing, yet its waiter still had to
    // come off the token.
    EXPECT_TRUE(ended->order.empty());
    EXPECT_EQ(token->waiter_count(), 0u);
}

TEST(Leftovers, RemovedUnlessTheirOwnerStillRuns) {
    TempHome home;
    auto dir = home.root();
    auto exe = dir / "tolva";
    std::ofstream(exe) << "";
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    auto live = ::getpid();
    // The first three names fit the pattern: one with a dead pid, one with this process's pid and
    // one with no pid at all. The last two lack the leading dot or name another program, and must
    // be neither listed nor removed.
    for (auto name : {fmt::format(".tolva.old-{}-1", gone), fmt::format(".tolva.new-{}-2", live), std::string(".tolva.old-x"),
                      std::string("tolva.old-1"), std::string(".other.old-1")})
        std::ofstream(dir / name) << "";
    auto found = tasks::find_leftovers(exe);
    EXPECT_EQ(found.size(), 3u);
    tasks::remove_update_leftovers_after(std::nullopt, exe, 0s);
    EXPECT_FALSE(std::filesystem::exists(dir / fmt::format(".tolva.old-{}-1", gone)));
    EXPECT_TRUE(std::filesystem::exists(dir / fmt::format(".tolva.new-{}-2", live)));
    // A leftover whose name holds no pid has no owner that could still be running, so it is
    // removed.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tolva.old-x"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tolva.old-1"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".other.old-1"));
}

TEST(State, PurgeEndsOnlyTheBrowsersSessionsAndRemembersWhy) {
    TempHome home;
    auto state = DaemonState::create(ForegroundOptions{});
    ASSERT_TRUE(state);
    auto& s = **state;
    s.sessions->insert({"s1", "b1", std::nullopt, 1, std::nullopt});
    s.sessions->insert({"s2", "b2", std::nullopt, 2, std::nullopt});
    s.purge_sessions_of_browser("b1", "browser_disconnected", "purged session on browser liveness timeout");
    EXPECT_EQ(s.sessions->len(), 1u);
    EXPECT_EQ(s.sessions->end_reason("s1"), "browser_disconnected");
    // Repeating the purge finds no session of b1 and leaves the one of b2 in place.
    s.purge_sessions_of_browser("b1", "browser_disconnected", "again");
    EXPECT_EQ(s.sessions->len(), 1u);
}

TEST(State, LivenessReaperSparesReconnectedAndUnarmedBrowsers) {
    TempHome home;
    ForegroundOptions options;
    options.liveness_window = 10ms;
    auto state = DaemonState::create(options);
    ASSERT_TRUE(state);
    auto& s = **state;
    auto silent = std::make_shared<BrowserClient>();
    silent->id = "silent";
    silent->liveness_armed = true;
    silent->last_heard = std::chrono::steady_clock::now() - 1s;
    auto unarmed = std::make_shared<BrowserClient>();
    unarmed->id = "unarmed";
    // Silent for just as long as the other browser, but with liveness_armed left unset, so it must
    // not be listed as stale.
    unarmed->last_heard = std::chrono::steady_clock::now() - 1s;
    s.browsers->insert(silent);
    s.browsers->insert(unarmed);
    s.sessions->insert({"s1", "silent", std::nullopt, 1, std::nullopt});
    auto stale = s.browsers->stale_browsers(10ms);
    ASSERT_EQ(stale.size(), 1u);
    // A reconnect between the listing and the removal gives a new generation.
    s.browsers->insert(silent);
    // The generation noted in the listing is out of date after the second insert, so nothing is
    // removed and null comes back. Without this check a browser that had just reconnected would be
    // dropped.
    EXPECT_EQ(s.browsers->remove_if_generation_matches("silent", stale[0].generation), nullptr);
    // The reaper works from a listing of its own, which has the current generation. The browser's
    // last_heard is still a second old against a window of 10ms, so this time it goes and its
    // session ends with it.
    tasks::reap_stale_browsers(s);
    EXPECT_EQ(s.browsers->len(), 1u);
    EXPECT_EQ(s.sessions->end_reason("s1"), "browser_disconnected");
}

TEST(State, RequestHelpOffIsReadLeniently) {
    // Case and surrounding blanks are ignored, but the word must be `off`. Other common ways of
    // saying no, such as `0` or `false`, leave the feature on.
    for (auto [value, off] : std::vector<std::pair<const char*, bool>>{
             {"off", true}, {"OFF", true}, {" Off ", true}, {"0", false}, {"false", false}, {"no", false}}) {
        ::setenv("TOLVA_REQUEST_HELP", value, 1);
        EXPECT_EQ(request_help_disabled_by_env(), off) << value;
    }
    ::unsetenv("TOLVA_REQUEST_HELP");
    EXPECT_FALSE(request_help_disabled_by_env());
}

TEST(Tasks, CheckPeriods) {
    // The period is a quarter of the limit, and at least 250ms: 600s gives 150s, while a limit of
    // 0s gives 250ms instead of a check that repeats without pause.
    EXPECT_EQ(tasks::idle_check_period(1s), 250ms);
    EXPECT_EQ(tasks::idle_check_period(600s), 150s);
    EXPECT_EQ(tasks::idle_check_period(0s), 250ms);
    EXPECT_EQ(tasks::session_idle_period(300s), 30s);
    // Here a limit of zero gives the same 30s as a limit of 300s, not the shortest period as
    // above.
    EXPECT_EQ(tasks::session_idle_period(0s), 30s);
    EXPECT_EQ(tasks::session_idle_period(200ms), 100ms);
}

}  // namespace
}  // namespace tolva::daemon
