// A dropped file read back for the page through the command harness, as the front end reads it:
// the harness process runs the real command table behind the framework's headless backend, the
// call goes in as one line and the answer, the file as an array of byte values, comes back as one
// line, checked byte for byte against the JSON writer's text. Each round starts a fresh harness,
// so its peak resident size is the call's.
//
// Baselines, measured in the same run on the same file: a plain read of the file, and the JSON
// writer alone writing the answer. The call runs at the full size and at a quarter of it: the
// time per MiB of the two says whether the answer grows in proportion to the file.
//
//   dropped_files_bench                   200 MiB (and 50 MiB), 3 rounds, files in /dev/shm
//   dropped_files_bench --size-mib N      another size
//   dropped_files_bench --rounds N        rounds (the median is reported)
//   dropped_files_bench --dir D           where the file goes
//   dropped_files_bench --harness PATH    another build of the harness
//   dropped_files_bench --smoke           8 MiB, one round: checks that it runs
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/writer.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::app::commands::testing::HarnessProcess;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dropped_files_bench: %s\n", what.c_str());
    std::exit(1);
}

// A kernel figure of a process, in bytes ("VmHWM", "VmRSS").
std::uint64_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
        }
    }
    die(fmt::format("no {} in /proc/{}/status", field, pid));
}

// A compressed PDF's streams look random; its header does not matter.
void write_file(const fs::path& path, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!f.flush()) die("cannot write " + path.string());
}

// The plain read: every byte of the file into memory.
std::vector<char> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path.string());
    std::vector<char> bytes(fs::file_size(path));
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) die("cannot read " + path.string());
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

constexpr std::string_view kAnswerHead = R"({"id":2,"ok":true,"value":)";

