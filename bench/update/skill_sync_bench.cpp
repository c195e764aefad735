// `tolva session start` exec to exit against a real daemon and the scripted extension, with the
// agent skill installed in three agent tools (the start brings them up to date, which here finds
// them current) against the same start in a home without any, interleaved in the same run.
// Target: at most 1.1x.
//
//   skill_sync_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "bench/timing.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// The port the daemon took for itself, as its discovery record names it; empty when it names none.
std::string daemon_port(const fs::path& tolva_home) {
    std::ifstream in(tolva_home / "daemon.json");
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("ws_port") || !record["ws_port"].is_number_unsigned() || record["ws_port"] == 0)
        return {};
    return std::to_string(record["ws_port"].get<unsigned>());
}

std::vector<std::string> env_for(const fs::path& home, const fs::path& tolva_home) {
    return {"HOME=" + home.string(), "TOLVA_HOME=" + tolva_home.string(), "PATH=/usr/bin:/bin", "TOLVA_AUTO_START=0",
            "TOLVA_AUTO_UPDATE=off", "TOLVA_BROWSER_WAIT_MS=5000"};
}

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: skill_sync_bench [--smoke] [--rounds N]\n"
                       "  `tolva session start` against the real daemon with the agent skill installed in three\n"
                       "  agent tools, against the same start in a home without any (target <= 1.1x).\n"
                       "  --smoke     three rounds (CI)\n"
                       "  --rounds N  rounds (default 100)");
    int rounds = 100;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") rounds = 3;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    const fs::path root = bench::scratch_dir("skill-bench"), tolva_home = root / "tolva", with = root / "with", without = root / "without";
    fs::create_directories(with);
    fs::create_directories(without);
    const std::string tolva = TOLVA_PATH;
    bench::run_child_us({tolva, "install-skill", "--harness", "codex", "--harness", "claude-code", "--harness", "cursor"},
                        env_for(with, tolva_home));
    // The daemon binds a port of its own choosing: a port chosen here and let go could be taken
    // by another connection before the daemon binds it. The start returns once the daemon is ready.
    bench::run_child_us({tolva, "daemon", "start", "--port", "0"}, env_for(without, tolva_home));
    const std::string port = daemon_port(tolva_home);
    if (port.empty()) {
        std::fprintf(stderr, "the daemon did not start: no port in %s\n", (tolva_home / "daemon.json").c_str());
        return 2;
    }

    // The scripted extension, whose standard input stays open while it runs.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return 2;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> ext_s{"/usr/bin/python3", SCRIPTED_EXTENSION, port};
    std::vector<char*> ext;
    for (auto& s : ext_s) ext.push_back(s.data());
    ext.push_back(nullptr);
    pid_t ext_pid = -1;
    if (::posix_spawn(&ext_pid, ext[0], &fa, nullptr, ext.data(), environ) != 0) return 2;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);

    const std::string status = "HOME=" + without.string() + " TOLVA_HOME=" + tolva_home.string() + " " + tolva + " --json status";
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = output_of(status).find("inst-1") != std::string::npos;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int rc = 0;
    bench::Targets targets;
    if (!connected) {
        std::fprintf(stderr, "the scripted extension did not connect\n");
        rc = 2;
    } else {
        std::vector<double> synced, plain;
        auto start = [&](const fs::path& home) {
            double us = bench::run_child_us({tolva, "session", "start"}, env_for(home, tolva_home));
            bench::run_child_us({tolva, "session", "stop", "--all"}, env_for(without, tolva_home));
            return us;
        };
        for (int w = 0; w < 5 && rounds > 5; ++w) start(with), start(without);
        for (int i = 0; i < rounds; ++i) {
            synced.push_back(start(with));
            plain.push_back(start(without));
        }
        double s = bench::median(synced), p = bench::median(plain);
        std::printf("session start, no agent tools      median %8.1f us\n", p);
        std::printf("session start, three agent tools   median %8.1f us  ratio %.2f (target <= 1.10)\n", s, s / p);
        targets.at_most("session start with three agent tools / none", s / p, 1.1);
    }
    ::close(in[1]);
    ::kill(ext_pid, SIGTERM);
    ::waitpid(ext_pid, nullptr, 0);
    bench::run_child_us({tolva, "daemon", "stop"}, env_for(without, tolva_home));
    targets.print();
    return rc;
}
