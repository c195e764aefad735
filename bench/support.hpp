#pragma once
// What every benchmark program shares besides its timing: the answer to --help, a scratch folder
// that goes away however the program ends, and the closing lines that say of each target whether
// this run met it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Some benchmarks link nothing of the project and find this header beside them.
#include "../common/testing/process_end.hpp"

namespace bench {

// Prints `usage` and ends the program when any argument is "--help" or "-h", before the
// benchmark builds anything.
inline void answer_help(int argc, char** argv, std::string_view usage) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            if (!usage.ends_with('\n')) std::fputc('\n', stdout);
            std::exit(0);
        }
    }
}

// A fresh private folder "<name>-XXXXXX" in `in` (by default $TMPDIR, or /tmp) that is removed once this program
// has ended, whichever way it ends: a normal return, an exit from deep inside, a crash, Ctrl-C or
// SIGKILL. A watcher process, detached from this one so no wait of the benchmark's can reap it,
// holds the reading end of a pipe whose writing end only this program holds; the end of the
// program closes it, and the watcher then removes the folder. The watcher only allocates and
// calls the file system, which glibc keeps usable in a child forked beside other threads.
inline std::filesystem::path scratch_dir(std::string_view name, std::filesystem::path in = {}) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = !in.empty() ? in : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = (base / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "%.*s: cannot create a folder in %s\n", static_cast<int>(name.size()), name.data(),
                     base.c_str());
        std::exit(2);
    }
    std::filesystem::path dir = tmpl;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(2);
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0) {
        ::close(fds[1]);
        if (::fork() != 0) ::_exit(0);
        // The terminal's Ctrl-C reaches the whole process group: the watcher outlives it to clean up.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
        // Nothing of the benchmark's stays open here: not its output, whose reader would wait for
        // the watcher after the benchmark ended, nor a socket or pipe whose end it waits for.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::dup2(fds[0], 3);
        ::close_range(4, ~0U, 0);
        char byte;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ::_exit(0);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return dir;
}

// scratch_dir for a program whose children outlive it: a web engine's processes end a moment
// after the application and write into its data folder as they go, so a folder removed when the
// program ends comes back. Splits the program in two: the call returns in a child that does the
// benchmark's work, while this process stays behind as the subreaper of everything that work
// starts. Once the work has ended and every process it left behind has ended too (those still
// there 30 seconds later are killed), it removes the folder and ends with the work's exit status.
// Signals that ask the program to stop are passed on to the work. Call it first thing in main,
// while only one thread runs. The watcher of scratch_dir stays as the fallback for a reaper that
// is killed outright.
namespace detail {
inline pid_t g_work = -1;
inline void pass_on(int sig) {
    if (g_work > 0) ::kill(g_work, sig);
}
// The processes whose parent is this one.
inline std::vector<pid_t> children_of_self() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!f) continue;
        char line[1024] = {};
        const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        std::string_view text(line, n);
        const auto close = text.rfind(')');
        if (close == std::string_view::npos || close + 4 >= text.size()) continue;
        const long parent = std::strtol(line + close + 4, nullptr, 10);
        if (parent == self) out.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    }
    return out;
}
}  // namespace detail

inline std::filesystem::path scratch_dir_for_process_tree(std::string_view name) {
    // Before this process becomes a subreaper: the watcher must not be one of the processes it
    // waits for, since the watcher waits for this process.
    std::filesystem::path dir = scratch_dir(name);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
        std::exit(2);
    }
    std::fflush(nullptr);
    const pid_t work = ::fork();
    if (work < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (work == 0) return dir;
    detail::g_work = work;
    struct sigaction pass {};
    pass.sa_handler = detail::pass_on;
    sigemptyset(&pass.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &pass, nullptr);
    int status = 0;
    while (::waitpid(work, &status, 0) < 0 && errno == EINTR) {
    }
    detail::g_work = -1;  // its number may be another process's by now
    // The work's own children came to this process when it ended; theirs come when they end.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
        if (ended < 0 && errno == ECHILD) break;
        if (ended > 0) continue;
        if (std::chrono::steady_clock::now() >= give_up)
            for (pid_t child : detail::children_of_self()) ::kill(child, SIGKILL);
        ::usleep(10'000);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        std::_Exit(128 + WTERMSIG(status));
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// How long a process a benchmark started is given to end once it has been asked to as its user
// asks (its input closed, the stop signal it handles, its quit key). Under the AddressSanitizer
// build, its leak check at exit included, the slowest of these ends took 0.36 s (the desktop
// program quitting, over ten smoke runs; a daemon's stop took 0.22 s at the most, the
// record-shapes peer's 0.16 s, the others less): the bound sits far beyond, for a loaded machine
// of two cores. Only a process still there past it is killed: a kill ends it without that check,
// and whatever it leaked would go unreported.
inline constexpr std::chrono::seconds END_BOUND{20};

// Ends process `pid` as its user ends it: sends it `signal` (0 when it has been asked already,
// its input closed or its quit key sent), waits up to `bound` for it to end, and only past that
// kills it, saying so on standard error with `what`. Returns its wait status when it is a child of
// this program.
inline int end_process(pid_t pid, int signal, std::string_view what, std::chrono::milliseconds bound = END_BOUND) {
    int status = 0;
    if (!common::testing::end_process(pid, signal, bound, &status))
        std::fprintf(stderr, "%.*s (process %d) had not ended %lld ms after it was asked to: killed\n",
                     static_cast<int>(what.size()), what.data(), static_cast<int>(pid),
                     static_cast<long long>(bound.count()));
    return status;
}

// The closing lines of a benchmark's output: one per target, with this run's figure, the target
// and "met" or "missed".
class Targets {
public:
    // `figure` must stay at or below `limit`.
    void at_most(std::string what, double figure, double limit, std::string unit = "") {
        rows_.push_back({std::move(what), figure, limit, std::move(unit), true});
    }
    // `figure` must reach `limit`.
    void at_least(std::string what, double figure, double limit, std::string unit = "") {
        rows_.push_back({std::move(what), figure, limit, std::move(unit), false});
    }
    // The table; nothing when no target was checked.
    void print() const {
        if (rows_.empty()) return;
        std::size_t width = 0;
        for (const auto& r : rows_) width = std::max(width, r.what.size());
        std::printf("\ntargets:\n");
        for (const auto& r : rows_) {
            const bool met = r.upper ? r.figure <= r.limit : r.figure >= r.limit;
            std::printf("  %-*s %10.2f%s  target %s %.2f%s  %s\n", static_cast<int>(width), r.what.c_str(), r.figure,
                        r.unit.c_str(), r.upper ? "<=" : ">=", r.limit, r.unit.c_str(), met ? "met" : "missed");
        }
        std::fflush(stdout);
    }

private:
    struct Row {
        std::string what;
        double figure;
        double limit;
        std::string unit;
        bool upper;
    };
    std::vector<Row> rows_;
};

}  // namespace bench