// The harness's answer line as the file's reader and the JSON writer alone make it.
std::string writer_answer(const fs::path& path) {
    auto bytes = read_file(path);
    std::string out(kAnswerHead);
    out.reserve(bytes.size() * 4 + 128);
    common::json::Writer w(out);
    w.begin_array(), w.begin_object();
    w.key("name"), w.string(path.filename().string());
    w.key("bytes"), w.begin_array();
    w.byte_values({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    w.end_array();
    w.end_object(), w.end_array();
    out += '}';
    return out;
}

struct Call {
    double ms = 0;
    std::uint64_t peak = 0, idle = 0;
};

// One read_dropped_files of `path` by a fresh harness; its answer must be `expected`.
Call call_harness(const std::string& harness, const fs::path& home, const fs::path& path, const std::string& expected) {
    HarnessProcess h(home, {"--test-commands"}, harness);
    if (auto noted = h.call("test_native_drop", {{"paths", {path.string()}}}); !noted.ok) die("test_native_drop: " + noted.raw);
    Call c;
    c.idle = status_bytes(h.pid(), "VmRSS");
    const std::string& want = expected;
    std::size_t at = 0;
    bool same = true;
    auto start = Clock::now();
    h.send({{"id", 2}, {"webview", "app"}, {"cmd", "read_dropped_files"}, {"args", {{"paths", {path.string()}}}}});
    bool whole = h.read_line_pieces(
        [&](std::string_view piece) {
            same = same && want.compare(at, piece.size(), piece) == 0;
            at += piece.size();
        },
        std::chrono::minutes(10));
    c.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    c.peak = status_bytes(h.pid(), "VmHWM");
    if (!whole) die("read_dropped_files gave no answer within 10 minutes");
    if (!same || at != want.size()) die(fmt::format("read_dropped_files answered {} bytes, not the writer's {}", at, want.size()));
    h.finish();
    return c;
}

struct Figures {
    double call_ms = 0, read_ms = 0, writer_ms = 0;
    std::uint64_t peak = 0, idle = 0;
};

Figures measure(const std::string& harness, const fs::path& dir, std::size_t size, int rounds) {
    const fs::path file = dir / fmt::format("dropped-{}.pdf", size);
    write_file(file, size);
    std::vector<double> calls, reads, writers;
    Figures f;
    std::string expected;
    for (int r = 0; r < rounds; ++r) {
        reads.push_back(bench::time_ms([&] {
            if (read_file(file).size() != size) die("the file was read short");
        }));
        std::string().swap(expected);
        writers.push_back(bench::time_ms([&] { expected = writer_answer(file); }));
    }
    for (int r = 0; r < rounds; ++r) {
        const fs::path home = dir / fmt::format("home-{}-{}", size, r);
        auto c = call_harness(harness, home, file, expected);
        calls.push_back(c.ms);
        f.peak = std::max(f.peak, c.peak);
        f.idle = std::max(f.idle, c.idle);
        fs::remove_all(home);
    }
    fs::remove(file);
    f.call_ms = bench::median_ms(calls);
    f.read_ms = bench::median_ms(reads);
    f.writer_ms = bench::median_ms(writers);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: dropped_files_bench [--smoke] [--size-mib N] [--rounds N] [--dir D] [--harness PATH]\n"
                       "  read_dropped_files of a 200 MiB file (and of a quarter of it) through the command harness,\n"
                       "  with the harness's peak resident size, against a plain read of the file and the JSON writer.\n"
                       "  --smoke         8 MiB, one round (CI)\n"
                       "  --size-mib N    another size\n"
                       "  --rounds N      rounds (default 3; the median is reported)\n"
                       "  --dir D         where the file goes (default /dev/shm)\n"
                       "  --harness PATH  the harness program (default: this build's)");
    std::size_t mib = 200;
    int rounds = 3;
    std::string harness = QUILLARY_COMMAND_HARNESS;
    fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--smoke") {
            mib = 8;
            rounds = 1;
        } else if (a == "--size-mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else if (a == "--harness" && i + 1 < argc) {
            harness = argv[++i];
        } else {
            die(fmt::format("unknown argument {}", a));
        }
    }
    if (mib < 4) die("--size-mib must be at least 4");
    const fs::path dir = bench::scratch_dir("dropped-files-bench", base);

    const std::size_t full = mib << 20, quarter = full / 4;
    const Figures big = measure(harness, dir, full, rounds);
    const Figures small = measure(harness, dir, quarter, rounds);

    auto in_mib = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    fmt::print("\nread_dropped_files through the harness, {} round(s)\n", rounds);
    fmt::print("{:>8} {:>10} {:>11} {:>12} {:>8} {:>8} {:>10} {:>8} {:>9}\n", "file", "answer", "plain read", "writer alone",
               "/ read", "/ writer", "peak RSS", "/ file", "idle RSS");
    for (const auto* f : {&big, &small}) {
        const std::size_t size = f == &big ? full : quarter;
        fmt::print("{:>5.0f}MiB {:>8.0f}ms {:>9.0f}ms {:>10.0f}ms {:>7.1f}x {:>7.2f}x {:>7.0f}MiB {:>7.2f}x {:>6.0f}MiB\n",
                   in_mib(size), f->call_ms, f->read_ms, f->writer_ms, f->call_ms / f->read_ms,
                   f->call_ms / f->writer_ms, in_mib(f->peak), in_mib(f->peak) / in_mib(size), in_mib(f->idle));
    }
    const double growth = (big.call_ms / static_cast<double>(full)) / (small.call_ms / static_cast<double>(quarter));
    fmt::print("time per MiB at {} MiB / at {} MiB: {:.2f}\n", mib, mib / 4, growth);
    std::fflush(stdout);
    bench::Targets targets;
    targets.at_most("peak RSS / file", in_mib(big.peak) / in_mib(full), 4);
    targets.at_most("answer / writer alone", big.call_ms / big.writer_ms, 3);
    targets.at_most("time per MiB, full size / quarter", growth, 1.5);
    targets.print();
    return 0;
}
