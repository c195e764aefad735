// The launcher's reaping of the daemon child, and the stop's signal to a daemon that is verified
// to be alive: the real daemon in a private home.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tolva/daemon/info.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tests/support.hpp"

extern char** environ;

namespace tolva::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

TEST(ChildReaping, AStartThatCannotHaveAReapingThreadFailsBeforeItStartsAnything) {
    TempHome home;
    std::filesystem::create_directories(home.root());
    auto marker = home.root() / "child-ran";
    auto fake = home.root() / "fake-tolva";
    std::ofstream(fake) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexec sleep 8\n";
    ::chmod(fake.c_str(), 0755);
    test_hooks::refuse_reaper_thread = true;
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait_for_daemon_ready(fake, StartOptions{}, std::chrono::steady_clock::now() + 500ms);
    auto took = std::chrono::steady_clock::now() - t0;
    test_hooks::refuse_reaper_thread = false;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("spawn detached daemon child: start the thread that reaps the daemon child"))
        << r.error().chain();
    // The launcher neither started the child nor waited for one.
    EXPECT_LT(took, 2s);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A daemon of this home, started the way `tolva daemon start` starts it.
class StopSignals : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> args{TOLVA_EXE, "daemon", "start", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto p = probe::probe_daemon(2s);
        ASSERT_TRUE(p && std::holds_alternative<RunningDaemon>(*p));
        running_.emplace(std::move(std::get<RunningDaemon>(*p)));
    }
    void TearDown() override {
        if (running_ && !testing::end_daemon(running_->info.pid) && !HasFailure())
            ADD_FAILURE() << "the daemon did not end within " << testing::DAEMON_END_BOUND.count() << " s of SIGTERM";
    }
    // The daemon ended in order: its record is gone.
    bool gone(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto r = info::read();
            if (r && !*r) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    TempHome home_;
    std::optional<RunningDaemon> running_;
};

TEST_F(StopSignals, ADaemonThatClosedTheProbeConnectionIsStillSignalled) {
    int fd = running_->connection.native_handle();
    // The daemon sees the end of our requests and closes its end, alive as before.
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::kill(static_cast<pid_t>(running_->info.pid), 0), 0);
    auto r = signal_verified(fd, running_->info.pid, SIGTERM, running_->info, 2s);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(gone(5000ms));
}

TEST_F(StopSignals, AKernelWithoutProcessDescriptorsGetsThePlainSignalToTheVerifiedId) {
    test_hooks::pidfd_open_call = [](pid_t) -> long {
        errno = ENOSYS;
        return -1;
    };
    auto r = signal_verified(running_->connection.native_handle(), running_->info.pid, SIGTERM, running_->info, 2s);
    test_hooks::pidfd_open_call = nullptr;
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(gone(5000ms));
}

}  // namespace
}  // namespace tolva::daemon
