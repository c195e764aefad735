// The record command's export of a finished recording: a version-3 trace of about 17 MiB
// (1,060 page states of 16 KiB) written as a bundle with its recovery copy, into a fresh folder
// each time, against plain writes of the same bytes and the same number of files into a fresh
// folder. The ratio (export / plain, lower is better) is printed with its target; medians of
// several rounds, measured in the same run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/codec.hpp"
#include "tolva/cli/commands/record_export.hpp"
#include "tolva/cli/commands/record_recovery.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = tolva::protocol::tools;

// A page observation as the recorder writes it: one element per line, nested by indentation.
std::string observation(unsigned seed, std::size_t size) {
    static const char* const roles[] = {"button", "link", "textbox", "heading", "checkbox", "listitem"};
    std::string body = "@vom 1\n";
    unsigned x = seed * 2654435761u + 1;
    for (int ref = 1; body.size() < size; ++ref) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        body.append(2 * (x % 6), ' ');
        body += "@e" + std::to_string(ref) + " " + roles[x % 6] + " \"Download PDF " + std::to_string(x % 997) + "\"\n";
    }
    body.resize(size);
    return body;
}

pt::TraceV3 make_trace(int states) {
    pt::TraceV3 t;
    t.purpose = "Find the open-access PDF of a paper";
    t.recorded_at = "2026-03-02T09:31:44.907Z";
    t.entry.start_url = "https://journals.example.org/";
    t.recorder = {"0.4.1", 1};
    for (int i = 1; i <= states; ++i)
        t.states.push_back({"s" + std::to_string(i), "https://journals.example.org/article/" + std::to_string(i),
                            "Article " + std::to_string(i), observation(static_cast<unsigned>(i), 16 * 1024), i % 17 == 0});
    return t;
}

void write_plain(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: bench_trace_export [--smoke]\n"
                       "  The record command's export of a 17 MiB trace as a bundle with its recovery copy,\n"
                       "  against plain writes of the same bytes and files (target <= 3x).\n"
                       "  --smoke  20 page states, one round (CI)");
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int rounds = smoke ? 1 : 7;
    auto scratch = bench::scratch_dir("tolva-export-bench");
    fs::create_directories(scratch / "home");
    ::setenv("TOLVA_HOME", (scratch / "home").c_str(), 1);
    pt::RecordedTrace trace{make_trace(smoke ? 20 : 1060)};
    const auto& v3 = std::get<pt::TraceV3>(trace.value);
    // The same bytes as the export writes: every state body and the trace document.
    std::string document = tolva::cli::record::bundle::bundle_document(v3) + "\n";
    std::size_t total = document.size();
    for (const auto& s : v3.states) total += s.body.size();

    std::vector<double> plain_ms, export_ms, save_ms, bundle_ms;
    for (int round = 0; round < rounds; ++round) {
        auto plain_dir = scratch / ("plain-" + std::to_string(round));
        plain_ms.push_back(bench::time_ms([&] {
            fs::create_directories(plain_dir / "states");
            for (const auto& s : v3.states) write_plain(plain_dir / "states" / (s.id + ".txt"), s.body);
            write_plain(plain_dir / "trace.json", document);
        }));
        auto bundle_dir = scratch / ("bundle-" + std::to_string(round));
        export_ms.push_back(bench::time_ms([&] {
            auto r = tolva::cli::record::bundle::export_with_recovery(bundle_dir, trace);
            if (!r) {
                std::fprintf(stderr, "export failed: %s\n", r.error().chain().c_str());
                std::abort();
            }
        }));
        // Its two halves apart, to show where the time goes.
        save_ms.push_back(bench::time_ms([&] { (void)tolva::cli::record_recovery::save(trace); }));
        tolva::cli::record_recovery::clear();
        bundle_ms.push_back(bench::time_ms(
            [&] { (void)tolva::cli::record::bundle::export_trace_bundle(scratch / ("alone-" + std::to_string(round)), trace); }));
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    double plain = bench::median(plain_ms), exported = bench::median(export_ms);
    std::printf("export_with_recovery of %.1f MiB in %zu files: %.1f ms; plain writes: %.1f ms\n", total / 1048576.0,
                v3.states.size() + 1, exported, plain);
    std::printf("  of which the recovery copy: %.1f ms, the bundle alone: %.1f ms\n", bench::median(save_ms),
                bench::median(bundle_ms));
    std::printf("ratio export / plain writes: %.2f  (at most 3.0)\n", plain > 0 ? exported / plain : 0.0);
    bench::Targets targets;
    targets.at_most("export_with_recovery / plain writes", plain > 0 ? exported / plain : 0.0, 3);
    targets.print();
    return 0;
}
