// Daemon request path and start-up, each as a ratio to a baseline measured in the same run.
//
//   daemon_bench            full run
//   daemon_bench --smoke    few repetitions (CI)
//   daemon_bench --only ping|tool|sessions|relay [--repeat N]
//                           one measure, N times over (for a profiler attached to the daemon)
//
// 1. One system.ping over a fresh connection to the real daemon (the way each command-line
//    process calls it), against one line echoed over a fresh connection by a bare Unix-socket
//    echo server. Target: at most 2x.
// 2. `tolva daemon start` until the daemon answers, against spawning a trivial child that
//    listens on a Unix socket and connecting to it.
// 3. One tool call end to end (request line on a fresh connection -> dispatcher -> session
//    queue -> WebSocket -> an in-process echo extension -> back), against a bare Unix-socket line
//    echo plus a bare loopback WebSocket echo. Targets: p50 at most 3x, p99 at most 5x.
// 4. 16 sessions driven by 16 clients at once: aggregate rate against one client on one session,
//    in interleaved pairs of timed phases (median of the pairs' ratios): target at least 4x.
// 5. A 1 MiB result relayed through the daemon, against a 1 MiB bare WebSocket echo taken next to
//    it (interleaved pairs, median of the pairs' ratios): target at least half the bare throughput.

#include <fcntl.h>
#include <poll.h>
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
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/echo_extension.hpp"
#include "bench/support.hpp"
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

// The start-up baseline's child: listens on `path` and closes every connection it accepts, until
// SIGTERM, on which it returns. The signal is blocked except within the wait for a connection, so
// it cannot come between the look at the flag and that wait.
volatile sig_atomic_t listen_child_stop = 0;

int listen_child(const char* path) {
    sigset_t term, waiting;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &waiting);
    sigdelset(&waiting, SIGTERM);
    struct sigaction stop {};
    stop.sa_handler = [](int) { listen_child_stop = 1; };
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    int fd = listen_unix(path);
    // A connection gone before it is taken must not leave the child stuck in accept.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pollfd listener{fd, POLLIN, 0};
    while (!listen_child_stop) {
        if (::ppoll(&listener, 1, nullptr, &waiting) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
    }
    ::close(fd);
    return 0;
}

double trivial_child_ready(const std::string& self, const std::string& path) {
    ::unlink(path.c_str());
    auto start = Clock::now();
    pid_t pid = spawn({self, "--listen-child", path});
    while (!connect_once(path)) std::this_thread::sleep_for(200us);
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    bench::end_process(pid, SIGTERM, "the listening child");
    return us;
}

double daemon_start_ready() {
    auto start = Clock::now();
    if (run_command({TOLVA_EXE, "daemon", "start", "--port", "0"}) != 0) die("tolva daemon start failed");
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (run_command({TOLVA_EXE, "daemon", "stop"}) != 0) die("tolva daemon stop failed");
    return us;
}


namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsClient = beast::websocket::stream<tcp::socket>;

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The bare WebSocket echo: one connection at a time, each message written back.
void ws_echo_server(tcp::acceptor* acceptor) {
    for (;;) {
        try {
            WsClient ws(acceptor->accept());
            // Set as the daemon sets it on an extension's connection, so the baseline is the
            // same road without the daemon.
            ws.next_layer().set_option(tcp::no_delay(true));
            ws.read_message_max(64u << 20);
            ws.accept();
            beast::flat_buffer buf;
            for (;;) {
                ws.read(buf);
                ws.text(ws.got_text());
                ws.write(buf.data());
                buf.consume(buf.size());
            }
        } catch (...) {
        }
    }
}

