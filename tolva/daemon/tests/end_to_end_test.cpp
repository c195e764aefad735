// The real tolva binary in a temporary home: detached start, status, cancel, stop, idle exit,
// the lock, the KILL path and the refusals that protect unrelated processes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/info.hpp"
#include "tolva/daemon/lockfile.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace tolva::daemon {
namespace {

using nlohmann::json;
using testing::mode_of;
using namespace std::chrono_literals;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err,
            bool block_term = false) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    if (block_term) sigaddset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

class DaemonEndToEnd : public ::testing::Test {
protected:
    Outcome tolva(std::vector<std::string> args) {
        args.insert(args.begin(), TOLVA_EXE);
        auto out = home_.root() / "out.txt";
        auto err = home_.root() / "err.txt";
        pid_t pid = spawn(args, out, err);
        Outcome r;
        ::waitpid(pid, &r.status, 0);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    std::optional<DaemonInfo> record() {
        auto r = info::read();
        return r && *r ? std::optional<DaemonInfo>(**r) : std::nullopt;
    }
    json call(const std::string& id, const std::string& method, json params, std::chrono::milliseconds limit = 2000ms) {
        auto conn = ipc_client::connect_socket(record()->sock_path);
        if (!conn) return json{{"connect_failed", conn.error().chain()}};
        return call_on(*conn, id, method, std::move(params), limit);
    }
    static json call_on(ipc_client::IpcConnection& conn, const std::string& id, const std::string& method, json params,
                        std::chrono::milliseconds limit = 2000ms) {
        json frame{{"id", id}, {"method", method}, {"params", params}};
        if (!conn.write_all(frame.dump() + "\n", limit)) return json{{"write_failed", true}};
        auto line = conn.read_line(limit);
        if (!line || line->empty()) return json{{"read_failed", true}};
        return json::parse(*line);
    }
    // Waits until the daemon removed its files, or the limit passes.
    bool wait_gone(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!std::filesystem::exists(home_.path() / "daemon.json") &&
                !std::filesystem::exists(home_.path() / "run" / "daemon.sock"))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Children first, each with the stop its user would send (a foreground daemon's among them),
    // then a detached daemon with `daemon stop`. A test whose daemon ends by itself waits for
    // that end: a stop signal during it would have the default action.
    void TearDown() override {
        std::vector<pid_t> hung;
        for (pid_t p : children_)
            if (!testing::end_process(p, SIGTERM)) hung.push_back(p);
        if (auto r = record()) {
            (void)tolva({"daemon", "stop"});
            if (auto still = record(); still && still->pid > 0 && !testing::end_daemon(still->pid))
                hung.push_back(static_cast<pid_t>(still->pid));
        }
        if (!hung.empty() && !HasFailure())
            ADD_FAILURE() << "pid " << hung.front() << " did not end within " << testing::DAEMON_END_BOUND.count()
                          << " s of SIGTERM and was killed";
    }

    testing::TempHome home_;
    std::vector<pid_t> children_;
};

TEST_F(DaemonEndToEnd, DetachedStartStatusCancelAndStop) {
    auto started = tolva({"daemon", "start", "--port", "0"});
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    auto rec = record();
    ASSERT_TRUE(rec);
    // A detached background child: not host managed, so the file has exactly five members.
    auto text = slurp(home_.path() / "daemon.json");
    EXPECT_EQ(json::parse(text).size(), 5u) << text;
    EXPECT_EQ(mode_of(home_.path() / "daemon.json"), 0600u);
    EXPECT_EQ(mode_of(home_.path() / "run" / "daemon.sock"), 0600u);
    EXPECT_EQ(mode_of(home_.path()), 0700u);
    EXPECT_NE(rec->ws_port, 0);

    auto status = call("qui-reap", "system.status", nullptr);
    EXPECT_EQ(status["result"]["ws_port"], rec->ws_port);
    EXPECT_EQ(status["result"]["pid"], rec->pid);
    EXPECT_EQ(status["result"]["daemon_version"], "0.4.1");

    // A wait on one connection, cancelled from another.
    auto waiter = ipc_client::connect_socket(rec->sock_path);
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(waiter->write_all(R"({"id":"w1","method":"tool.wait_ms","params":{"duration_ms":60000}})" "\n", 1s));
    json cancelled;
    for (int i = 0; i < 100 && cancelled["result"]["cancelled"] != true; ++i) {
        cancelled = call("c1", "cancel", json{{"rpc_id", "w1"}});
        if (cancelled["result"]["cancelled"] != true) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(cancelled["result"]["cancelled"], true);
    auto line = waiter->read_line(2s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["error"]["code"], "cancelled");

    auto again = tolva({"daemon", "start", "--port", "1"});
    EXPECT_EQ(again.exit_code(), 2);
    EXPECT_NE(again.err.find(fmt::format("daemon already running on ws port {}; use `tolva daemon restart --port 1` to change it",
                                         rec->ws_port)),
              std::string::npos)
        << again.err;
    EXPECT_EQ(tolva({"daemon", "start"}).exit_code(), 0);

    // A request still running and a connection left open hold up neither the stop nor its end.
    auto pending = ipc_client::connect_socket(rec->sock_path);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->write_all(R"({"id":"w2","method":"tool.wait_ms","params":{"duration_ms":60000}})" "\n", 1s));
    auto idle = ipc_client::connect_socket(rec->sock_path);
    ASSERT_TRUE(idle);
    EXPECT_EQ(call("p", "system.ping", nullptr)["result"]["pong"], true);

    auto stopped = tolva({"daemon", "stop"});
    EXPECT_EQ(stopped.exit_code(), 0) << stopped.err;
    EXPECT_TRUE(wait_gone(1s));
    auto unanswered = pending->read_line(5s);
    EXPECT_TRUE(!unanswered || unanswered->empty()) << *unanswered;
    // A free lock means the process is gone (it may linger as a zombie of whoever adopted it).
    EXPECT_TRUE(lockfile::acquire());

    // One JSON object per line in the day's file, the daemon's own events among them.
    std::vector<std::string> messages;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) {
        if (!e.path().filename().string().starts_with("daemon.log.")) continue;
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);) {
            auto j = json::parse(l);
            EXPECT_EQ(j.begin().key(), "fields");  // object keys come back sorted; the line parsed
            messages.push_back(j["fields"].value("message", ""));
        }
    }
    for (auto m : {"daemon lock acquired", "daemon ready", "ipc server listening", "tolva daemon shutting down (signal)"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
}

TEST_F(DaemonEndToEnd, ASecondDaemonIsRefusedByTheLockAndLeavesTheFirstServing) {
    ASSERT_EQ(tolva({"daemon", "start", "--port", "0"}).exit_code(), 0);
    auto rec = record();
    auto second = tolva({"daemon", "start", "--foreground", "--port", "0"});
    EXPECT_NE(second.exit_code(), 0);
    EXPECT_NE(second.err.find("acquire daemon lock"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("is already held by another process"), std::string::npos) << second.err;
    ASSERT_TRUE(record());
    EXPECT_TRUE(*record() == *rec);
    EXPECT_EQ(call("p", "system.ping", nullptr)["result"]["pong"], true);
}

TEST_F(DaemonEndToEnd, IdleExitRemovesTheFiles) {
    ASSERT_EQ(tolva({"daemon", "start", "--port", "0", "--daemon-idle", "500ms"}).exit_code(), 0);
    EXPECT_TRUE(wait_gone(5s));
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(home_.path()))
        if (e.path().filename().string().starts_with("daemon.log.")) log += slurp(e.path());
    EXPECT_NE(log.find("daemon exceeded idle threshold; exiting"), std::string::npos);
    EXPECT_NE(log.find("\"idle_secs\":0"), std::string::npos);
}

// The record names the daemon's pid: a stop signal sent the moment it appears (as `daemon stop`
// right after a start would) ends the daemon through its own shutdown, which removes its files,
// not through the signal's default action.
TEST_F(DaemonEndToEnd, AStopSignalAsSoonAsTheRecordAppearsEndsTheDaemonInOrder) {
    pid_t daemon = spawn({TOLVA_EXE, "daemon", "start", "--foreground", "--port", "0"}, home_.root() / "d.out",
                         home_.root() / "d.err");
    children_.push_back(daemon);
    // Spun for rather than waited for: the signal follows the record at once, as closely as the
    // shortest gap a daemon could leave between the two.
    const auto record_file = home_.path() / "daemon.json";
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    while (!std::filesystem::exists(record_file, ec) && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(std::filesystem::exists(record_file, ec)) << slurp(home_.root() / "d.err");
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    children_.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(status));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "daemon.json"));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "run" / "daemon.sock"));
}

