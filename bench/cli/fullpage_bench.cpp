// A 32 MiB full-page screenshot: `tolva screenshot --full-page --out` exec to exit, pulling the
// image in checked chunks from a daemon that answers at once and saving it on a temporary
// folder, as a ratio to the same number of bare calls (fresh connection, request line, reply
// line) carrying the same replies, measured in the same run and interleaved. Medians compared.
//
//   fullpage_bench [--smoke] [--rounds N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/cli/scripted_daemon.hpp"
#include "bench/timing.hpp"
#include "tolva/protocol/tools/screenshot.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Replies {
    std::string capture;
    std::vector<std::string> chunks;  // the result of each read, by chunk index
    std::string release;
    std::size_t chunk_size = 0;

    std::string_view answer(const json& req) const {
        std::string method = req.value("method", "");
        if (method == "tool.screenshot_full_page") return capture;
        if (method == "tool.screenshot_read")
            return chunks.at(req["params"].value("offset", std::uint64_t{0}) / chunk_size);
        return release;
    }
};

// One bare call: connect, write the request line, read the whole reply line.
std::size_t bare_call(const std::string& sock, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(2);
    (void)::write(fd, request.data(), request.size());
    std::string got;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) std::exit(2);
        got.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    return got.size();
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    if (smoke) rounds = 1;
    const std::size_t image_size = smoke ? 2u << 20 : 32u << 20;
    bench::ScriptedDaemon daemon("fullpage-bench");
    const fs::path& home = daemon.home();
    const std::string& sock = daemon.sock();

    // A PNG-sized stream of incompressible bytes, as a real screenshot's compressed data is.
    std::vector<std::uint8_t> image(image_size);
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i < image.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(image.data() + i, &v, std::min<std::size_t>(8, image.size() - i));
    }
    Replies replies;
    replies.chunk_size = tolva::protocol::tools::SCREENSHOT_CHUNK_MAX_BYTES;
    replies.capture = json{{"capture_id", "cap-1"}, {"width", 1280}, {"height", 24000}, {"format", "png"},
                           {"tab_id", 7}, {"byte_size", image.size()}}
                          .dump();
    for (std::size_t off = 0; off < image.size(); off += replies.chunk_size) {
        std::size_t n = std::min(replies.chunk_size, image.size() - off);
        std::vector<std::uint8_t> piece(image.begin() + static_cast<std::ptrdiff_t>(off),
                                        image.begin() + static_cast<std::ptrdiff_t>(off + n));
        replies.chunks.push_back(json{{"data_base64", common::json::base64_encode(piece)},
                                      {"next_offset", off + n},
                                      {"eof", off + n == image.size()}}
                                     .dump());
    }
    replies.release = R"({"released":true})";

    daemon.serve([&](const json& req) { return replies.answer(req); });

    // The calls tolva makes, as bare request lines: capture, every read, release.
    std::vector<std::string> bare;
    bare.push_back(R"({"id":"screenshot-full-page-00000000","method":"tool.screenshot_full_page","params":{"session_id":"s"}})"
                   "\n");
    for (std::size_t off = 0; off < image.size(); off += replies.chunk_size)
        bare.push_back(R"({"id":"screenshot-read-00000000","method":"tool.screenshot_read","params":{"capture_id":"cap-1","offset":)" +
                       std::to_string(off) + R"(,"session_id":"s"}})" "\n");
    bare.push_back(R"({"id":"r","method":"tool.screenshot_release","params":{"capture_id":"cap-1","session_id":"s"}})" "\n");

    std::vector<std::string> env_s = daemon.env();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    fs::path out_dir = home / "shots";
    fs::create_directory(out_dir);

    std::vector<double> base, full, cpu;
    std::size_t sink = 0;
    for (int round = 0; round < rounds + (smoke ? 0 : 1); ++round) {
        auto t = std::chrono::steady_clock::now();
        for (const auto& req : bare) sink += bare_call(sock, req);
        double b = ms_since(t);

        fs::path out = out_dir / ("page-" + std::to_string(round) + ".png");
        std::vector<std::string> argv_s{TOLVA_PATH, "screenshot", "--session", "s", "--full-page", "--out", out.string()};
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        t = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return 2;
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        double f = ms_since(t);
        cpu.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
        if (std::getenv("FULLPAGE_BENCH_DETAIL"))
            std::fprintf(stderr, "user %.1f ms, system %.1f ms, minor faults %ld\n",
                         usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
                         usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3, usage.ru_minflt);
        posix_spawn_file_actions_destroy(&fa);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != image.size()) {
            std::fprintf(stderr, "tolva screenshot failed (status %d)\n", status);
            return 1;
        }
        fs::remove(out);
        // The first round warms the caches and is not counted.
        if (round == 0 && !smoke) continue;
        base.push_back(b);
        full.push_back(f);
    }
    double b = bench::median(base), f = bench::median(full);
    std::printf("full-page %zu MiB in %zu chunks: %zu bare calls %.1f ms; tolva screenshot --full-page %.1f ms (processor "
                "%.1f ms); ratio %.2f (target <= 2.00) (%zu)\n",
                image.size() >> 20, replies.chunks.size(), bare.size(), b, f, bench::median(cpu), f / b, sink % 10);
    return 0;
}