double ws_echo_round_trip(WsClient& ws, const std::string& msg) {
    auto start = Clock::now();
    ws.write(asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    if (buf.size() != msg.size()) die("ws echo size");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double tool_round_trip(const std::string& sock, const std::string& session, std::size_t result_bytes = 0) {
    auto start = Clock::now();
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect: " + conn.error().chain());
    nlohmann::json params{{"session_id", session}, {"ref", "e12"}};
    if (result_bytes) params["result_bytes"] = result_bytes;
    // Every command-line call carries its own request id; two calls in flight never share one.
    static std::atomic<std::uint32_t> next{0};
    nlohmann::json req{{"id", fmt::format("click-{:08x}", next.fetch_add(1))}, {"method", "tool.click"}, {"params", params}};
    if (!conn->write_all(req.dump() + "\n", 5s)) die("tool write");
    auto line = conn->read_line(10s);
    if (!line || line->find("\"result\"") == std::string::npos) die("tool call failed: " + line.value_or("<none>"));
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string_view(argv[1]) == "--listen-child") return listen_child(argv[2]);
    bench::answer_help(argc, argv,
                       "usage: daemon_bench [--smoke] [--only ping|tool|sessions|relay|start [--repeat N]]\n"
                       "  The daemon's request path and start-up against bare baselines: system.ping, a tool call\n"
                       "  end to end, 16 sessions at once, a 1 MiB relayed result, and `tolva daemon start`.\n"
                       "  --smoke       few repetitions (CI)\n"
                       "  --only NAME   one measure (for a profiler attached to the daemon)\n"
                       "  --repeat N    that measure N times over");
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    std::string only;
    int repeat = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
        if (std::string_view(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    auto want = [&](std::string_view name) { return only.empty() || only == name; };
    int rounds = smoke ? 3 : 15;
    int per_round = smoke ? 20 : 400;
    int starts = smoke ? 2 : 15;

    std::filesystem::path dir = bench::scratch_dir("tvbench");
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
    for (int r = 0; r < (want("ping") ? rounds * repeat : 0); ++r) {
        std::vector<double> p, e;
        for (int i = 0; i < per_round; ++i) {
            e.push_back(echo_round_trip(echo_path));
            p.push_back(ping_round_trip(sock));
        }
        ping.push_back(median(p));
        echo.push_back(median(e));
    }
    // The tool path, against the bare line echo plus a bare WebSocket echo.
    asio::io_context bench_io;
    tcp::acceptor ws_acceptor(bench_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread(ws_echo_server, &ws_acceptor).detach();
    auto ws_echo = bench::echo::ws_connect(bench_io, ws_acceptor.local_endpoint().port(), "x");
    std::atomic<bool> ext_ready{false};
    std::thread(bench::echo::run_extension, (*record)->ws_port, &ext_ready).detach();
    while (!ext_ready.load()) std::this_thread::sleep_for(1ms);
    std::vector<std::string> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(bench::echo::start_session(sock));
    std::string click_frame = nlohmann::json{{"id", "tool-1a2b3c4d"}, {"method", "tool.click"},
                                             {"params", {{"session_id", sessions[0]}, {"ref", "e12"}}}}.dump();
    std::vector<double> tool_samples, base_samples;
    for (int r = 0; r < (want("tool") ? rounds * per_round * repeat : 0); ++r) {
        base_samples.push_back(echo_round_trip(echo_path) + ws_echo_round_trip(*ws_echo, click_frame));
        tool_samples.push_back(tool_round_trip(sock, sessions[0]));
    }

    // 16 clients, one session each, against one client alone. A phase runs for a fixed time
    // rather than a fixed count, so the one-session phase is as long as the sixteen-session one
    // (a count fit for sixteen leaves one session a tenth of a second, which a single scheduler
    // hiccup swings). The two are taken in pairs, which goes first alternating, and the ratio is
    // the median of the pairs' ratios, so load drifting during the run hits both sides alike.
    auto rate_for = [&](int clients, std::chrono::duration<double> span) {
        std::atomic<bool> stop{false};
        std::vector<std::uint64_t> done(static_cast<std::size_t>(clients), 0);
        std::vector<std::thread> threads;
        auto start = Clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                auto i = static_cast<std::size_t>(c);
                while (!stop.load(std::memory_order_relaxed)) {
                    tool_round_trip(sock, sessions[i]);
                    ++done[i];
                }
            });
        std::this_thread::sleep_for(span);
        stop = true;
        for (auto& t : threads) t.join();
        // Calls still in flight at the stop finish before the clock is read, so every counted
        // call is inside the measured time.
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::uint64_t total = 0;
        for (auto n : done) total += n;
        return static_cast<double>(total) / seconds;
    };
    std::vector<double> one_rates, many_rates, session_ratios;
    if (want("sessions")) {
        auto span = smoke ? std::chrono::duration<double>(0.05) : std::chrono::duration<double>(0.6);
        int pairs = (smoke ? 2 : 7) * repeat;
        rate_for(16, span / 4);  // warms both paths up
        for (int i = 0; i < pairs; ++i) {
            double one = 0, many = 0;
            if (i % 2 == 0) {
                one = rate_for(1, span);
                many = rate_for(16, span);
            } else {
                many = rate_for(16, span);
                one = rate_for(1, span);
            }
            one_rates.push_back(one);
            many_rates.push_back(many);
            session_ratios.push_back(many / one);
        }
    }

    // A 1 MiB result through the daemon against 1 MiB through the bare echo.
    constexpr std::size_t MIB = 1u << 20;
    std::string big(MIB, 'x');
    // The bare echo's rate swings with the machine's load by a factor of three between samples, so
    // each relay sample is paired with a bare one taken next to it (which of the two goes first
    // alternates) and the ratio is the median of the pairs' ratios. One pair warms both paths up.
    std::vector<double> relay, bare, pair_ratio;
    int relay_pairs = want("relay") ? (smoke ? 3 : 30) * repeat : 0;
    for (int i = -1; i < relay_pairs; ++i) {
        double b = 0, r = 0;
        if (i % 2 == 0) {
            b = ws_echo_round_trip(*ws_echo, big);
            r = tool_round_trip(sock, sessions[0], MIB);
        } else {
            r = tool_round_trip(sock, sessions[0], MIB);
            b = ws_echo_round_trip(*ws_echo, big);
        }
        if (i < 0) continue;
        bare.push_back(b);
        relay.push_back(r);
        pair_ratio.push_back(b / r);
    }

    if (run_command({TOLVA_EXE, "daemon", "stop"}) != 0) die("tolva daemon stop failed");
    bench::Targets targets;
    if (want("tool")) {
        double t50 = percentile(tool_samples, 0.5), b50 = percentile(base_samples, 0.5);
        double t99 = percentile(tool_samples, 0.99), b99 = percentile(base_samples, 0.99);
        fmt::print(
            "tool.click end to end: p50 {:.1f} us, p99 {:.1f} us; bare line echo + bare WS echo: "
            "p50 {:.1f} us, p99 {:.1f} us; "
            "ratios p50 {:.2f} (target <= 3), p99 {:.2f} (target <= 5)\n",
            t50, t99, b50, b99, t50 / b50, t99 / b99);
        targets.at_most("tool.click p50 / bare echoes", t50 / b50, 3);
        targets.at_most("tool.click p99 / bare echoes", t99 / b99, 5);
    }
    if (want("sessions")) {
        auto [lo, hi] = std::minmax_element(session_ratios.begin(), session_ratios.end());
        fmt::print(
            "16 sessions from 16 clients: {:.0f} calls/s; one session: {:.0f} calls/s; ratio "
            "{:.2f} (median of {} interleaved pairs, {:.2f}..{:.2f}; target >= 4)\n",
            median(many_rates), median(one_rates), median(session_ratios), session_ratios.size(), *lo, *hi);
        targets.at_least("16 sessions rate / one session", median(session_ratios), 4);
    }
    if (want("relay")) {
        double relay_mbs = MIB / median(relay), bare_mbs = MIB / median(bare);
        auto [lo, hi] = std::minmax_element(pair_ratio.begin(), pair_ratio.end());
        fmt::print(
            "1 MiB result relayed (the extension sends one {}-byte text frame): {:.1f} MB/s; bare "
            "WS echo of 1 MiB: "
            "{:.1f} MB/s; ratio {:.2f} (median of {} interleaved pairs, {:.2f}..{:.2f}; target >= 0.5)\n",
            bench::echo::result_frame_size("tool-00000000", MIB), relay_mbs, bare_mbs, median(pair_ratio),
            pair_ratio.size(), *lo, *hi);
        targets.at_least("1 MiB relay throughput / bare WS echo", median(pair_ratio), 0.5);
    }
    if (want("ping")) {
        double ping_us = median(ping), echo_us = median(echo);
        fmt::print(
            "system.ping round trip (fresh connection): {:.1f} us; bare line echo: {:.1f} us; "
            "ratio {:.2f} (target <= 2)\n",
            ping_us, echo_us, ping_us / echo_us);
        targets.at_most("system.ping / bare line echo", ping_us / echo_us, 2);
    }

    std::vector<double> ready, child;
    auto child_sock = (dir / "child.sock").string();
    for (int i = 0; i < (want("start") ? starts : 0); ++i) {
        child.push_back(trivial_child_ready(argv[0], child_sock));
        ready.push_back(daemon_start_ready());
    }
    if (want("start")) {
        double ready_us = median(ready), child_us = median(child);
        fmt::print(
            "tolva daemon start to ready: {:.1f} ms; spawn a trivial child and connect: {:.1f} ms; "
            "ratio {:.2f}\n",
            ready_us / 1000, child_us / 1000, ready_us / child_us);
    }

    std::fflush(stdout);
    targets.print();
    // The echo threads still block on their sockets; end the process without unwinding them.
    std::_Exit(0);
}
