// Times commands that carry a whole file as an array of byte values, the way the front end calls
// them: the page's message text goes to the framework as the bridge hands it over, the framework
// reads it, the dispatcher runs the command on the blocking pool, and the answer comes back to
// the page. The baseline, measured in the same run on the same bytes, is the JSON writer alone
// writing that message (what the page's serialiser does before the call starts).
//
//   save_generated_file   a 50 MiB file saved from the page (the argument is the byte array)
//   read_dropped_files    the same file read back for the page (the answer is the byte array)
//
// Peak memory is the process's peak resident size while one command runs (reset just before
// it), against the file's size; the message text the bridge handed over counts in it.
//
//   byte_array_bench                    50 MiB, 3 rounds, files in /dev/shm
//   byte_array_bench --size-mib N       another size
//   byte_array_bench --rounds N         another number of rounds (the median is reported)
//   byte_array_bench --dir D            where the files go (a disk adds its sync time)
//   byte_array_bench --smoke            1 MiB, 1 round: checks that it runs
#include <fmt/format.h>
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

#include "bench/commands/page.hpp"
#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/writer.hpp"
#include "desktop/downloads/remote_file.hpp"

namespace {

using bench::median_ms;
using bench::time_ms;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "byte_array_bench: %s\n", what.c_str());
    std::exit(1);
}

// Kernel figures of this process, in bytes ("VmHWM", "VmRSS").
std::uint64_t status_bytes(std::string_view field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
        }
    }
    die(fmt::format("no {} in /proc/self/status", field));
}

// Starts a new peak: the kernel's high-water mark drops to the present resident size.
void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    if (!f.flush()) die("cannot reset the peak resident size (/proc/self/clear_refs)");
}

// A compressed PDF's streams look random; a few headers among them do not matter.
std::vector<std::uint8_t> file_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed | 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::string_view head = "%PDF-1.7\n";
    for (std::size_t i = 0; i < head.size() && i < size; ++i) out[i] = static_cast<std::uint8_t>(head[i]);
    return out;
}

// The message as the page's script posts it (the framework's own page script builds it).
std::string save_message(std::uint32_t callback, const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("cmd"), w.string("save_generated_file");
    w.key("callback"), w.unsigned_integer(callback);
    w.key("error"), w.unsigned_integer(callback + 1);
    w.key("options"), w.begin_object(), w.key("headers"), w.begin_object(), w.end_object(), w.end_object();
    w.key("payload"), w.begin_object();
    w.key("destinationPath"), w.string(path);
    w.key("bytes"), w.begin_array();
    for (auto b : bytes) w.unsigned_integer(b);
    w.end_array();
    w.end_object();
    w.end_object();
    return out;
}

// The answer of read_dropped_files for one file, written alone.
std::string dropped_answer(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string out;
    common::json::Writer w(out);
    w.begin_array(), w.begin_object();
    w.key("name"), w.string(name);
    w.key("bytes"), w.begin_array();
    w.byte_values(bytes);
    w.end_array();
    w.end_object(), w.end_array();
    return out;
}

