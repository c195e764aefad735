// The child runner: collecting 10 MiB of standard output and 6 MiB of standard error from a
// tolva child, against a plain poll-and-read loop over the same child's pipes in the same run
// (target: at least half its speed), and the delay from a cancellation to the end of the run
// (target: p99 under 50 ms). The child is the fake tolva, which floods or waits for its input
// to close, as tolva does with TOLVA_CANCEL_ON_STDIN_CLOSE.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support.hpp"
#include "../timing.hpp"
#include "desktop/automation/state.hpp"

// Passed to posix_spawn below, so the baseline's child sees the FAKE_TOLVA_SCRIPT that main sets.
extern char** environ;

namespace {

namespace am = desktop::automation;
using namespace std::chrono_literals;

// Set once at the start of main, before the captureless lambdas of the host read it.
std::filesystem::path g_dir;

// The baseline: spawn, then read both pipes with poll until both end, then wait.
std::size_t plain_loop(const std::string& exe) {
    // Both ends are close-on-exec; the copies that adddup2 puts on 1 and 2 are not, so the child
    // keeps just those two.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string arg = "flood";
    char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    // Once the child runs, the parent has to drop its own write ends too: while one stays open,
    // its pipe never reports an end and the loop below would not finish.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    std::string o, e;
    char buf[8192];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        ::poll(fds, 2, -1);
        for (auto& f : fds) {
            // When the child closes an empty pipe, poll may report POLLHUP without POLLIN, so both
            // lead to a read, which then returns 0.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(f.fd);
                // poll skips an entry with a negative descriptor, so a finished pipe no longer
                // wakes the loop while the other is still being drained.
                f.fd = -1;
                --open;
            } else {
                (f.fd == out[0] ? o : e).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // Reaped only after both pipes have ended. Waiting first would hang, as the child blocks on a
    // full pipe that nobody reads.
    int st;
    ::waitpid(pid, &st, 0);
    return o.size() + e.size();
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: automation_bench [--smoke]\n"
                       "  The child runner collecting 16 MiB of output from the fake tolva against a plain\n"
                       "  poll-and-read loop, and the delay from a cancellation to the end of the run.\n"
                       "  --smoke  a few runs of each kind (CI)");
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    g_dir = bench::scratch_dir("quillary-automation-bench");
    std::filesystem::create_directories(g_dir / "app");
    std::filesystem::create_symlink(FAKE_TOLVA_EXE, g_dir / "app" / "tolva");
    // The temporary stream closes at the end of the statement, so the script is complete before a
    // child can start. Its two keys are the arguments the runs pass, and the flood sizes add up to
    // 10485760 + 6291456 = 16777216 bytes, the 16u << 20 both sides are checked against.
    std::ofstream(g_dir / "script.json")
        << R"({"flood":{"flood_out":10485760,"flood_err":6291456},"wait":{"exit_on_stdin_close":true}})";
    ::setenv("FAKE_TOLVA_SCRIPT", (g_dir / "script.json").c_str(), 1);

    am::Host host;
    host.current_exe = [] { return std::expected<std::filesystem::path, std::error_code>(g_dir / "app" / "quillary"); };
    host.data_dir = [] { return std::expected<std::filesystem::path, std::string>(g_dir / "data"); };
    am::FerruleState state(host);
    am::Paths paths = *state.paths();
    const std::string exe = (g_dir / "app" / "tolva").string();

    const int rounds = smoke ? 2 : 15;
    std::vector<double> base, runner;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so drift on a shared machine hits both sides alike.
        base.push_back(bench::time_ms([&] {
            if (plain_loop(exe) != 16u << 20) std::abort();
        }));
        // The coroutine runs on the state's executor while this thread blocks in get(), so the
        // time covers the whole run including the hand-over between threads.
        runner.push_back(bench::time_ms([&] {
            auto r = boost::asio::co_spawn(state.executor(), am::run_process(am::command(paths, {"flood"}), 60s, std::nullopt),
                                           boost::asio::use_future)
                         .get();
            if (!r || r->stdout_bytes.size() + r->stderr_bytes.size() != 16u << 20) std::abort();
        }));
    }
    // Speed is the inverse of time, hence baseline over runner: 20 ms against 25 ms gives 0.80x,
    // and a runner taking twice as long gives 0.50x, just on the target.
    double b = bench::median_ms(base), r = bench::median_ms(runner);
    std::printf("collect 10 MiB + 6 MiB: plain loop %.1f ms, runner %.1f ms, runner speed = %.2fx of the plain loop (target >= 0.5)\n",
                b, r, b / r);

    const int cancels = smoke ? 3 : 100;
    std::vector<double> delays;
    for (int i = 0; i < cancels; ++i) {
        // The token keeps a pointer to this local, so the run has to be over before the iteration
        // ends; fut.get() below ensures that.
        std::atomic<std::uint64_t> counter{0};
        auto fut = boost::asio::co_spawn(state.executor(),
                                         am::run_process(am::command(paths, {"wait"}), 60s, am::CancelToken{&counter, 0}),
                                         boost::asio::use_future);
        // Waits 30 to 69 ms, so cancellations land at varied moments of the run: i = 0 gives 30, i
        // = 5 gives 65, i = 6 wraps round to 32.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + (i * 7) % 40));
        auto start = std::chrono::steady_clock::now();
        // The counter now differs from the 0 stored in the token, which is what cancels the run.
        ++counter;
        auto res = fut.get();
        // A run that succeeds or fails for another reason would give a meaningless delay, so it
        // stops the benchmark.
        if (res || res.error().code != "cancelled") std::abort();
        delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(delays.begin(), delays.end());
    double p50 = delays[delays.size() / 2];
    // With 100 delays the index is 99 and with 3 it is 2, so in both modes this is the slowest
    // cancellation seen.
    double p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    std::printf("cancellation to end of run: p50 %.1f ms, p99 %.1f ms (target p99 < 50 ms)\n", p50, p99);
    bench::Targets targets;
    targets.at_least("runner speed / plain loop", b / r, 0.5);
    targets.at_most("cancellation to end p99", p99, 50, " ms");
    targets.print();
    return 0;
}
