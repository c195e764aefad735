// The owned daemon: the real tolva daemon started in a temporary home with null standard input
// and output becomes ready and is killed; the fake covers version, port, readiness and lock
// faults; a leftover orphaned to pid 1 or the user's service manager is recognised, stopped and
// reaped, and one whose parent still runs is left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "common/testing/process_end.hpp"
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
    const auto port = free_port();
    auto status = run(state, connect_at(state.runtime, app.paths(), port, false, state.token()));
    ASSERT_TRUE(status) << status.error().to_json_text();
    EXPECT_EQ((*status)["ws_port"], port.number());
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
    const auto port = free_port();
    auto ok = connect(port, true);
    ASSERT_TRUE(ok) << ok.error().to_json_text();
    auto log = calls();
    EXPECT_EQ(log, "daemon revoke --all\n" + fmt::format("daemon start --foreground --port {} --mode server "
                                                         "--allow-local-file-transfers --listen 127.0.0.1 --public-url "
                                                         "ws://127.0.0.1:{}/extension --pairing-ttl 60s --session-idle 0s\n",
                                                         port.number(), port.number()));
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
long pidfd_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// How long a daemon or a stand-in service manager may take from its stop signal to its end
// before it counts as hung and is killed: far beyond the longest seen in ten runs under
// AddressSanitizer (0.13 s), whose leak check at exit is part of that end.
constexpr auto END_BOUND = 30s;

// Whether the process has its handler for the signal in place.
bool catches(pid_t pid, int sig) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Ends a child of this process with `sig`, as its user would, then reaps it; past the bound it
// is killed. Whether it ended without the kill.
bool stop_child(pid_t pid, int sig) { return ::common::testing::end_process(pid, sig, END_BOUND); }

// Who holds a daemon left running: the process that orphaned it adopts nothing.
enum class Parent {
    Init,                     // pid 1, as when the application that started it is gone
    UserServiceManager,       // "systemd --user", the subreaper of a Linux desktop session
    OtherServiceManager,      // the same program started as another kind of instance
    ShellOfTheApplication,    // the shell that also started the application, still running
};

// A daemon started as `parent` says, held through a pidfd; stopped (then the stand-in service
// manager) when the test ends, with `stop_signal`: SIGINT for a daemon that ignores SIGTERM.
class Leftover {
public:
    Leftover(const AppDir& app, std::uint16_t port, const std::vector<std::string>& words, Parent parent,
             int stop_signal = SIGTERM)
        : stop_signal_(stop_signal) {
        auto exe = (app.root() / "app" / "tolva").string();
        std::vector<std::string> args{exe};
        args.insert(args.end(), words.begin(), words.end());
        if (parent == Parent::UserServiceManager || parent == Parent::OtherServiceManager) {
            // The stand-in is the fake's own file under the service manager's name.
            auto sm = app.root() / "sm" / "systemd";
            std::filesystem::create_directories(sm.parent_path());
            std::error_code ec;
            std::filesystem::create_hard_link(FAKE_TOLVA_EXE, sm, ec);
            if (ec && !std::filesystem::exists(sm)) std::filesystem::copy_file(FAKE_TOLVA_EXE, sm);
            std::vector<std::string> manager{sm.string(), parent == Parent::UserServiceManager ? "--user" : "--system", "--"};
            manager.insert(manager.end(), args.begin(), args.end());
            manager_ = spawn(app, manager);
        } else if (parent == Parent::ShellOfTheApplication) {
            // This test process plays the shell: it starts the daemon, and the recovery runs in
            // another child of it, as an application started from the same shell would.
            pid_ = spawn(app, args);
        } else {
            pid_t mid = ::fork();
            if (mid == 0) {
                spawn(app, args);
                ::_exit(0);
            }
            ::waitpid(mid, nullptr, 0);
        }
        // Ready once the daemon has the parent the case gives it and its socket takes connections:
        // the socket file appears at bind, before the listen, and a recovery that came between
        // would find nothing listening. An orphan of the stand-in service manager is adopted only
        // once the process between them has exited.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!ready_ && std::chrono::steady_clock::now() < give_up) {
            if (pid_ <= 0) {
                std::ifstream in(app.home() / "daemon.json");
                auto record = json::parse(in, nullptr, false);
                if (record.is_object() && record.contains("pid") && record["pid"].is_number_integer()) pid_ = record["pid"].get<int>();
            }
            const bool adopted = manager_ <= 0 || this->parent() == manager_;
            ready_ = pid_ > 0 && adopted && accepts(app.home() / "run" / "daemon.sock");
            if (!ready_) std::this_thread::sleep_for(10ms);
        }
        if (pid_ > 0) pidfd_ = static_cast<int>(pidfd_open(pid_));
    }
    ~Leftover() {
        std::string hung;
        if (pidfd_ >= 0) {
            // One the recovery stopped is on its way out already.
            if (!ends_within(0ms)) pidfd_signal(pidfd_, stop_signal_);
            if (!ends_within(END_BOUND)) {
                hung = "the daemon";
                pidfd_signal(pidfd_, SIGKILL);
                ends_within(END_BOUND);
            }
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);  // ours only in the shell case
            ::close(pidfd_);
        }
        if (manager_ > 0 && !stop_child(manager_, SIGTERM)) hung += hung.empty() ? "the service manager" : " and the service manager";
        if (!hung.empty() && !::testing::Test::HasFailure())
            ADD_FAILURE() << hung << " did not end within " << END_BOUND.count() << " s of the stop signal";
    }
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;

    bool started() const { return ready_ && pidfd_ >= 0; }
    int parent() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid_));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        int ppid = -1;
        rest >> state >> ppid;
        return ppid;
    }
    bool running() const { return pidfd_ >= 0 && pidfd_signal(pidfd_, 0) == 0; }
    bool ends_within(std::chrono::milliseconds limit) const { return ::common::testing::ends_within(pidfd_, limit); }