TEST_F(DaemonEndToEnd, ADaemonIgnoringTermIsKilledOnlyAfterItIsIdentifiedAgain) {
    pid_t daemon = spawn({TOLVA_EXE, "daemon", "start", "--foreground", "--port", "0"}, home_.root() / "d.out",
                         home_.root() / "d.err", /*block_term=*/true);
    children_.push_back(daemon);
    std::optional<ProbeOutcome> found;
    for (int i = 0; i < 200; ++i) {
        auto p = probe::probe_daemon(500ms);
        if (p && std::holds_alternative<RunningDaemon>(*p)) break;
        std::this_thread::sleep_for(20ms);
    }
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->is_host_managed());
    Timings t;
    t.stop_lock_wait = 300ms;
    auto stopped = stop_local_daemon(t);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_TRUE(*stopped);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
    children_.clear();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The killed daemon could not clean up; the stop removed its record. Its socket file is
    // left for the next daemon, which replaces it.
    EXPECT_FALSE(record());
    EXPECT_TRUE(std::filesystem::exists(home_.path() / "run" / "daemon.sock"));
    ASSERT_EQ(tolva({"daemon", "start", "--port", "0"}).exit_code(), 0);
    EXPECT_EQ(call("p", "system.ping", nullptr)["result"]["pong"], true);
}

