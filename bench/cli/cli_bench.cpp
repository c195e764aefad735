// Start-up cost of tolva, exec to exit: `tolva --version` and a parse-error run, each as a ratio
// to a minimal C program that only starts and exits, measured in the same run and interleaved
// so that drift of the machine touches all three alike. Medians of the rounds are compared.
//
//   cli_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double run_once(const std::vector<std::string>& argv_s) {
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
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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
    std::vector<std::vector<double>> times(runs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& r : runs) run_once(r);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) times[k].push_back(run_once(runs[k]));
    double base = median(times[0]), version = median(times[1]), parse_error = median(times[2]);
    std::printf("baseline (minimal C)      median %8.1f us\n", base);
    std::printf("tolva --version           median %8.1f us  ratio %.2f (target <= 2.00)\n", version, version / base);
    std::printf("tolva parse error         median %8.1f us  ratio %.2f\n", parse_error, parse_error / base);
    return 0;
}
