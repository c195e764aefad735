// The owned daemon: the real tolva daemon started in a temporary home with null standard input
// and output becomes ready and is killed; the fake covers version, port, readiness and lock
// faults; a leftover orphaned under a subreaper is recognised, stopped and reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "desktop/automation/daemon.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string fd_target(int pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
}

TEST(RealDaemon, StartsWithNullStdioBecomesReadyAndIsKilled) {
    ShortTimings t;
    timings().readiness = 10s;
    AppDir app(REAL_TOLVA_EXE);
    FerruleState state(app.host());
    std::uint16_t port = free_port();
    auto status = run(state, connect_at(state.runtime, app.paths(), port, false, state.token()));
    ASSERT_TRUE(status) << status.error().to_json_text();
    EXPECT_EQ((*status)["ws_port"], port);
    ASSERT_TRUE(state.runtime.daemon);
    int pid = state.runtime.daemon->child.pid();
    EXPECT_EQ((*status)["pid"], pid);
    EXPECT_EQ(fd_target(pid, 0), "/dev/null");
    EXPECT_EQ(fd_target(pid, 1), "/dev/null");
    EXPECT_TRUE(fd_target(pid, 2).starts_with("pipe:"));
    struct stat st {};
    ASSERT_EQ(::stat(app.home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Manual mode never touches the lock (the daemon holds it).
    // A second connect in the same mode returns the held daemon's status.
    auto again = run(state, connect_at(state.runtime, app.paths(), port + 1, false, state.token()));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["pid"], pid);
    auto conflict = run(state, connect_at(state.runtime, app.paths(), port, true, state.token()));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "mode_conflict");
    state.runtime.sessions.push_back(Session{"r", "b", "n"});
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
    EXPECT_FALSE(state.runtime.daemon);
    EXPECT_TRUE(state.runtime.sessions.empty());
    EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid)));
    auto gone = require_daemon(state.runtime);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_connected");
}

class FakeDaemon : public ::testing::Test {
protected:
    ShortTimings short_timings;
    AppDir app{FAKE_TOLVA_EXE};
    FerruleState state{app.host()};

