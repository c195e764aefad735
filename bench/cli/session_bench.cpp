// `tolva status` and `tolva session list` exec to exit against the real daemon, each as a ratio
// to the minimal C client doing the same connect, write and read of the same request, measured
// in the same run and interleaved. tolva runs its whole command path: the discovery record, the
// probe, the call on a fresh connection, and its printed report.
//
//   session_bench [--smoke] [--rounds N]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/cli/stand_in.hpp"
#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "tolva/daemon/info.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: session_bench [--smoke] [--rounds N]\n"
                       "  `tolva --json status` and `tolva session list` against the real daemon, each against a\n"
                       "  minimal C client making the same request (target <= 2x each).\n"
                       "  --smoke     five rounds (CI)\n"
                       "  --rounds N  rounds (default 300)");
    auto options = bench::stand_in::parse_options(argc, argv, 300);
    int rounds = options.smoke ? 5 : options.rounds;
    fs::path home = bench::scratch_dir("session-bench");
    std::vector<std::string> env{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin",
                                 "TOLVA_AUTO_START=0", "TOLVA_BROWSER_WAIT_MS=0"};
    bench::run_child_us({TOLVA_PATH, "daemon", "start", "--port", "0"}, env);
    ::setenv("TOLVA_HOME", (home / "tolva").c_str(), 1);
    auto record = tolva::daemon::info::read();
    if (!record || !*record) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 2;
    }
    const std::string sock = (*record)->sock_path;
    struct Pair {
        const char* name;
        std::vector<std::string> baseline;
        std::vector<std::string> command;
    };
    std::vector<Pair> pairs = {
        {"tolva --json status", {MINIMAL_CLIENT_PATH, sock, "{\"id\":\"status-1\",\"method\":\"system.status\",\"params\":{}}\n"},
         {TOLVA_PATH, "--json", "status"}},
        {"tolva session list", {MINIMAL_CLIENT_PATH, sock, "{\"id\":\"session-00000000\",\"method\":\"session.list\"}\n"},
         {TOLVA_PATH, "session", "list"}},
    };
    std::vector<std::vector<double>> base(pairs.size()), cmd(pairs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& p : pairs) bench::run_child_us(p.baseline, env), bench::run_child_us(p.command, env);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            base[k].push_back(bench::run_child_us(pairs[k].baseline, env));
            cmd[k].push_back(bench::run_child_us(pairs[k].command, env));
        }
    bench::Targets targets;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        double b = bench::median_ms(base[k]), c = bench::median_ms(cmd[k]);
        std::printf("%-22s median %8.1f us  baseline (minimal C client) %8.1f us  ratio %.2f (target <= 2.00)\n",
                    pairs[k].name, c, b, c / b);
        targets.at_most(std::string(pairs[k].name) + " / minimal client", c / b, 2);
    }
    bench::end_process(static_cast<pid_t>((*record)->pid), SIGTERM, "the daemon");
    targets.print();
    return 0;
}
