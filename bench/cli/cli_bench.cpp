// Start-up cost of tolva, exec to exit: `tolva --version` and a parse-error run, each as a ratio
// to a minimal C program that only starts and exits, measured in the same run and interleaved
// so that drift of the machine touches all three alike. Medians of the rounds are compared, of
// the wall time from spawn to exit and of the processor time the child used (user and system),
// which a loaded machine disturbs less than the wall time.
//
//   cli_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support.hpp"

extern char** environ;

namespace {

struct Sample {
    double wall_us;
    double cpu_us;
};

double micros(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

Sample run_once(const std::vector<std::string>& argv_s) {
    std::vector<char*> argv;
    for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    return {std::chrono::duration<double, std::micro>(end - start).count(), micros(usage.ru_utime) + micros(usage.ru_stime)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: cli_bench [--smoke] [--rounds N]\n"
                       "  tolva's start-up, exec to exit (`--version` and a parse error), against a minimal C\n"
                       "  program (target: --version <= 2x).\n"
                       "  --smoke     five rounds (CI)\n"
                       "  --rounds N  rounds (default 400)");
    int rounds = 400;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") rounds = 5;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    const std::string tolva = TOLVA_PATH;
    const std::string baseline = MINIMAL_PATH;
    std::vector<std::vector<std::string>> runs = {
        {baseline}, {tolva, "--version"}, {tolva, "status", "--no-such-option"}};
    std::vector<std::vector<double>> times(runs.size()), cpu(runs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& r : runs) run_once(r);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) {
            Sample sample = run_once(runs[k]);
            times[k].push_back(sample.wall_us);
            cpu[k].push_back(sample.cpu_us);
        }
    double base = median(times[0]), version = median(times[1]), parse_error = median(times[2]);
    std::printf("baseline (minimal C)      median %8.1f us\n", base);
    std::printf("tolva --version           median %8.1f us  ratio %.2f (target <= 2.00)\n", version, version / base);
    std::printf("tolva parse error         median %8.1f us  ratio %.2f\n", parse_error, parse_error / base);
    double cpu_base = median(cpu[0]), cpu_version = median(cpu[1]), cpu_error = median(cpu[2]);
    std::printf("processor time: baseline %.1f us, --version %.1f us (ratio %.2f), parse error %.1f us (ratio %.2f)\n",
                cpu_base, cpu_version, cpu_base > 0 ? cpu_version / cpu_base : 0.0, cpu_error,
                cpu_base > 0 ? cpu_error / cpu_base : 0.0);
    bench::Targets targets;
    targets.at_most("tolva --version / minimal C", version / base, 2);
    targets.print();
    return 0;
}
