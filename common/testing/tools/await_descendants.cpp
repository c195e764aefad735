// await_descendants SECONDS PROGRAM [ARGUMENT...]
//
// Runs a GUI test program under the X server xvfb-run gives it, and ends only once every process
// the program started has ended too: the web engine's processes end after the program, as their
// connection to it closes, and a sanitizer build's make their leak check then; the X server goes
// as soon as this ends, and a process whose display goes is ended by its toolkit before it can
// check anything. The processes the program leaves behind are adopted here (a subreaper) and
// waited for, SECONDS at the most; one still running then is named, killed, and fails the run.
// Ends with the program's own status (128 + the signal that ended it).
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

pid_t program = 0;

void pass_on(int signal) {
    if (program > 0) ::kill(program, signal);
}

int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The processes this one has as children now, with their names.
std::vector<std::pair<pid_t, std::string>> children() {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (name) state ppid ...: the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        long parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != self) continue;
        found.emplace_back(static_cast<pid_t>(pid), line.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: await_descendants SECONDS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    char* end = nullptr;
    const long seconds = std::strtol(argv[1], &end, 10);
    if (seconds <= 0 || *end) {
        std::fprintf(stderr, "await_descendants: not a number of seconds: %s\n", argv[1]);
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("await_descendants: prctl");
        return 2;
    }
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);

    program = ::fork();
    if (program < 0) {
        std::perror("await_descendants: fork");
        return 2;
    }
    if (program == 0) {
        ::sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "await_descendants: %s: %s\n", argv[2], std::strerror(errno));
        ::_exit(127);
    }
    // What stops the run stops the program; its descendants then end with it.
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);

    int status = 0;
    while (::waitpid(program, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("await_descendants: waitpid");
            return 2;
        }
    }
    int result = status_of(status);
    program = 0;

    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        int other = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &other, WNOHANG)) > 0) {
        }
        if (ended < 0 && errno == ECHILD) return result;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) break;
        ::sigtimedwait(&child_ended, nullptr, &left);
    }
    // Killed with what they started in turn, which comes to this process as each parent goes.
    for (;;) {
        for (const auto& [pid, name] : children()) {
            std::fprintf(stderr,
                         "await_descendants: %s (process %d), left by %s, still ran %ld s after it ended: killed\n",
                         name.c_str(), static_cast<int>(pid), argv[2], seconds);
            ::kill(pid, SIGKILL);
        }
        int other = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(-1, &other, WNOHANG)) > 0) {
        }
        if (ended < 0 && errno == ECHILD) break;
        const timespec pause{0, 100000000L};
        ::sigtimedwait(&child_ended, nullptr, &pause);
    }
    return result == 0 ? 1 : result;
}
