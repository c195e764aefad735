// Upload staging throughput: a file sent to the real daemon as transfer.chunk requests of
// 512 KiB, each on a fresh connection as the command line sends them (base64 in a JSON line),
// against the same raw bytes written to a bare Unix-socket server that reads them and answers
// one short line, also on a fresh connection per chunk and with the same send room the client
// asks for a chunk's line. Target: at least a quarter of the raw throughput.
//
// The raw side of one file takes a few milliseconds, and its rate swings with the machine's load
// from one moment to the next, so each upload is paired with the raw writes of the same file
// taken next to it (which of the two goes first alternates) and the ratio is the median of the
// pairs' ratios. One pair warms both paths up.
//
//   daemon_transfer_bench            full run (40 pairs of 8 MiB files)
//   daemon_transfer_bench --smoke    3 pairs of 2 MiB files (CI)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/heap/heap.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using bench::median;
using tolva::protocol::Method;

constexpr std::size_t CHUNK = 524288;

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "daemon_transfer_bench: %s\n", m.c_str());
    std::exit(1);
}

int listen_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) die("bind " + path);
    return fd;
}

// The baseline: reads one chunk of raw bytes per connection and answers "ok".
void raw_sink(int listener) {
    std::vector<char> buf(65536);
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::size_t got = 0;
        while (got < CHUNK) {
            auto n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        (void)!::write(c, "ok\n", 3);
        ::close(c);
    }
}

// The send room the client asks for a chunk's request line: the raw writes get the same, so the
// two sides differ only in what they send, not in how much the kernel buffers at once.
std::size_t chunk_line_room() {
    std::string line;
    tolva::ipc_client::encode_chunk_line(line, fmt::format("c{}", 8u << 20), "tr_0123456789abcdef0123456789abcdef", 8u << 20,
                                         std::string(CHUNK, '\0'));
    return line.size();
}

