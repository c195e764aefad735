// A scriptable stand-in for tolva. FAKE_TOLVA_SCRIPT names a JSON file that maps argument
// lines (the arguments joined by single spaces; the longest matching prefix of words wins) to
// a behaviour:
//   {"stdout": text, "stderr": text, "exit": code, "flood_out": bytes, "flood_err": bytes, "stdout_file": path,
//    "sleep_ms": ms, "ignore_term": true, "exit_on_stdin_close": true, "signal": number,
//    "daemon": true, "status_pid": number, "record": true, "write_out": text, "list_fds": true}
// "daemon" runs a tiny daemon: it takes the home's daemon.lock, publishes daemon.json and a
// status file, answers system.status lines on run/daemon.sock and runs until SIGTERM or SIGINT
// (with "ignore_term", SIGINT only), as the real daemon does.
// `--json status` answers from that status file.
// Run under the file name "systemd" as "systemd --user -- <program> <args>", it stands in for a
// Linux desktop's user service manager: a subreaper that adopts <program> once the process
// that started it has exited, and reaps its orphans until SIGTERM. FAKE_SERVICE_MANAGER set
// does the same under any file name. With "record", the argument line is appended
// to $TOLVA_HOME/calls.log. "write_out" writes the text to the file named by the "--out" option.
// "list_fds" writes "descriptors above 2:" and then a line "N -> target" for each descriptor above
// 2 it holds, which only its parent can have left it, before any other output.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string read_file(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void flood(int fd, std::size_t bytes) {
    std::string chunk(65536, 'x');
    while (bytes > 0) {
        std::size_t n = std::min(bytes, chunk.size());
        write_all(fd, chunk.substr(0, n));
        bytes -= n;
    }
}

// The stop signals end the fake by returning from main, so that under a sanitizer its checks at
// exit run, as they do in the program it stands in for. They are blocked outside the waits
// below, which take them atomically: one that comes just before a wait still ends it.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
void on_child(int) {}

struct Caught {
    int signal;
    void (*handler)(int);
};