    std::expected<json, SkillError> connect(std::uint16_t port, bool server) {
        return run(state, connect_at(state.runtime, app.paths(), port, server, state.token()));
    }
    std::string calls() {
        std::ifstream in(app.home() / "calls.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(FakeDaemon, VersionPortAndReadinessFaults) {
    for (std::string v : {"tolva 0.4.10\n", "tolva 0.4.1-beta\n"}) {
        app.script({{"--version", {{"stdout", v}}}});
        auto r = connect(free_port(), false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "version_mismatch");
        EXPECT_FALSE(std::filesystem::exists(app.home()));
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    app.script(json::object());
    auto busy = connect(taken.local_endpoint().port(), false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "port_unavailable");
    EXPECT_TRUE(busy.error().message.starts_with("Browser connection port is unavailable.: ")) << busy.error().message;
    EXPECT_FALSE(std::filesystem::exists(app.home()));

    // Exits at once: not connected, and no stderr details since the record is gone.
    app.script({{"daemon", {{"exit", 1}, {"stderr", "boom"}}}, {"--json status", {{"exit", 1}}}});
    auto exited = connect(free_port(), false);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().code, "not_connected");

    // Floods stderr and never answers: the first 16 KiB come back with the time-out.
    timings().readiness = 800ms;
    app.script({{"daemon", {{"daemon", true}, {"flood_err", 100 * 1024}}}, {"--json status", {{"exit", 1}}}});
    auto slow = connect(free_port(), false);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, "daemon_timeout");
    ASSERT_TRUE(slow.error().details);
    EXPECT_EQ((*slow.error().details)["stderr"].get<std::string>(), std::string(16384, 'x'));
    EXPECT_FALSE(state.runtime.daemon);

    // Another process answers the status: mismatch, and the new child is killed.
    timings().readiness = 3s;
    app.script({{"daemon", {{"daemon", true}, {"status_pid", 1}}}});
    auto other = connect(free_port(), false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "daemon_mismatch");
    EXPECT_FALSE(state.runtime.daemon);
    EXPECT_EQ(count_children(), 0);
}

TEST_F(FakeDaemon, ServerModeRevokesUnderTheLockThenSpawnsSixteenWords) {
    app.script({{"daemon revoke --all", {{"record", true}}}, {"daemon start", {{"daemon", true}, {"record", true}}}});
    std::uint16_t port = free_port();
    auto ok = connect(port, true);
    ASSERT_TRUE(ok) << ok.error().to_json_text();
    auto log = calls();
    EXPECT_EQ(log, "daemon revoke --all\n" + fmt::format("daemon start --foreground --port {} --mode server "
                                                         "--allow-local-file-transfers --listen 127.0.0.1 --public-url "
                                                         "ws://127.0.0.1:{}/extension --pairing-ttl 60s --session-idle 0s\n",
                                                         port, port));
    EXPECT_EQ(daemon_start_args(port, true).size(), 16u);
    EXPECT_EQ(daemon_start_args(port, false).size(), 5u);
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
}

TEST_F(FakeDaemon, ServerModeRefusesALockHeldByAnotherProcessAndAFailingRevoke) {
    std::filesystem::create_directories(app.home());
    int fd = ::open((app.home() / "daemon.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // flock locks belong to the open file description: a second open in this process conflicts.
    app.script({{"daemon start", {{"daemon", true}, {"record", true}}}});
    auto r = connect(free_port(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "daemon_mismatch");
    ::close(fd);
    app.script({{"daemon revoke --all", {{"exit", 1}, {"stdout", R"({"message":"revoke failed"})"}}},
                {"daemon start", {{"daemon", true}, {"record", true}}}});
    r = connect(free_port(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "revoke failed");
    EXPECT_EQ(calls(), "");
    auto lock = lock_daemon_home(app.paths());
    EXPECT_TRUE(lock);  // released again
}

// ---- stale daemons ----

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }

// Starts the fake daemon through an intermediate process that exits at once, so the daemon is
// adopted by this process, a subreaper.
pid_t start_orphan(const AppDir& app, std::uint16_t port, const std::vector<std::string>& extra_args) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t mid = ::fork();
    if (mid == 0) {
        pid_t d = ::fork();
        if (d == 0) {
            ::setenv("TOLVA_HOME", app.home().c_str(), 1);
            auto exe = (app.root() / "app" / "tolva").string();
            std::vector<std::string> args{exe};
            for (auto& a : extra_args) args.push_back(a);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        (void)!::write(pipefd[1], &d, sizeof d);
        ::_exit(0);
    }
    pid_t daemon = -1;
    EXPECT_EQ(::read(pipefd[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::waitpid(mid, nullptr, 0);
    for (int i = 0; i < 200 && !std::filesystem::exists(app.home() / "run" / "daemon.sock"); ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    return daemon;
}

// The recovery runs in a child of this process (its parent is the subreaper that adopted the
// orphan, never the orphan's parent itself). Exit 0 on success, 10 + a code index otherwise.
int recover_in_child(const AppDir& app) {
    pid_t c = ::fork();
    if (c == 0) {
        timings().stale_idle = 600ms;
        timings().stale_lock_wait = 800ms;
        boost::asio::io_context io;
        std::optional<std::expected<void, SkillError>> out;
        boost::asio::co_spawn(io, recover_stale_daemon(app.paths(), std::nullopt),
                              [&](std::exception_ptr, std::expected<void, SkillError> r) { out = r; });
        io.run();
        if (!out) ::_exit(99);
        if (*out) ::_exit(0);
        const std::string& code = out->error().code;
        ::_exit(code == "daemon_mismatch" ? 10 : code == "stop_failed" ? 11 : 12);
    }
    int st = 0;
    ::waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool reap_with_pidfd(pid_t pid, std::chrono::milliseconds limit) {
    int fd = static_cast<int>(pidfd_open(pid));
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    bool exited = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    if (exited) {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
    }
    ::close(fd);
    return exited;
}

class StaleDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AppDir app{FAKE_TOLVA_EXE};
};

TEST_F(StaleDaemon, NoRecordOrNoListenerIsNothingToDo) {
    EXPECT_EQ(recover_in_child(app), 0);
    std::filesystem::create_directories(app.home());
    std::ofstream(app.home() / "daemon.json") << "{}";
    EXPECT_EQ(recover_in_child(app), 0);
}

TEST_F(StaleDaemon, AnOrphanedIdleServerDaemonIsStoppedAndReapedThroughItsPidfd) {
    std::uint16_t port = free_port();
    app.script({{"daemon start", {{"daemon", true}}}});
    auto args = daemon_start_args(port, true);
    pid_t orphan = start_orphan(app, port, args);
    ASSERT_GT(orphan, 0);
    EXPECT_EQ(recover_in_child(app), 0);
    EXPECT_TRUE(reap_with_pidfd(orphan, 2000ms));
}

TEST_F(StaleDaemon, ForeignOrBusyDaemonsAreNeverSignalled) {
    std::uint16_t port = free_port();
    struct Case {
        std::string name;
        json behaviour;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"manual mode", {{"daemon", true}}, daemon_start_args(port, false)},
        {"other port", {{"daemon", true}, {"report_port", port + 1}}, daemon_start_args(port, true)},
        {"browser connected", {{"daemon", true}, {"browsers", json::array({{{"instance_id", "b"}}})}}, daemon_start_args(port, true)},
    };
    for (const auto& c : cases) {
        app.script({{"daemon start", c.behaviour}});
        pid_t orphan = start_orphan(app, port, c.args);
        EXPECT_EQ(recover_in_child(app), 10) << c.name;
        EXPECT_EQ(::kill(orphan, 0), 0) << c.name << ": still running";
        ::kill(orphan, SIGKILL);
        EXPECT_TRUE(reap_with_pidfd(orphan, 2000ms));
        std::filesystem::remove(app.home() / "run" / "daemon.sock");
    }
}

TEST_F(StaleDaemon, OneThatIgnoresTermKeepsItsLock) {
    std::uint16_t port = free_port();
    app.script({{"daemon start", {{"daemon", true}, {"ignore_term", true}}}});
    pid_t orphan = start_orphan(app, port, daemon_start_args(port, true));
    EXPECT_EQ(recover_in_child(app), 11);
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(reap_with_pidfd(orphan, 2000ms));
}

TEST(PackagedOrphan, ParentMustBeInitOrAnAncestorNeverThisProcess) {
    const std::string exe = "/opt/app/tolva";
    auto words = daemon_start_args(52801, true);
    ProcessListing l{1, {exe}};
    l.argv.insert(l.argv.end(), words.begin(), words.end());
    EXPECT_TRUE(packaged_orphan(l, exe, 52801));
    EXPECT_FALSE(packaged_orphan(l, exe, 52802));
    l.ppid = ::getpid();
    EXPECT_FALSE(packaged_orphan(l, exe, 52801));
    l.ppid = ::getppid();
    EXPECT_TRUE(packaged_orphan(l, exe, 52801));
    l.ppid = 1;
    l.argv.pop_back();
    EXPECT_FALSE(packaged_orphan(l, exe, 52801));
}

}  // namespace
}  // namespace desktop::automation::test

namespace desktop::automation::test {
namespace {

TEST(RealDaemon, ServerModeStartsAfterRevokingAndHandsOutAPairingLink) {
    ShortTimings t;
    timings().readiness = 10s;
    AppDir app(REAL_TOLVA_EXE);
    FerruleState state(app.host());
    std::uint16_t port = free_port();
    auto status = run(state, connect_at(state.runtime, app.paths(), port, true, state.token()));
    ASSERT_TRUE(status) << status.error().to_json_text();
    EXPECT_EQ((*status)["ws_port"], port);
    auto pair = run(state, run_process(command(app.paths(), {"daemon", "pair"}), 5s, std::nullopt));
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->stdout_bytes.starts_with(fmt::format("ws://127.0.0.1:{}/extension#", port))) << pair->stdout_bytes;
    auto devices = run(state, tolva_json(app.paths(), {"daemon", "devices"}, 3s, std::nullopt));
    ASSERT_TRUE(devices) << devices.error().to_json_text();
    EXPECT_TRUE(devices->is_array());
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
}

TEST_F(StaleDaemon, TheRealServerDaemonLeftByAnEarlierRunIsRecovered) {
    AppDir real(REAL_TOLVA_EXE);
    std::uint16_t port = free_port();
    std::filesystem::create_directories(real.home());
    std::filesystem::permissions(real.home(), std::filesystem::perms::owner_all);
    pid_t orphan = start_orphan(real, port, daemon_start_args(port, true));
    for (int i = 0; i < 100 && !std::filesystem::exists(real.home() / "daemon.json"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recover_in_child(real), 0);
    EXPECT_TRUE(reap_with_pidfd(orphan, 5000ms));
}

}  // namespace
}  // namespace desktop::automation::test