TEST_F(DaemonEndToEnd, AnOpenConnectionKeepsAnIdleDaemonRunning) {
    // In the foreground, so that the connection is made as soon as the daemon is ready: the
    // command that starts one in the background may take longer than its idle limit to end (under
    // ThreadSanitizer a process that ends beside a live thread, its reaper of the child, first
    // sleeps a second).
    pid_t daemon = spawn({TOLVA_EXE, "daemon", "start", "--foreground", "--port", "0", "--daemon-idle", "300ms"},
                         home_.root() / "d.out", home_.root() / "d.err");
    children_.push_back(daemon);
    std::optional<DaemonInfo> rec;
    for (int i = 0; i < 10000 && !rec; ++i)
        if (!(rec = record())) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rec);
    {
        auto held = ipc_client::connect_socket(rec->sock_path);
        ASSERT_TRUE(held);
        std::this_thread::sleep_for(1200ms);
        ASSERT_TRUE(record());
        EXPECT_EQ(call("p", "system.ping", nullptr)["result"]["pong"], true);
    }
    const bool gone = wait_gone(5s);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(testing::end_process(daemon, gone ? 0 : SIGTERM)) << "the idle daemon did not end";
    children_.clear();
}

TEST_F(DaemonEndToEnd, AReplacementWhosePredecessorKeepsTheLockGivesUpWithANote) {
    auto held = lockfile::acquire();
    ASSERT_TRUE(held);
    ForegroundOptions options;
    options.ws_port = 0;
    options.replaces_pid = 4242;
    Timings t;
    t.replacement_lock_wait = 200ms;
    auto r = run_foreground(options, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "acquire daemon lock released by predecessor 4242");
    EXPECT_TRUE(r.error().is(ErrorKind::AlreadyLocked));
    auto note = home_.path() / "run" / fmt::format("replacement-{}.error", ::getpid());
    EXPECT_EQ(slurp(note), r.error().chain());
    EXPECT_FALSE(record());
}