// Catches and blocks the signals; the mask to wait for them with.
sigset_t take_signals(std::initializer_list<Caught> caught) {
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    for (const auto& c : caught) {
        struct sigaction sa {};
        sa.sa_handler = c.handler;
        sigemptyset(&sa.sa_mask);
        ::sigaction(c.signal, &sa, nullptr);
        sigaddset(&blocked, c.signal);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    for (const auto& c : caught) sigdelset(&waiting, c.signal);
    return waiting;
}

int run_service_manager(const std::vector<std::string>& args) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Taken before the program starts: once it is adopted, a stop is handled.
    const sigset_t waiting = take_signals({{SIGTERM, on_stop}, {SIGCHLD, on_child}});
    std::vector<std::string> program;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--") {
            program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
    if (program.empty()) return 2;
    if (::fork() == 0) {
        if (::fork() == 0) {
            std::vector<char*> argv;
            for (auto& a : program) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            // A blocked signal stays blocked across the exec: the program starts with the
            // stop signal open to it.
            ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (g_stop) return 0;
        ::sigsuspend(&waiting);
    }
}

int run_daemon(const std::string& home, const std::vector<std::string>& args, const json& b) {
    std::uint16_t port = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--port") port = static_cast<std::uint16_t>(std::stoi(args[i + 1]));
    // Taken before the socket exists: a daemon that takes connections handles its stop.
    const bool ignore_term = b.value("ignore_term", false);
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    const sigset_t waiting = ignore_term ? take_signals({{SIGINT, on_stop}})
                                         : take_signals({{SIGINT, on_stop}, {SIGTERM, on_stop}});
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/run").c_str(), 0700);
    int lock = ::open((home + "/daemon.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "daemon lock held\n");
        return 3;
    }
    int pid = b.contains("status_pid") ? b["status_pid"].get<int>() : ::getpid();
    std::uint16_t reported = b.value("report_port", port);
    json status = {{"pid", pid}, {"ws_port", reported}, {"daemon_version", "0.4.1"}};
    std::ofstream(home + "/fake-status.json") << status.dump();
    std::ofstream(home + "/daemon.json") << json{{"pid", ::getpid()}, {"port", port}}.dump();
    if (b.contains("stderr")) write_all(2, b["stderr"].get<std::string>());
    if (b.contains("flood_err")) flood(2, b["flood_err"].get<std::size_t>());
    std::string sock_path = home + "/run/daemon.sock";
    ::unlink(sock_path.c_str());
    int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 4) != 0) return 4;
    json browsers = b.value("browsers", json::array());
    // Each connection is served by a thread of its own, which leaves the descriptor to be closed
    // here once it has ended.
    struct Connection {
        int fd;
        std::thread serving;
    };
    std::vector<Connection> connections;
    while (!g_stop) {
        pollfd listening{srv, POLLIN, 0};
        if (::ppoll(&listening, 1, nullptr, &waiting) <= 0) continue;
        int c = ::accept(srv, nullptr, nullptr);
        if (c < 0) continue;
        connections.push_back({c, std::thread([c, port = reported, browsers] {
            std::string line;
            char ch;
            while (::read(c, &ch, 1) == 1) {
                if (ch != '\n') {
                    line += ch;
                    continue;
                }
                json req = json::parse(line, nullptr, false);
                line.clear();
                json reply = {{"id", req.is_object() ? req.value("id", json()) : json()},
                              {"result",
                               {{"ws_port", port}, {"pid", ::getpid()}, {"daemon_version", "0.4.1"}, {"browsers", browsers},
                                {"sessions", json::array()}}}};
                write_all(c, reply.dump() + "\n");
            }
        })});
    }
    // Its connections end with it, their reading cut short and their threads joined, as the
    // daemon's do: it exits alone, so that under ThreadSanitizer its exit holds the lock no longer
    // than the daemon's would (that runtime waits a second at the exit of a process whose other
    // threads still run).
    for (auto& k : connections) ::shutdown(k.fd, SHUT_RD);
    for (auto& k : connections) {
        k.serving.join();
        ::close(k.fd);
    }
    ::close(srv);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::string_view(argv[0]).ends_with("/systemd") || std::getenv("FAKE_SERVICE_MANAGER"))
        return run_service_manager(args);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    const char* home_env = std::getenv("TOLVA_HOME");
    std::string home = home_env ? home_env : "";
    const char* script_env = std::getenv("FAKE_TOLVA_SCRIPT");
    json script = script_env ? json::parse(read_file(script_env), nullptr, false) : json::object();
    if (!script.is_object()) script = json::object();
    // Keys match the leading words of the argument line; a key word "*" matches any word.
    auto split = [](const std::string& text) {
        std::vector<std::string> w;
        std::istringstream in(text);
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    json b;
    std::size_t best = 0;
    for (const auto& [key, value] : script.items()) {
        auto kw = split(key);
        if (kw.empty() || kw.size() > args.size() || kw.size() < best) continue;
        bool match = true;
        for (std::size_t i = 0; i < kw.size() && match; ++i) match = kw[i] == "*" || kw[i] == args[i];
        if (match) {
            best = kw.size();
            b = value;
        }
    }
    if (!b.is_object()) {
        if (line == "--version") b = {{"stdout", "tolva 0.4.1\n"}};
        else if (line == "--json status") b = {{"status_file", true}};
        else b = json::object();
    }
    if (b.value("record", false) && !home.empty()) std::ofstream(home + "/calls.log", std::ios::app) << line << "\n";
    if (b.value("daemon", false)) return run_daemon(home, args, b);
    if (b.value("status_file", false)) {
        std::string s = read_file(home + "/fake-status.json");
        if (s.empty()) {
            write_all(1, R"({"code":"not_running","message":"daemon is not running"})");
            return 1;
        }
        write_all(1, s);
        return 0;
    }
    if (b.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
    if (b.value("list_fds", false)) {
        std::string text = "descriptors above 2:\n";
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(dir)) {
                const int fd = std::atoi(e->d_name);
                if (fd <= 2 || fd == ::dirfd(dir)) continue;
                char target[4096] = {};
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                (void)::readlink(link.c_str(), target, sizeof target - 1);
                text += std::string(e->d_name) + " -> " + target + "\n";
            }
            ::closedir(dir);
        }
        write_all(1, text);
    }
    if (b.contains("stdout")) {
        // "$N" (one digit) stands for the N-th argument.
        std::string text = b["stdout"].get<std::string>(), out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '$' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                std::size_t n = static_cast<std::size_t>(text[i + 1] - '0');
                if (n < args.size()) out += args[n];
                ++i;
                continue;
            }
            out += text[i];
        }
        write_all(1, out);
    }
    if (b.contains("stderr")) write_all(2, b["stderr"].get<std::string>());
    if (b.contains("write_out")) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string target = args[i].rfind("--out=", 0) == 0 ? args[i].substr(6)
                                 : args[i] == "--out" && i + 1 < args.size() ? args[i + 1]
                                                                             : "";
            if (!target.empty()) std::ofstream(target, std::ios::binary) << b["write_out"].get<std::string>();
        }
    }
    if (b.contains("flood_out")) flood(1, b["flood_out"].get<std::size_t>());
    if (b.contains("stdout_file")) {
        std::ifstream in(b["stdout_file"].get<std::string>(), std::ios::binary);
        std::string chunk(65536, '\0');
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            write_all(1, chunk.substr(0, static_cast<std::size_t>(in.gcount())));
    }
    if (b.contains("flood_err")) flood(2, b["flood_err"].get<std::size_t>());
    if (b.value("exit_on_stdin_close", false)) {
        char c;
        while (::read(0, &c, 1) > 0) {}
        return 0;
    }
    if (b.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(b["sleep_ms"].get<int>()));
    if (b.contains("signal")) ::raise(b["signal"].get<int>());
    return b.value("exit", 0);
}
