// The start-up update hint, two ways, each against a baseline measured in the same run:
//   - in process: building the hint from a fresh cache and an update state, against two bare
//     reads of the same two files (target: at most 2x);
//   - exec to exit: `tolva logs` with a fresh cache that makes it print the hint, against the
//     same command in a home without a cache (the ordinary command's start-up; target: about 1x).
//
//   update_hint_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "tolva/cli/update/update.hpp"

namespace fs = std::filesystem;

namespace {

std::size_t bare_read(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

void make_home(const fs::path& home, bool with_cache) {
    fs::create_directories(home / "tolva");
    std::ofstream(home / "tolva" / "daemon.log")
        << R"({"timestamp":"2026-12-17T10:00:00.000000Z","level":"INFO","fields":{"message":"daemon ready"},"target":"tolva::daemon::start"})"
        << "\n";
    if (!with_cache) return;
    std::ofstream(home / "tolva" / "update-check.json")
        << "{\n  \"checked_at_epoch_secs\": " << std::time(nullptr) << ",\n  \"latest_version\": \"0.5.0\",\n  \"auto_update\": true\n}";
    std::ofstream(home / "tolva" / "update-state.json") << R"({
  "source": "daemon",
  "from_version": "0.4.1",
  "target_version": "0.4.9",
  "executable": "/usr/local/bin/tolva",
  "result": "failed",
  "started_at_epoch_secs": 1,
  "updated_at_epoch_secs": 2,
  "error": "downloaded tolva archive checksum mismatch",
  "recovery": {
    "state": "unchanged"
  },
  "retry_after_epoch_secs": 21602
})";
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: update_hint_bench [--smoke] [--rounds N]\n"
                       "  The cached update hint against two bare reads of the same files (target <= 2x), and\n"
                       "  `tolva logs` printing it against the same command without a cache (target <= 1.1x).\n"
                       "  --smoke     five rounds (CI)\n"
                       "  --rounds N  rounds (default 300)");
    int rounds = 300;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") rounds = 5;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    const fs::path root = bench::scratch_dir("hint-bench"), with = root / "with", without = root / "without";
    make_home(with, true);
    make_home(without, false);

    // In process, many calls per sample so that the clock's resolution does not matter.
    const int inner = 200;
    std::vector<double> hint_us, reads_us;
    std::size_t sink = 0;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (int i = 0; i < rounds; ++i) {
        reads_us.push_back(bench::time_ms([&] {
            for (int k = 0; k < inner; ++k)
                sink += bare_read(with / "tolva" / "update-check.json") + bare_read(with / "tolva" / "update-state.json");
        }) * 1000.0 / inner);
        hint_us.push_back(bench::time_ms([&] {
            for (int k = 0; k < inner; ++k) sink += tolva::cli::update::update_hint_text(with / "tolva", now, false)->size();
        }) * 1000.0 / inner);
    }
    double reads = bench::median(reads_us), hint = bench::median(hint_us);
    std::printf("two bare file reads        median %8.2f us\n", reads);
    std::printf("update hint (printed)      median %8.2f us  ratio %.2f (target <= 2.00)\n", hint, hint / reads);

    auto env = [](const fs::path& home) {
        return std::vector<std::string>{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin"};
    };
    const std::vector<std::string> cmd{TOLVA_PATH, "logs"};
    std::vector<double> plain, hinted;
    // The children inherit standard error: the hints they print go nowhere.
    int saved = ::dup(2), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    for (int w = 0; w < 10 && rounds > 5; ++w) bench::run_child_us(cmd, env(without)), bench::run_child_us(cmd, env(with));
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(bench::run_child_us(cmd, env(without)));
        hinted.push_back(bench::run_child_us(cmd, env(with)));
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    double p = bench::median(plain), h = bench::median(hinted);
    std::printf("tolva logs, no cache       median %8.1f us\n", p);
    std::printf("tolva logs, hint printed   median %8.1f us  ratio %.2f (target <= 1.10)\n", h, h / p);
    bench::Targets targets;
    targets.at_most("update hint / two bare reads", hint / reads, 2);
    targets.at_most("tolva logs with hint / without", h / p, 1.1);
    targets.print();
    return sink == 0 ? 1 : 0;
}
