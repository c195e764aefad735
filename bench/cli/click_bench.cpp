// `tolva click` exec to exit, as a ratio to a minimal C client doing the same connect, write and
// read, measured in the same run and interleaved, twice:
//
// 1. against a daemon stand-in that answers at once, which shows the command line's own cost:
//    the discovery record, the probe with its status request and peer check, the call, and the
//    printed line;
// 2. against the real daemon with an extension that answers at once, where the minimal client
//    sends the same click line to the same daemon.
//
//   click_bench [--smoke] [--rounds N]

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/cli/stand_in.hpp"
#include "bench/echo_extension.hpp"
#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "tolva/daemon/info.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Figures {
    double base = 0, click = 0, version = 0;
};

// Interleaved rounds of the three runs; medians in microseconds.
Figures measure(const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& env, int rounds) {
    std::vector<std::vector<double>> times(runs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& r : runs) bench::run_child_us(r, env);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) times[k].push_back(bench::run_child_us(runs[k], env));
    return {bench::median(times[0]), bench::median(times[1]), bench::median(times[2])};
}

void report(const char* against, const Figures& f) {
    std::printf("%s\n", against);
    std::printf("  baseline (minimal C client) median %8.1f us\n", f.base);
    std::printf("  tolva click                 median %8.1f us  ratio %.2f (target <= 2.00)\n", f.click, f.click / f.base);
    // How much of it is the program's start alone, which every command pays.
    std::printf("  tolva --version             median %8.1f us  ratio %.2f; click path beyond start-up %.1f us\n", f.version,
                f.version / f.base, f.click - f.version);
}

Figures against_stand_in(int rounds) {
    bench::stand_in::Daemon daemon([](const nlohmann::json&) { return std::string(bench::echo::CLICK_RESULT); },
                                   "click-bench");
    return measure({{MINIMAL_CLIENT_PATH, daemon.socket()},
                    {TOLVA_PATH, "click", "e3", "--session", "s"},
                    {TOLVA_PATH, "--version"}},
                   daemon.env(), rounds);
}

Figures against_real_daemon(int rounds) {
    fs::path home = bench::scratch_dir("click-bench-daemon");
    std::vector<std::string> env{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin",
                                 "TOLVA_AUTO_START=0"};
    bench::run_child_us({TOLVA_PATH, "daemon", "start", "--port", "0"}, env);
    ::setenv("TOLVA_HOME", (home / "tolva").c_str(), 1);
    auto record = tolva::daemon::info::read();
    if (!record || !*record) bench::echo::die("the daemon did not start");
    const std::string sock = (*record)->sock_path;
    std::atomic<bool> ready{false};
    std::thread(bench::echo::run_extension, (*record)->ws_port, &ready).detach();
    while (!ready.load()) std::this_thread::sleep_for(1ms);
    std::string session = bench::echo::start_session(sock);
    // The line `tolva click e3 --session <id>` sends, with the same members and defaults.
    std::string line = nlohmann::json{{"id", "click-00000000"},
                                      {"method", "tool.click"},
                                      {"params",
                                       {{"button", "left"},
                                        {"click_count", 1},
                                        {"ref", "e3"},
                                        {"session_id", session},
                                        {"timeout_ms", 30000}}}}
                           .dump() +
                       "\n";
    auto f = measure({{MINIMAL_CLIENT_PATH, sock, line},
                      {TOLVA_PATH, "click", "e3", "--session", session},
                      {TOLVA_PATH, "--version"}},
                     env, rounds);
    bench::end_process(static_cast<pid_t>((*record)->pid), SIGTERM, "the daemon");
    std::error_code ec;
    fs::remove_all(home, ec);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: click_bench [--smoke] [--rounds N]\n"
                       "  `tolva click` exec to exit against a minimal C client making the same call, first\n"
                       "  against a daemon stand-in, then against the real daemon (target <= 2x each).\n"
                       "  --smoke     five rounds (CI)\n"
                       "  --rounds N  rounds of each (default 300)");
    std::signal(SIGPIPE, SIG_IGN);
    auto options = bench::stand_in::parse_options(argc, argv, 300);
    int rounds = options.smoke ? 5 : options.rounds;
    Figures stand_in = against_stand_in(rounds);
    report("against a daemon stand-in that answers at once:", stand_in);
    Figures real = against_real_daemon(rounds);
    report("against the real daemon and an extension that answers at once:", real);
    bench::Targets targets;
    targets.at_most("click / minimal client, stand-in", stand_in.click / stand_in.base, 2);
    targets.at_most("click / minimal client, real daemon", real.click / real.base, 2);
    targets.print();
    // The extension thread still blocks on its socket; end without unwinding it.
    std::fflush(stdout);
    std::_Exit(0);
}