private:
    static bool accepts(const std::filesystem::path& socket_path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
    static pid_t spawn(const AppDir& app, std::vector<std::string> args) {
        pid_t c = ::fork();
        if (c == 0) {
            ::setenv("TOLVA_HOME", app.home().c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return c;
    }
    int stop_signal_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    pid_t manager_ = -1;
    bool ready_ = false;
};

// The recovery runs in a child of this process, so this process is its parent, as a shell is
// of an application started from it. Exit 0 on success, 10 + a code index otherwise.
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

class StaleDaemon : public ::testing::Test {
protected:
    AppDir app{FAKE_TOLVA_EXE};
};

TEST_F(StaleDaemon, NoRecordOrNoListenerIsNothingToDo) {
    EXPECT_EQ(recover_in_child(app), 0);
    std::filesystem::create_directories(app.home());
    std::ofstream(app.home() / "daemon.json") << "{}";
    EXPECT_EQ(recover_in_child(app), 0);
}

// Only an orphan is this application's leftover: one held by pid 1, or by the user's service
// manager that adopts orphans on a Linux desktop. A daemon whose parent still runs (the shell
// that started both it and the application) belongs to someone and is never signalled.
TEST_F(StaleDaemon, OnlyAnOrphanedIdleServerDaemonIsStopped) {
    struct Case {
        const char* name;
        Parent parent;
        int outcome;
    };
    const Case cases[] = {
        {"adopted by pid 1", Parent::Init, 0},
        {"adopted by the user's service manager", Parent::UserServiceManager, 0},
        {"held by another kind of service manager", Parent::OtherServiceManager, 10},
        {"started from the application's shell", Parent::ShellOfTheApplication, 10},
    };
    for (const auto& c : cases) {
        const auto port = free_port();
        app.script({{"daemon start", {{"daemon", true}}}});
        Leftover daemon(app, port, daemon_start_args(port, true), c.parent);
        ASSERT_TRUE(daemon.started()) << c.name;
        if (c.parent == Parent::Init && daemon.parent() != 1) {
            std::printf("skipped \"%s\": orphans here are adopted by pid %d\n", c.name, daemon.parent());
            continue;
        }
        EXPECT_EQ(recover_in_child(app), c.outcome) << c.name;
        if (c.outcome == 0) {
            EXPECT_TRUE(daemon.ends_within(2000ms)) << c.name;
        } else {
            EXPECT_TRUE(daemon.running()) << c.name << ": signalled";
        }
        std::filesystem::remove(app.home() / "run" / "daemon.sock");
        std::filesystem::remove(app.home() / "daemon.json");
    }
}

TEST_F(StaleDaemon, ForeignOrBusyDaemonsAreNeverSignalled) {
    const auto port = free_port();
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
        Leftover daemon(app, port, c.args, Parent::UserServiceManager);
        ASSERT_TRUE(daemon.started()) << c.name;
        EXPECT_EQ(recover_in_child(app), 10) << c.name;
        EXPECT_TRUE(daemon.running()) << c.name << ": signalled";
        std::filesystem::remove(app.home() / "run" / "daemon.sock");
        std::filesystem::remove(app.home() / "daemon.json");
    }
}

TEST_F(StaleDaemon, OneThatIgnoresTermKeepsItsLock) {
    const auto port = free_port();
    app.script({{"daemon start", {{"daemon", true}, {"ignore_term", true}}}});
    Leftover daemon(app, port, daemon_start_args(port, true), Parent::UserServiceManager, SIGINT);
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(recover_in_child(app), 11);
}

TEST(PackagedOrphan, ParentMustBeInitOrTheUsersServiceManagerAndTheCommandLineExact) {
    AppDir app(FAKE_TOLVA_EXE);
    const std::string exe = (app.root() / "app" / "tolva").string();
    const auto link = app.root() / "tolva-link";
    std::filesystem::create_symlink(exe, link);
    auto words = daemon_start_args(52801, true);
    auto listing = [&](int ppid, bool manager, std::string argv0, std::vector<std::string> rest) {
        ProcessListing l{ppid, {std::move(argv0)}, manager};
        l.argv.insert(l.argv.end(), rest.begin(), rest.end());
        return l;
    };
    auto fewer = words;
    fewer.pop_back();
    struct Case {
        const char* name;
        ProcessListing l;
        std::uint16_t port;
        bool orphan;
    };
    std::vector<Case> cases = {
        {"pid 1", listing(1, false, exe, words), 52801, true},
        {"the user's service manager", listing(4242, true, exe, words), 52801, true},
        {"another port", listing(1, false, exe, words), 52802, false},
        {"this process", listing(::getpid(), false, exe, words), 52801, false},
        {"a word short", listing(1, false, exe, fewer), 52801, false},
        {"started through a link to the executable", listing(1, false, link.string(), words), 52801, false},
    };
    if (::getppid() != 1) cases.push_back({"the process that started this one", listing(::getppid(), false, exe, words), 52801, false});
    for (const auto& c : cases) EXPECT_EQ(packaged_orphan(c.l, exe, c.port), c.orphan) << c.name;
}

TEST(PackagedOrphan, TheServiceManagerIsKnownByWhatItIs) {
    AppDir app(FAKE_TOLVA_EXE);
    struct Case {
        const char* name;
        const char* file;
        const char* instance;
        bool manager;
    };
    const Case cases[] = {
        {"systemd --user", "systemd", "--user", true},
        {"systemd --system", "systemd", "--system", false},
        {"another program given --user", "systemd-helper", "--user", false},
    };
    for (const auto& c : cases) {
        // A copy of its own for each case: the previous case's manager may have children that
        // still run its file, which cannot be written then.
        auto folder = app.root() / fmt::format("case-{}", &c - cases);
        std::filesystem::create_directories(folder);
        auto file = folder / c.file;
        std::filesystem::copy_file(FAKE_TOLVA_EXE, file);
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("FAKE_SERVICE_MANAGER", "1", 1);
            ::execl(file.c_str(), file.c_str(), c.instance, "--", "/bin/sleep", "5", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the exec, the child is a copy of this test. The new program's file and argument
        // vector show the exec has happened (the executable link changes before the arguments do).
        const std::string argv_start = file.string() + '\0' + c.instance + '\0';
        bool exec_seen = false, reaped = false;
        for (auto give_up = std::chrono::steady_clock::now() + 30s; !exec_seen && std::chrono::steady_clock::now() < give_up;) {
            std::error_code ec;
            std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            exec_seen = std::filesystem::equivalent(fmt::format("/proc/{}/exe", pid), file, ec) && cmdline.starts_with(argv_start);
            if (exec_seen) break;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(exec_seen) << c.name << (reaped ? ": the exec failed" : ": no exec in time");
        if (exec_seen) {
            EXPECT_EQ(is_user_service_manager(pid), c.manager) << c.name;
        }
        if (!reaped) {
            // Stopped once its handler is in place: before, the signal would end it unchecked.
            bool takes_stop = false;
            for (auto give_up = std::chrono::steady_clock::now() + END_BOUND;
                 exec_seen && !(takes_stop = catches(pid, SIGTERM)) && std::chrono::steady_clock::now() < give_up;)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(takes_stop || !exec_seen) << c.name << ": no handler for SIGTERM in time";
            if (!stop_child(pid, takes_stop ? SIGTERM : SIGKILL) && takes_stop && !HasFailure())
                ADD_FAILURE() << c.name << ": the service manager did not end within " << END_BOUND.count() << " s of SIGTERM";
        }
    }
    EXPECT_FALSE(is_user_service_manager(1));
    EXPECT_FALSE(is_user_service_manager(::getpid()));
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
    const auto port = free_port();
    auto status = run(state, connect_at(state.runtime, app.paths(), port, true, state.token()));
    ASSERT_TRUE(status) << status.error().to_json_text();
    EXPECT_EQ((*status)["ws_port"], port.number());
    auto pair = run(state, run_process(command(app.paths(), {"daemon", "pair"}), 5s, std::nullopt));
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->stdout_bytes.starts_with(fmt::format("ws://127.0.0.1:{}/extension#", port.number()))) << pair->stdout_bytes;
    auto devices = run(state, tolva_json(app.paths(), {"daemon", "devices"}, 3s, std::nullopt));
    ASSERT_TRUE(devices) << devices.error().to_json_text();
    EXPECT_TRUE(devices->is_array());
    ASSERT_TRUE(run(state, kill_daemon(state.runtime)));
}

TEST_F(StaleDaemon, TheRealServerDaemonLeftByAnEarlierRunIsRecovered) {
    AppDir real(REAL_TOLVA_EXE);
    const auto port = free_port();
    std::filesystem::create_directories(real.home());
    std::filesystem::permissions(real.home(), std::filesystem::perms::owner_all);
    Leftover daemon(real, port, daemon_start_args(port, true), Parent::UserServiceManager);
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(recover_in_child(real), 0);
    EXPECT_TRUE(daemon.ends_within(5000ms));
}

}  // namespace
}  // namespace desktop::automation::test
