// `tolva click` exec to exit against a daemon that answers at once, as a ratio to a minimal C
// client doing the same connect, write and read, measured in the same run and interleaved.
// tolva runs its whole command path: the discovery record, the probe with its status request
// and peer check, then the call on a fresh connection, and prints its line.
//
//   click_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/timing.hpp"
#include "common/json/codec.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace {

namespace fs = std::filesystem;

// Answers every request line at once: a status for the probe, a click result otherwise.
void serve_connection(int fd, std::string status_line_tail, std::string click_tail) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t lf;
        while ((lf = buf.find('\n')) != std::string::npos) {
            auto req = nlohmann::json::parse(buf.substr(0, lf));
            buf.erase(0, lf + 1);
            std::string reply = "{\"id\":" + req["id"].dump() + ",\"result\":" +
                                (req["method"] == "system.status" ? status_line_tail : click_tail) + "}\n";
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 300;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") rounds = 5;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    std::string tmpl = (fs::temp_directory_path() / "click-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 2;
    fs::path home = tmpl;
    fs::create_directories(home / "tolva");
    fs::permissions(home / "tolva", fs::perms::owner_all);
    std::string sock = (home / "d.sock").string();

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return 2;

    tolva::protocol::tools::StatusResult st;
    st.daemon_version = "0.4.1";
    st.protocol_version = "1.9";
    st.pid = static_cast<std::uint32_t>(::getpid());
    st.sock_path = sock;
    std::string status_json = common::json::to_value(st).dump();
    std::string click_json = R"({"tab_id":7,"used_ref":"e3","x":120.0,"y":33.5})";
    tolva::daemon::DaemonInfo info;
    info.pid = st.pid;
    info.sock_path = sock;
    info.version = "0.4.1";
    if (!tolva::daemon::info::write_to_path(info, home / "tolva" / "daemon.json")) return 2;

    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(serve_connection, c, status_json, click_json).detach();
        }
    });

    std::vector<std::string> env{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(),
                                 "PATH=/usr/bin:/bin", "TOLVA_AUTO_START=0"};
    std::vector<std::vector<std::string>> runs = {{MINIMAL_CLIENT_PATH, sock},
                                                  {TOLVA_PATH, "click", "e3", "--session", "s"},
                                                  {TOLVA_PATH, "--version"}};
    std::vector<std::vector<double>> times(runs.size());
    for (int w = 0; w < 10 && rounds > 5; ++w)
        for (const auto& r : runs) bench::run_child_us(r, env);
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < runs.size(); ++k) times[k].push_back(bench::run_child_us(runs[k], env));
    double base = median(times[0]), click = median(times[1]), version = median(times[2]);
    std::printf("baseline (minimal C client) median %8.1f us\n", base);
    std::printf("tolva click                 median %8.1f us  ratio %.2f (target <= 2.00)\n", click, click / base);
    // How much of it is the program's start alone, which every command pays.
    std::printf("tolva --version             median %8.1f us  ratio %.2f; click path beyond start-up %.1f us\n", version,
                version / base, click - version);
    stop = true;
    acceptor.join();
    ::close(listener);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