using bench::Page;

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: byte_array_bench [--smoke] [--size-mib N] [--rounds N] [--dir D]\n"
                       "  save_generated_file and read_dropped_files of a 50 MiB file through the framework and\n"
                       "  the dispatcher, against the JSON writer alone, with each command's peak resident size.\n"
                       "  --smoke       1 MiB, one round (CI)\n"
                       "  --size-mib N  another size\n"
                       "  --rounds N    rounds (default 3; the median is reported)\n"
                       "  --dir D       where the files go (default /dev/shm; a disk adds its sync time)");
    std::size_t mib = 50;
    int rounds = 3;
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--smoke") {
            mib = 1;
            rounds = 1;
        } else if (a == "--size-mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else {
            die(fmt::format("unknown argument {}", a));
        }
    }
    if (mib == 0) die("--size-mib must be at least 1");
    const std::size_t size = mib << 20;
    const std::filesystem::path dir = bench::scratch_dir("byte-array-bench", base);
    const std::string target = (dir / "generated.pdf").string();

    std::vector<double> writer_ms, save_ms, read_writer_ms, read_ms;
    std::uint64_t save_peak = 0, read_peak = 0, idle_rss = 0;
    std::size_t message_size = 0;
    {
        Page page(dir / "data");
        idle_rss = status_bytes("VmRSS");
        // All saves first, then all reads: memory that one kind of command leaves with the
        // allocator would otherwise count in the other's peak.
        for (int round = 0; round < rounds; ++round) {
            // The writer alone makes the page's message, then the command takes it.
            std::string message;
            std::uint32_t callback = 1000 + 2 * static_cast<std::uint32_t>(round);
            {
                auto bytes = file_bytes(size, round + 1);
                writer_ms.push_back(time_ms([&] { message = save_message(callback, target, bytes); }));
            }
            message_size = message.size();
            reset_peak();
            save_ms.push_back(time_ms([&] { page.post(callback, std::move(message)); }));
            save_peak = std::max(save_peak, status_bytes("VmHWM"));
            page.forget_answers();
            std::ifstream f(target, std::ios::binary);
            std::vector<std::uint8_t> saved(size + 1);
            f.read(reinterpret_cast<char*>(saved.data()), static_cast<std::streamsize>(saved.size()));
            saved.resize(static_cast<std::size_t>(f.gcount()));
            if (saved != file_bytes(size, round + 1)) die("the saved file differs from the bytes sent");
        }
        // The writer alone writes the answer, then the command reads the file and answers.
        for (int round = 0; round < rounds; ++round) {
            {
                auto bytes = file_bytes(size, rounds);
                read_writer_ms.push_back(time_ms([&] { (void)dropped_answer("generated.pdf", bytes); }));
            }
            desktop::downloads::note_native_drop({target});
            reset_peak();
            std::string answer;
            read_ms.push_back(time_ms([&] { answer = page.answer(page.invoke("read_dropped_files", {{"paths", {target}}})); }));
            read_peak = std::max(read_peak, status_bytes("VmHWM"));
            page.forget_answers();
            auto dots = answer.rfind("...");
            if (dots == std::string::npos || std::stoull(answer.substr(dots + 3)) < size * 2) {
                die("read_dropped_files answered too little");
            }
        }
    }
    std::filesystem::remove_all(dir);

    double file_mib = static_cast<double>(size) / (1 << 20);
    auto in_mib = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    double w = median_ms(writer_ms), s = median_ms(save_ms), rw = median_ms(read_writer_ms), r = median_ms(read_ms);
    fmt::print("\n{:.0f} MiB file, message {:.0f} MiB, {} round(s); resident before the commands {:.0f} MiB\n",
               file_mib, in_mib(message_size), rounds, in_mib(idle_rss));
    fmt::print("{:<22} {:>10} {:>12} {:>8} {:>12} {:>8} {:>16}\n", "command", "command", "writer alone", "ratio",
               "peak RSS", "/ file", "(peak-idle)/file");
    auto row = [&](const char* name, double command, double writer, std::uint64_t peak) {
        fmt::print("{:<22} {:>8.0f}ms {:>10.0f}ms {:>7.2f}x {:>9.0f}MiB {:>7.2f}x {:>15.2f}x\n", name, command, writer,
                   command / writer, in_mib(peak), in_mib(peak) / file_mib, in_mib(peak - idle_rss) / file_mib);
    };
    row("save_generated_file", s, w, save_peak);
    row("read_dropped_files", r, rw, read_peak);
    std::fflush(stdout);
    bench::Targets targets;
    targets.at_most("save_generated_file / writer alone", s / w, 2);
    targets.at_most("read_dropped_files / writer alone", r / rw, 2);
    targets.at_most("save_generated_file peak RSS / file", in_mib(save_peak) / file_mib, 6);
    targets.at_most("read_dropped_files peak RSS / file", in_mib(read_peak) / file_mib, 6);
    targets.print();
    return 0;
}
