// Daemon request path and start-up, each as a ratio to a baseline measured in the same run.
//
//   daemon_bench            full run
//   daemon_bench --smoke    few repetitions (CI)
//
// 1. One system.ping over a fresh connection to the real daemon (the way each command-line
//    process calls it), against one line echoed over a fresh connection by a bare Unix-socket
//    echo server. Target: at most 2x.
// 2. `tolva daemon start` until the daemon answers, against spawning a trivial child that
//    listens on a Unix socket and connecting to it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolva/daemon/info.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "daemon_bench: %s\n", m.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) die("bind " + path);
    return fd;
}

// The baseline server: the least a line server can do, one connection at a time on one
// thread, echoing each line until the client closes.
void echo_server(int listener) {
    std::string buf;
    char chunk[8192];
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        buf.clear();
        for (;;) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                (void)!::write(c, buf.data(), lf + 1);
                buf.erase(0, lf + 1);
            }
        }
        ::close(c);
    }
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run_command(std::vector<std::string> args) {
    pid_t pid = spawn(std::move(args));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A realistic status-probe-sized request: what a command sends, with a request id.
double ping_round_trip(const std::string& sock) {
    auto start = Clock::now();
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect: " + conn.error().chain());
    auto line = tolva::ipc_client::exchange(*conn, "ping-1a2b3c4d", tolva::protocol::Method::SystemPing, nullptr,
                                            tolva::ipc_client::Limits(2s));
    if (!line || line->find("\"pong\":true") == std::string::npos) die("ping failed");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double echo_round_trip(const std::string& sock) {
    auto start = Clock::now();
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect echo: " + conn.error().chain());
    std::string request = R"({"id":"ping-1a2b3c4d","method":"system.ping","params":null})" "\n";
    if (!conn->write_all(request, 2s)) die("echo write");
    auto line = conn->read_line(2s);
    if (!line || line->size() != request.size()) die("echo read");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool connect_once(const std::string& path) {
    auto c = tolva::ipc_client::connect_socket(path);
    return c.has_value();
}

double trivial_child_ready(const std::string& self, const std::string& path) {
    ::unlink(path.c_str());
    auto start = Clock::now();
    pid_t pid = spawn({self, "--listen-child", path});
    while (!connect_once(path)) std::this_thread::sleep_for(200us);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return us;
}

double daemon_start_ready() {
    auto start = Clock::now();
    if (run_command({TOLVA_EXE, "daemon", "start", "--port", "0"}) != 0) die("tolva daemon start failed");
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (run_command({TOLVA_EXE, "daemon", "stop"}) != 0) die("tolva daemon stop failed");
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--listen-child") {
        int fd = listen_unix(argv[2]);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int rounds = smoke ? 3 : 15;
    int per_round = smoke ? 20 : 400;
    int starts = smoke ? 2 : 15;

    char tmpl[] = "/tmp/tvbench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    std::filesystem::path dir = tmpl;
    auto home = dir / "home";
    ::setenv("TOLVA_HOME", home.c_str(), 1);
    auto echo_path = (dir / "echo.sock").string();
    int echo_fd = listen_unix(echo_path);
    std::thread(echo_server, echo_fd).detach();

    if (run_command({TOLVA_EXE, "daemon", "start", "--port", "0"}) != 0) die("tolva daemon start failed");
    auto record = tolva::daemon::info::read();
    if (!record || !*record) die("no daemon.json");
    auto sock = (*record)->sock_path;

    // Interleaved rounds, so drift on a shared machine hits both sides alike.
    std::vector<double> ping, echo;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> p, e;
        for (int i = 0; i < per_round; ++i) {
            e.push_back(echo_round_trip(echo_path));
            p.push_back(ping_round_trip(sock));
        }
        ping.push_back(median(p));
        echo.push_back(median(e));
    }
    if (run_command({TOLVA_EXE, "daemon", "stop"}) != 0) die("tolva daemon stop failed");
    double ping_us = median(ping), echo_us = median(echo);
    fmt::print("system.ping round trip (fresh connection): {:.1f} us; bare line echo: {:.1f} us; ratio {:.2f} (target <= 2)\n",
               ping_us, echo_us, ping_us / echo_us);

    std::vector<double> ready, child;
    auto child_sock = (dir / "child.sock").string();
    for (int i = 0; i < starts; ++i) {
        child.push_back(trivial_child_ready(argv[0], child_sock));
        ready.push_back(daemon_start_ready());
    }
    double ready_us = median(ready), child_us = median(child);
    fmt::print("tolva daemon start to ready: {:.1f} ms; spawn a trivial child and connect: {:.1f} ms; ratio {:.2f}\n",
               ready_us / 1000, child_us / 1000, ready_us / child_us);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
