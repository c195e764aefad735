// Frame reading and writing against nlohmann::json parse/dump of the same text, on a small
// request and on a response carrying a 2 MiB base64 screenshot. The ratios (ours / nlohmann,
// lower is better) are printed after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "tolva/protocol/frame.hpp"

namespace {

namespace tp = tolva::protocol;

// Built on first use and kept for the life of the process, so the benchmarks can hold a reference
// and time no copy of the text.
const std::string& small_text() {
    static const std::string text =
        R"({"id":"click-7f3a9c21","method":"tool.click","params":{"ref":"@e3","session_id":"s-42","tab_id":17,"timeout_ms":5000}})";
    return text;
}

// Also built once. The image text comes from a generator with a fixed seed, so each run works on
// the same bytes.
const std::string& large_text() {
    static const std::string text = [] {
        std::string b64;
        b64.reserve(2u << 20);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < (2u << 20); ++i) {
            // Unsigned arithmetic, so it wraps at 32 bits as the generator needs.
            x = x * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short cycle, so the index comes from
            // bits 16 to 21, which give 0 to 63.
            b64 += alphabet[(x >> 16) & 63];
        }
        // The keys stand in alphabetical order, here and in the small text, and there is no extra
        // white space. That is the form nlohmann's dump writes, so its output is as long as this
        // text and the byte rates of both directions can use text.size().
        return R"({"id":"shot-1","result":{"format":"png","height":1080,"image_base64":")" + b64 +
               R"(","tab_id":17,"width":1920}})";
    }();
    return text;
}

// Takes the benchmark's argument; anything but 0 means the large text.
const std::string& text_for(int which) { return which == 0 ? small_text() : large_text(); }

// The text is fetched before the loop, so building it is not timed. The parsed frame is destroyed
// within each iteration, so its release is, as in the other three benchmarks.
void frame_parse(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto f = tp::Frame::parse(text);
        if (!f) state.SkipWithError(f.error().to_string().c_str());
        // Keeps the compiler from removing a parse whose result nobody reads.
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void frame_encode(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    // Parsed once, outside the loop, so that only encoding is timed.
    auto frame = tp::Frame::parse(text);
    if (!frame) {
        state.SkipWithError("fixture does not parse");
        // SkipWithError does not leave the function, so without this return the loop would go on
        // to use a frame that is not there.
        return;
    }
    for (auto _ : state) {
        std::string out = tp::Frame::encode(*frame);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_dump(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    auto value = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Names: <operation>/<ours|nlohmann>/<0 small|1 large>.
BENCHMARK(frame_parse)->Name("parse/ours")->Arg(0)->Arg(1);
// print_ratios looks the results up by these names with the argument appended, such as
// "parse/nlohmann/1", so a rename here has to be repeated there.
BENCHMARK(nlohmann_parse)->Name("parse/nlohmann")->Arg(0)->Arg(1);
BENCHMARK(frame_encode)->Name("encode/ours")->Arg(0)->Arg(1);
BENCHMARK(nlohmann_dump)->Name("encode/nlohmann")->Arg(0)->Arg(1);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the time per iteration, then hands the runs on for the usual console output.
    // Aggregates such as a mean or median are left out, and so are runs with no iterations, which
    // would divide by zero. When a benchmark is repeated under one name, its last run stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    // Must run after the benchmarks have been reported. A pair with one side missing, as after
    // --benchmark_filter, is skipped without a message.
    void print_ratios() const {
        std::printf("\nratio to nlohmann (ours / nlohmann, lower is better):\n");
        for (const char* op : {"parse", "encode"}) {
            for (const char* size : {"0", "1"}) {
                auto ours = seconds_.find(std::string(op) + "/ours/" + size);
                auto base = seconds_.find(std::string(op) + "/nlohmann/" + size);
                if (ours == seconds_.end() || base == seconds_.end() || base->second <= 0) continue;
                // For example, 2 us against 8 us for nlohmann prints 0.250.
                std::printf("  %-6s %-26s %.3f\n", op, size[0] == '0' ? "small request" : "2 MiB screenshot response",
                            ours->second / base->second);
            }
        }
    }

private:
    // Seconds of real time per iteration, keyed by full benchmark name.
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: bench_frame [Google Benchmark options]\n"
                       "  Frame reading and writing against nlohmann parse and dump of the same text, on a small\n"
                       "  request and on a response carrying a 2 MiB screenshot; the ratios have no target.\n"
                       "  --benchmark_min_time=0.05  shorter runs\n"
                       "  --benchmark_filter=REGEX   only the matching benchmarks");
    // Takes the options it knows out of argv, so whatever is left for the next check is a mistake
    // and stops the program before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Passing the reporter puts it in place of the default one, which is how the times reach
    // seconds_ for the ratios below.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
