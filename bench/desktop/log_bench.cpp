// The desktop log's cost per line against a persistent O_APPEND descriptor
// writing the same lines (the cheapest way to append), measured in one run.
//   desktop_log_bench           20,000 lines per side, five rounds
//   desktop_log_bench --smoke   a short pass for CI; no goal checked
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "desktop/log/desktop_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Lines shaped like the application's: a tag, then key=value pairs.
std::vector<std::string> sample_lines(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // The four shapes rotate by index, so any run of four lines holds one of each and both sides
    // write the same mix. For example, i = 6 gives the search line with "graph neural networks 6".
    switch (i % 4) {
      case 0: out.push_back(fmt::format("[library-cache] owner advanced label=ext{} generation={}", i % 9, i)); break;
      case 1: out.push_back(fmt::format("[window-controls] toggle_window_maximize current_is_maximized={}", i % 2 == 0)); break;
      case 2: out.push_back(fmt::format("[frontend/info] search results rendered query=\"graph neural networks {}\" count=25 ms=143", i)); break;
      default: out.push_back(fmt::format("[updater] check finished current=0.1.136 available=none elapsed_ms={}", i % 1000)); break;
    }
  }
  return out;
}

// Takes its own copy, so sorting leaves the caller's samples in round order. With five samples it
// returns index 2, the middle one; an even count gives the upper of the two middle values. The
// vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench::answer_help(argc, argv,
                     "usage: desktop_log_bench [--smoke]\n"
                     "  The desktop log's cost per line against a persistent O_APPEND descriptor writing the\n"
                     "  same stamped lines (target <= 10x).\n"
                     "  --smoke  500 lines, one round (CI)");
  bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  size_t lines = smoke ? 500 : 20000;
  int rounds = smoke ? 1 : 5;
  auto dir = bench::scratch_dir("quillary-log-bench");
  // Every line also goes to standard error; keep the terminal out of the measurement.
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  if (!desktop::init_desktop_file_logger(dir / "app")) return 1;
  // Built once, ahead of the clocks, so making the sample text is charged to neither side.
  auto text = sample_lines(lines);

  std::vector<double> log_ns, base_ns;
  for (int r = 0; r < rounds; ++r) {
    // Each round starts without the previous round's log; the removal comes before t0 and stays
    // out of the timing.
    std::filesystem::remove(dir / "app" / "logs" / "desktop-runtime.log");
    auto t0 = Clock::now();
    for (const auto& line : text) desktop::write_backend_log_line(line);
    auto t1 = Clock::now();
    // Mean nanoseconds per line for this round: 20,000 lines in 40 ms would give 2,000.
    log_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / lines);

    auto base = dir / "baseline.log";
    std::filesystem::remove(base);
    // Opened before t2 and closed after t3, so the baseline is charged only for stamping and
    // writing.
    int fd = ::open(base.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    auto t2 = Clock::now();
    for (const auto& line : text) {
      // The stamp is formatted inside the timed loop because the baseline has to pay for it on
      // every line, then send line and newline in a single write.
      std::string stamped = fmt::format("[{}] {}\n", desktop::format_log_time(), line);
      (void)!::write(fd, stamped.data(), stamped.size());
    }
    auto t3 = Clock::now();
    ::close(fd);
    base_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count() / lines);
  }
  ::dup2(saved, STDERR_FILENO);
  double l = median(log_ns), b = median(base_ns);
  fmt::print("{:<34} {:>12} {:>12} {:>8}  {}\n", "desktop log, per line", "log ns", "base ns", "ratio", "goal (<=10x)");
  // A smoke run prints no verdict here, since one short round is too noisy to judge.
  fmt::print("{:<34} {:>12.0f} {:>12.0f} {:>7.1f}x  {}\n", fmt::format("{} lines x {} rounds", lines, rounds), l, b,
             l / b, smoke ? "smoke run" : (l / b <= 10 ? "met" : "missed"));
  std::fflush(stdout);
  bench::Targets targets;
  targets.at_most("desktop log line / O_APPEND write", l / b, 10);
  targets.print();
  return 0;
}
