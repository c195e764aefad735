// `tolva click` exec to exit against a daemon that answers at once, as a ratio to a minimal C
// client doing the same connect, write and read, measured in the same run and interleaved.
// tolva runs its whole command path: the discovery record, the probe with its status request
// and peer check, then the call on a fresh connection, and prints its line.
//
//   click_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/cli/scripted_daemon.hpp"
#include "bench/timing.hpp"

namespace {

double run_once(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s) {
    std::vector<char*> argv, envp;
    for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed with status %d\n", argv_s[0].c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 300;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") rounds = 5;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    bench::ScriptedDaemon daemon("click-bench");
    const std::string click_json = R"({"tab_id":7,"used_ref":"e3","x":120.0,"y":33.5})";
    daemon.serve([&](const nlohmann::json&) -> std::string_view { return click_json; });
    const auto env = daemon.env();
    const std::string& sock = daemon.sock();
    std::vector<std::vector<std::string>> runs = {{MINIMAL_CLIENT_PATH, sock},
                                                  {TOLVA_PATH, "click", "e3", "--session", "s"},
                                                  {TOLVA_PATH, "--version"}};
    std::vector<std::vector<double>> times(runs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& r : runs) run_once(r, env);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) times[k].push_back(run_once(runs[k], env));
    double base = bench::median(times[0]), click = bench::median(times[1]), version = bench::median(times[2]);
    std::printf("baseline (minimal C client) median %8.1f us\n", base);
    std::printf("tolva click                 median %8.1f us  ratio %.2f (target <= 2.00)\n", click, click / base);
    // How much of it is the program's start alone, which every command pays.
    std::printf("tolva --version             median %8.1f us  ratio %.2f; click path beyond start-up %.1f us\n", version,
                version / base, click - version);
    return 0;
}