double raw_send(const std::string& sock, const std::string& bytes, std::size_t room) {
    auto start = Clock::now();
    for (std::size_t off = 0; off < bytes.size(); off += CHUNK) {
        auto conn = tolva::ipc_client::connect_socket(sock);
        if (!conn) die("connect raw sink");
        tolva::ipc_client::make_room_for(*conn, room);
        if (!conn->write_all(std::string_view(bytes).substr(off, CHUNK), 10s)) die("raw write");
        auto line = conn->read_line(10s);
        if (!line || *line != "ok\n") die("raw ack");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

json result_of(const std::string& line) {
    auto reply = json::parse(line);
    if (!reply.contains("result") || reply["result"].is_null()) die("daemon refused: " + line.substr(0, 300));
    return reply["result"];
}

json call(const std::string& sock, const std::string& id, Method method, json params) {
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect daemon: " + conn.error().chain());
    auto line = tolva::ipc_client::exchange(*conn, id, method, std::move(params), tolva::ipc_client::Limits(30s));
    if (!line) die("exchange: " + line.error().chain());
    return result_of(*line);
}

// One staged upload: begin, one chunk request per 512 KiB, finish; the release is not timed.
double staged_send(const std::string& sock, const std::string& session, const std::string& bytes) {
    auto start = Clock::now();
    auto begun = call(sock, "b", Method::TransferBegin, {{"session_id", session}, {"name", "paper.pdf"}, {"byte_size", bytes.size()}});
    auto id = begun["transfer_id"].get<std::string>();
    // As the command sends them: each chunk's request line written in one pass, the next one
    // while the daemon takes the last.
    auto write_line = [&](std::string& line, std::size_t off) {
        tolva::ipc_client::encode_chunk_line(line, fmt::format("c{}", off), id, off, std::string_view(bytes).substr(off, CHUNK));
    };
    std::string line, next;
    write_line(line, 0);
    for (std::size_t off = 0; off < bytes.size(); off += CHUNK) {
        auto conn = tolva::ipc_client::connect_socket(sock);
        if (!conn) die("connect daemon: " + conn.error().chain());
        tolva::ipc_client::make_room_for(*conn, line.size());
        if (auto w = conn->write_all(line, 30s); !w) die("write: " + w.error().chain());
        if (off + CHUNK < bytes.size()) write_line(next, off + CHUNK);
        auto reply = conn->read_line(30s);
        if (!reply) die("read: " + reply.error().chain());
        auto result = result_of(*reply);
        if (result["next_offset"] != std::min(off + CHUNK, bytes.size())) die("daemon took another offset: " + *reply);
        line.swap(next);
    }
    call(sock, "f", Method::TransferFinish, {{"transfer_id", id}});
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    call(sock, "r", Method::TransferRelease, {{"transfer_id", id}});
    return secs;
}

pid_t spawn(std::vector<std::string> args, int stdin_fd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: daemon_transfer_bench [--smoke]\n"
                       "  Upload staging: 512 KiB transfer.chunk requests to the real daemon against raw\n"
                       "  Unix-socket writes of the same bytes, in interleaved pairs (target >= 0.25x).\n"
                       "  --smoke  3 pairs of 2 MiB files (CI)");
    ::signal(SIGPIPE, SIG_IGN);
    // The allocator set as `tolva upload` sets it.
    common::heap::keep_large_buffers();
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int pairs = smoke ? 3 : 40;
    std::size_t file_size = smoke ? 2u << 20 : 8u << 20;

    std::filesystem::path root = bench::scratch_dir("tvb");
    ::setenv("TOLVA_HOME", (root / "home").c_str(), 1);
    {
        pid_t p = spawn({TOLVA_EXE, "daemon", "start", "--port", "0"}, -1);
        int status = 0;
        ::waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("daemon start failed");
    }
    auto record = tolva::daemon::info::read();
    if (!record || !*record) die("no daemon record");
    auto daemon = **record;
    int keep[2];
    if (::pipe2(keep, O_CLOEXEC) != 0) die("pipe");
    pid_t extension = spawn({"/usr/bin/python3", SCRIPTED_EXTENSION, std::to_string(daemon.ws_port), "bench-ext"}, keep[0]);
    json started;
    for (int i = 0; i < 100; ++i) {
        auto conn = tolva::ipc_client::connect_socket(daemon.sock_path);
        auto line = conn ? tolva::ipc_client::exchange(*conn, "s", Method::SessionStart, json{{"browser_instance_id", "bench-ext"}},
                                                       tolva::ipc_client::Limits(30s))
                         : std::unexpected(conn.error());
        if (line && json::parse(*line).contains("result") && !json::parse(*line)["result"].is_null()) {
            started = json::parse(*line)["result"];
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (started.is_null()) die("session start failed");
    auto session = started["session_id"].get<std::string>();

    auto raw_sock = (root / "raw.sock").string();
    int listener = listen_unix(raw_sock);
    std::thread sink(raw_sink, listener);

    // Incompressible bytes, as a PDF's streams are.
    auto bytes_vec = common::random::random_bytes(file_size);
    std::string bytes(bytes_vec.begin(), bytes_vec.end());
    const std::size_t room = chunk_line_room();
    std::vector<double> raw_secs, staged_secs, pair_ratio;
    for (int i = -1; i < pairs; ++i) {
        double r = 0, t = 0;
        if (i % 2 == 0) {
            r = raw_send(raw_sock, bytes, room);
            t = staged_send(daemon.sock_path, session, bytes);
        } else {
            t = staged_send(daemon.sock_path, session, bytes);
            r = raw_send(raw_sock, bytes, room);
        }
        if (i < 0) continue;
        raw_secs.push_back(r);
        staged_secs.push_back(t);
        pair_ratio.push_back(r / t);
    }
    double mib = static_cast<double>(file_size) / (1 << 20);
    double raw_total = 0, staged_total = 0;
    for (double s : raw_secs) raw_total += s;
    for (double s : staged_secs) staged_total += s;
    double ratio = median(pair_ratio);
    auto [lo, hi] = std::minmax_element(pair_ratio.begin(), pair_ratio.end());
    std::printf("transfer.chunk 512 KiB upload: %.1f MiB/s; raw Unix socket, same bytes: %.1f MiB/s (medians of %d files of %.0f MiB; "
                "%.0f ms and %.0f ms in all, whose ratio is %.3f)\n",
                mib / median(staged_secs), mib / median(raw_secs), pairs, mib, staged_total * 1e3, raw_total * 1e3,
                raw_total / staged_total);
    std::printf("ratio %.3f (median of %zu interleaved pairs, %.3f..%.3f; target >= 0.25)%s\n", ratio, pair_ratio.size(), *lo, *hi,
                ratio >= 0.25 ? "" : "  MISSED");

    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    sink.join();
    ::close(keep[1]);
    ::kill(extension, SIGKILL);
    ::waitpid(extension, nullptr, 0);
    bench::end_process(static_cast<pid_t>(daemon.pid), SIGTERM, "the daemon");
    bench::Targets targets;
    targets.at_least("transfer.chunk upload / raw socket", ratio, 0.25);
    targets.print();
    return 0;
}
