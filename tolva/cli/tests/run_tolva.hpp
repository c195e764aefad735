#pragma once
// Runs the real tolva binary as a child in a temporary home and collects its output.

#include <fcntl.h>
#include <linux/fs.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/sanitizer_env.hpp"

extern char** environ;

namespace tolva_test {

struct Outcome {
    std::string out;
    std::string err;
    int code = -1;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::filesystem::path make_temp_dir(const char* tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    char* made = mkdtemp(tmpl.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

inline Outcome run_tolva(const std::vector<std::string>& args, const std::filesystem::path& home,
                         const std::vector<std::string>& extra_env = {}) {
    const char* bin = std::getenv("TOLVA_BIN");
    std::string program = bin ? bin : "tolva";
    std::filesystem::path out_file = home / ".out", err_file = home / ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(),
                                   "PATH=/usr/bin:/bin", "TOLVA_AUTO_START=0", "NO_COLOR=1"};
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    for (auto& setting : common::testing::sanitizer_env()) env_s.push_back(std::move(setting));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Outcome o;
    int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    return o;
}

// The real tolva with this process's environment (so the TOLVA_HOME a test home set), the
// given variables ahead of it, and `cwd` as its current folder when not empty.
inline Outcome run_tolva_inherit(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                                 const std::vector<std::string>& env_first = {}, const std::filesystem::path& cwd = {}) {
    const char* bin = std::getenv("TOLVA_BIN");
    std::string program = bin ? bin : "tolva";
    // Runs of several threads at once (a blocking command beside the one that ends it) each get
    // files of their own.
    static std::atomic<int> serial = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    std::filesystem::path out_file = scratch / (".out-" + tag), err_file = scratch / (".err-" + tag);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env_first;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Outcome o;
    int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return o;
}

// The real tolva with a terminal as its standard input, output and error, as a person runs it,
// with exactly the environment `env`; `out` is everything the terminal received.
inline Outcome run_tolva_on_terminal(const std::vector<std::string>& args, std::vector<std::string> env) {
    const char* bin = std::getenv("TOLVA_BIN");
    std::string program = bin ? bin : "tolva";
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Outcome o;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return o;
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    char buf[4096];
    for (;;) {
        auto n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child has closed its side
        o.out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// The environment `run_tolva` gives a child in `home`.
inline std::vector<std::string> home_environment(const std::filesystem::path& home, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin",
                                 "TOLVA_AUTO_START=0", "NO_COLOR=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    for (auto& setting : common::testing::sanitizer_env()) env.push_back(std::move(setting));
    return env;
}

// This process's environment with `first` ahead of it, as `run_tolva_inherit` gives it.
inline std::vector<std::string> inherited_environment(const std::vector<std::string>& first = {}) {
    std::vector<std::string> env = first;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Control sequences a hostile peer would send to a terminal: write the clipboard (OSC 52),
// clear the screen, and an 8-bit CSI.
inline const std::string hostile_text = "x\x1b]52;c;aGk=\x07\x1b[2J\xC2\x9B" "31m";

// Whether terminal output is free of the escape, bell and 8-bit CSI characters.
inline bool free_of_controls(std::string_view shown) {
    return shown.find('\x1b') == std::string_view::npos && shown.find('\x07') == std::string_view::npos &&
           shown.find("\xC2\x9B") == std::string_view::npos;
}

// A folder in which names can be made but never removed (the append-only attribute): a file
// saved into it is complete, yet its staged name cannot be taken away. Needs the right to set
// the attribute (root on most file systems); `ok()` says whether it holds. Cleared again on
// destruction so the folder can be deleted.
class AppendOnlyDir {
public:
    explicit AppendOnlyDir(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        ok_ = set(true);
    }
    ~AppendOnlyDir() {
        if (ok_) set(false);
    }
    AppendOnlyDir(const AppendOnlyDir&) = delete;
    AppendOnlyDir& operator=(const AppendOnlyDir&) = delete;
    bool ok() const { return ok_; }
    const std::filesystem::path& path() const { return path_; }

private:
    bool set(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::filesystem::path path_;
    bool ok_ = false;
};

}  // namespace tolva_test
