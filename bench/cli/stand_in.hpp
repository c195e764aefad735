#pragma once
// A daemon stand-in for the command-line benchmarks: a local socket in a temporary home with its
// discovery record, every request line answered at once by a function of the request, and the
// two things a benchmark times against each other: one bare call (fresh connection, request
// line, whole reply line) and one run of the real tolva from spawn to exit.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/codec.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace bench::stand_in {

namespace fs = std::filesystem;

// The `result` text for one parsed request.
using Answer = std::function<std::string(const nlohmann::json& request)>;

inline void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
    }
}

class Daemon {
public:
    explicit Daemon(Answer answer, const char* tag = "cli-bench") : answer_(std::move(answer)) {
        home_ = bench::scratch_dir(tag);
        fs::create_directories(home_ / "tolva");
        fs::permissions(home_ / "tolva", fs::perms::owner_all);
        sock_ = (home_ / "d.sock").string();
        tolva::protocol::tools::StatusResult st;
        st.daemon_version = "0.4.1";
        st.protocol_version = "1.9";
        st.pid = static_cast<std::uint32_t>(::getpid());
        st.sock_path = sock_;
        status_ = common::json::to_value(st).dump();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock_.data(), sock_.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
            std::exit(2);
        tolva::daemon::DaemonInfo info;
        info.pid = st.pid;
        info.sock_path = sock_;
        info.version = "0.4.1";
        if (!tolva::daemon::info::write_to_path(info, home_ / "tolva" / "daemon.json")) std::exit(2);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                reap(false);
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                auto conn = std::make_unique<Connection>();
                conn->fd = c;
                conn->thread = std::thread([this, done = &conn->done, c] {
                    serve(c);
                    done->store(true);
                });
                connections_.push_back(std::move(conn));
            }
        });
    }
    ~Daemon() {
        stop_ = true;
        acceptor_.join();
        // A connection still open is ended before what its thread reads goes with this.
        for (auto& conn : connections_) ::shutdown(conn->fd, SHUT_RDWR);
        reap(true);
        ::close(listener_);
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    const std::string& socket() const { return sock_; }
    const fs::path& home() const { return home_; }

    // The environment a tolva child needs to find this stand-in.
    std::vector<std::string> env() const {
        return {"HOME=" + home_.string(), "TOLVA_HOME=" + (home_ / "tolva").string(), "PATH=/usr/bin:/bin",
                "TOLVA_AUTO_START=0"};
    }

private:
    struct Connection {
        int fd = -1;
        std::atomic<bool> done{false};
        std::thread thread;
    };

    // Joins the connections' threads that have ended (all of them when `all`) and closes their
    // sockets, which stay open until then so that no other descriptor takes their number.
    void reap(bool all) {
        std::erase_if(connections_, [all](const std::unique_ptr<Connection>& conn) {
            if (!all && !conn->done.load()) return false;
            conn->thread.join();
            ::close(conn->fd);
            return true;
        });
    }

    void serve(int fd) {
        std::string buf;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                auto req = nlohmann::json::parse(buf.substr(0, lf));
                buf.erase(0, lf + 1);
                std::string result = req.value("method", "") == "system.status" ? status_ : answer_(req);
                send_all(fd, "{\"id\":" + req["id"].dump() + ",\"result\":" + result + "}\n");
            }
        }
    }

    Answer answer_;
    fs::path home_;
    std::string sock_;
    std::string status_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Connection>> connections_;  // the acceptor's, then the destructor's
    std::thread acceptor_;
};

// One bare call: connect, write the request line, read the whole reply line, kept in `got`.
inline void bare_exchange(const std::string& sock, const std::string& request, std::string& got);

// One bare call: connect, write the request line, read the whole reply line.
inline std::size_t bare_call(const std::string& sock, const std::string& request) {
    std::string got;
    bare_exchange(sock, request, got);
    return got.size();
}

inline void bare_exchange(const std::string& sock, const std::string& request, std::string& got) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(2);
    send_all(fd, request);
    got.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) std::exit(2);
        got.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

using bench::median;

// `--smoke` (one short round) and `--rounds N`.
struct Options {
    int rounds;
    bool smoke = false;
};
inline Options parse_options(int argc, char** argv, int default_rounds) {
    Options o{default_rounds};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") o.smoke = true;
        else if (a == "--rounds" && i + 1 < argc) o.rounds = std::atoi(argv[++i]);
    }
    if (o.smoke) o.rounds = 1;
    return o;
}

// Incompressible bytes, as compressed images and PDFs are; the same for every run.
inline std::string incompressible(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

struct Run {
    double wall_ms = 0;
    double cpu_ms = 0;  // user and system time of the child
    int status = 0;
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Spawns `argv` (standard output to /dev/null) with `env` and times it to its exit.
inline Run spawn_timed(std::vector<std::string> argv_s, std::vector<std::string> env_s) {
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    auto t = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::exit(2);
    rusage usage{};
    wait4(pid, &r.status, 0, &usage);
    r.wall_ms = ms_since(t);
    r.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

}  // namespace bench::stand_in