TEST_F(DaemonEndToEnd, ARecordNamingALiveUnrelatedProcessIsRefused) {
    pid_t bystander = spawn({"/bin/sleep", "30"}, "/dev/null", "/dev/null");
    children_.push_back(bystander);
    DaemonInfo forged{static_cast<std::uint32_t>(bystander), (home_.path() / "run" / "daemon.sock").string(), 1, "0.4.1", 1,
                      std::nullopt};
    ASSERT_TRUE(info::write(forged));
    auto r = tolva({"daemon", "stop"});
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_NE(r.err.find(fmt::format("could not verify daemon identity for pid {}; refusing to stop", bystander)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(::kill(bystander, 0), 0);
    EXPECT_TRUE(record());

    // Once the process is gone the stale record is cleaned up under the lock.
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
    children_.clear();
    EXPECT_EQ(tolva({"daemon", "stop"}).exit_code(), 0);
    EXPECT_FALSE(record());
}

// A process that answers on the recorded socket with a forged status naming another process:
// the peer check refuses to signal the process the record names.
TEST_F(DaemonEndToEnd, AForwardingImpostorCannotGetAnotherProcessSignalled) {
    pid_t bystander = spawn({"/bin/sleep", "30"}, "/dev/null", "/dev/null");
    children_.push_back(bystander);
    auto sock = (home_.path() / "run" / "daemon.sock").string();
    std::filesystem::create_directories(home_.path() / "run");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    DaemonInfo forged{static_cast<std::uint32_t>(bystander), sock, 1, "0.4.1", 1, std::nullopt};
    ASSERT_TRUE(info::write(forged));
    std::atomic<bool> done{false};
    std::thread impostor([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char ch;
            while (::read(c, &ch, 1) == 1 && ch != '\n') req += ch;
            auto id = json::parse(req)["id"];
            json status{{"daemon_version", "0.4.1"}, {"protocol_version", "1.8"}, {"pid", bystander},
                        {"uptime_secs", 1}, {"ws_port", 1}, {"sock_path", sock}, {"browsers", json::array()},
                        {"sessions", json::array()}, {"version_skew_browsers", json::array()}};
            auto reply = json{{"id", id}, {"result", status}}.dump() + "\n";
            (void)!::write(c, reply.data(), reply.size());
            // Keep the connection open while the stop decides.
            std::this_thread::sleep_for(200ms);
            ::close(c);
        }
    });
    auto r = tolva({"daemon", "stop"});
    done = true;
    impostor.join();
    ::close(listener);
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_NE(r.err.find(fmt::format("cannot verify local daemon process {} (IPC peer pid Some({})); refusing to signal it",
                                     bystander, ::getpid())),
              std::string::npos)
        << r.err;
    EXPECT_EQ(::kill(bystander, 0), 0);
    ::unlink(sock.c_str());
    (void)info::remove();
}

TEST_F(DaemonEndToEnd, AnUnwritableHomeFailsTheStartWithTheHint) {
    std::ofstream(home_.root() / "plain-file") << "x";
    ::setenv("TOLVA_HOME", (home_.root() / "plain-file" / "home").c_str(), 1);
    auto r = tolva({"daemon", "start", "--foreground", "--port", "0"});
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_NE(r.err.find("cannot prepare tolva home"), std::string::npos) << r.err;
    ::setenv("TOLVA_HOME", home_.path().c_str(), 1);
}

// A port another program holds (52800 lies in Linux's ephemeral range, so a client's TIME-WAIT
// can hold it): the start reports the child's own error as soon as the child has gone, not a
// wait that ran out three seconds later.
TEST_F(DaemonEndToEnd, ADaemonThatCannotBindItsPortSaysWhyAtOnce) {
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    auto began = std::chrono::steady_clock::now();
    auto r = tolva({"daemon", "start", "--port", port});
    auto took = std::chrono::steady_clock::now() - began;
    ::close(held);
    EXPECT_EQ(r.exit_code(), 2) << r.err;
    EXPECT_NE(r.err.find("daemon child exited during startup: exit status: "), std::string::npos) << r.err;
    // The operating-system text once, and the option that changes the port.
    EXPECT_NE(r.err.find("bind WS server on 127.0.0.1:" + port +
                         ": Address already in use (os error 98): another process holds that port: choose another with --port"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Address already in use"), r.err.rfind("Address already in use")) << r.err;
    EXPECT_EQ(r.err.find("failed to become ready"), std::string::npos) << r.err;
    EXPECT_LT(took, 2500ms) << "the launcher waited out its budget after the child had gone";
    // The child's note was read, and went with the reading.
    for (auto& e : std::filesystem::directory_iterator(home_.path() / "run"))
        EXPECT_FALSE(e.path().extension() == ".error") << e.path();
    EXPECT_FALSE(record());
}

// A child that finds the lock held goes without a note: another daemon is serving or on its
// way (two launchers at once), and its launcher waits for that one instead of failing.
TEST_F(DaemonEndToEnd, ALauncherWhoseChildLostTheLockWaitsForTheDaemonHoldingIt) {
    auto held = lockfile::acquire();
    ASSERT_TRUE(held);
    auto out = home_.root() / "launcher.out", err = home_.root() / "launcher.err";
    pid_t launcher = spawn({TOLVA_EXE, "daemon", "start", "--port", "0"}, out, err);
    // The lock goes only once the launcher's child has met it held and said so on its way out.
    auto child_lost_the_lock = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(home_.path(), ec)) {
            if (!e.path().filename().string().starts_with("daemon.log")) continue;
            std::ifstream in(e.path());
            for (std::string l; std::getline(in, l);)
                if (l.find("daemon stopped with an error") != std::string::npos &&
                    l.find("is already held by another process") != std::string::npos)
                    return true;
        }
        return false;
    };
    ASSERT_TRUE(testing::eventually(child_lost_the_lock)) << slurp(err);
    held->release();
    children_.push_back(spawn({TOLVA_EXE, "daemon", "start", "--foreground", "--port", "0"}, home_.root() / "d.out",
                              home_.root() / "d.err"));
    int status = 0;
    ::waitpid(launcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(err);
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->pid, static_cast<std::uint32_t>(children_.back()));
}

}  // namespace
}  // namespace tolva::daemon
