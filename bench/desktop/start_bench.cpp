// Cold start of the real desktop program to the end of its first page load (it logs
// "[startup] first page loaded" when the workspace view's first load finishes), against a bare
// GTK window with one WebKitGTK webview loading a blank page to the end of its load.
// Both start as fresh processes, alternately, under the same X server, and end as their user
// ends them once timed: the program by Ctrl+Q in its window (sent with xdotool), the baseline by
// itself.
//   desktop_start_bench <quillary> <bare_webview> [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the helper program `argv` to its end; true when it exits 0.
bool run_helper(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  const int status = bench::end_process(pid, 0, argv[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ends the desktop program as its user does, with Ctrl+Q in its window (Xvfb has no window
// manager, so the window is given the keyboard focus directly), and waits for it to end: its
// sanitizer then checks what it leaked as it exits, which a kill would cut short.
// The window is looked for until it is shown: its first page may have loaded a moment before.
void quit_app(pid_t pid) {
  const auto until = Clock::now() + bench::END_BOUND;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (!run_helper({"xdotool", "search", "--onlyvisible", "--name", "^Quillary$", "windowfocus", "--sync", "key",
                      "ctrl+q"})) {
    if (common::testing::ends_within(fd, std::chrono::milliseconds(10))) break;
    if (Clock::now() >= until) {
      fmt::print(stderr, "could not send Ctrl+Q to the application's window: killed\n");
      ::kill(pid, SIGKILL);
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  bench::end_process(pid, 0, "the application");
}

// The baseline quits by itself once its page has loaded.
void await_baseline(pid_t pid) { bench::end_process(pid, 0, "the bare webview"); }

// Starts `argv`, waits until `ready` holds (polling every millisecond), and
// returns the milliseconds since the start; nothing when it does not come.
// `end` then ends the process, if it is still there.
std::optional<double> time_to(const std::vector<std::string>& argv, const fs::path& out,
                              const std::function<bool()>& ready, const std::function<void(pid_t)>& end) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return std::nullopt;
  posix_spawn_file_actions_destroy(&actions);
  std::optional<double> ms;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    if (ready()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = 0;
      if (ready()) ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid) end(pid);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: desktop_start_bench <quillary> <bare_webview> [runs]\n"
      "  Cold start of the desktop program to its first page load against a bare WebKitGTK window\n"
      "  loading a blank page, alternately under the same X server (target <= 1.5x).\n"
      "  runs  starts of each (default 7; under 3 is a smoke run)\n";
  bench::answer_help(argc, argv, kUsage);
  if (argc < 3) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const auto scratch = bench::scratch_dir("quillary-start-bench");
  const auto work = scratch / "run";
  std::vector<double> app_ms, base_ms;
  for (int r = 0; r < runs; ++r) {
    // A fresh data and runtime folder each time: a first start, as cold as a new user's.
    fs::remove_all(work);
    fs::create_directories(work / "run");
    fs::permissions(work / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    auto log = work / "data" / "quillary" / "logs" / "desktop-runtime.log";
    auto a = time_to({argv[1]}, work / "app.out",
                     [&] { return slurp(log).find("[startup] first page loaded") != std::string::npos; }, quit_app);
    auto b = time_to({argv[2]}, work / "base.out", [&] { return slurp(work / "base.out").find("loaded") != std::string::npos; },
                     await_baseline);
    if (!a || !b) {
      fmt::print(stderr, "run {}: {} did not get ready\n", r, !a ? "the application" : "the baseline");
      fs::remove_all(work);
      return 1;
    }
    app_ms.push_back(*a);
    base_ms.push_back(*b);
  }
  fs::remove_all(work);
  double a = median(app_ms), b = median(base_ms);
  fmt::print("{:<36} {:>10} {:>10} {:>8}  {}\n", "cold start to first page loaded", "app ms", "base ms", "ratio",
             "goal (<=1.5x)");
  fmt::print("{:<36} {:>10.0f} {:>10.0f} {:>7.2f}x  {}\n", fmt::format("median of {} runs", runs), a, b, a / b,
             runs < 3 ? "smoke run" : (a / b <= 1.5 ? "met" : "missed"));
  std::fflush(stdout);
  bench::Targets targets;
  targets.at_most("cold start / bare webview", a / b, 1.5);
  targets.print();
  return 0;
}
