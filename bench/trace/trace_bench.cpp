// Recorded traces and debug results against generic JSON on the same text. A version-3 trace of
// 1,000 page states of 16 KiB and 5,000 steps (about 17 MiB): parse, classify and decode
// against a generic parse, and pretty writing of the trace against pretty writing of its
// generic value. A debug result of 2,000 captured requests (about 8 MiB), decoded from the
// response line the way the IPC client does, against a generic parse of that line. The ratios
// (ours / generic, lower is better) are printed after the runs; run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true on a busy machine, and the
// medians are compared.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "common/json/codec.hpp"
#include "tolva/ipc_client/debug_result.hpp"
#include "tolva/ipc_client/decode.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace {

namespace cj = common::json;
namespace tt = tolva::protocol::tools;

// These three counts are plain variables because main lowers them for --smoke. They must have
// their final values before the first call of trace_text or debug_line, since each of those builds
// its text once and keeps it.
int states = 1000;
int steps = 5000;
int requests = 2000;

// A xorshift generator with a fixed seed, so a build makes the same texts on every run and its
// timings stay comparable. The state must not be zero: shifting and xoring zero gives zero for
// good.
struct Rng {
    std::uint32_t x = 2463534242u;
    std::uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // The remainder gives a value from 0 to n - 1, so n must not be zero.
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// The callers draw indexes with the literal bounds 8 for roles and 13 for words. Shortening either
// list without lowering those bounds would read past its end.
const char* const roles[] = {"button", "link", "textbox", "heading", "checkbox", "combobox", "listitem", "img"};
const char* const words[] = {"Search", "Save", "Cancel", "Sign in", "Results", "Download PDF", "Abstract",
                             "Citations", "Next page", "Filter by year", "Open access", "Références", "Export"};

// A page observation as the recorder writes it: one element per line, nested by indentation.
std::string observation(Rng& rng, std::size_t size) {
    std::string body = "@vom 1\n";
    int ref = 1;
    // Each pass adds a whole line, so the loop ends at or past the wanted size by less than one
    // line, which the cut below takes off again.
    while (body.size() < size) {
        body.append(2 * rng.below(6), ' ');
        body += "@e" + std::to_string(ref++) + " " + roles[rng.below(8)] + " \"" + words[rng.below(13)] + "\"";
        if (rng.below(4) == 0) body += " [value=\"" + std::string(words[rng.below(13)]) + "\"]";
        body += '\n';
    }
    // Cut at a line end so no character is split, then pad to the exact size.
    body.resize(body.rfind('\n', size - 1) + 1);
    // The cut leaves at most size bytes, so this unsigned difference cannot wrap: a body cut to
    // 16,380 bytes gets 4 spaces to reach 16,384. The size must be at least 7, or the header line
    // itself is cut away.
    body.append(size - body.size(), ' ');
    return body;
}

const std::string& trace_text() {
    // Built on the first call and kept, so every benchmark reads the same text and later calls
    // cost next to nothing inside a timed loop.
    static const std::string text = [] {
        Rng rng;
        nlohmann::json states_json = nlohmann::json::array();
        // Ids run from s1 to s<states>, which is the range the steps draw from below. Every 17th
        // state is marked truncated, 58 of the 1,000.
        for (int i = 1; i <= states; ++i)
            states_json.push_back({{"id", "s" + std::to_string(i)},
                                   {"url", "https://journals.example.org/article/" + std::to_string(i)},
                                   {"title", std::string(words[rng.below(13)]) + " – Example Journal"},
                                   {"body", observation(rng, 16 * 1024)},
                                   {"truncated", i % 17 == 0}});
        nlohmann::json steps_json = nlohmann::json::array();
        const char* causes[] = {"user_typed", "link", "form_submit", "reload", "history", "script", "browser"};
        for (int i = 1; i <= steps; ++i) {
            // The draw is from 0 to states - 1, so adding one names a state that exists in the
            // list above.
            std::string state = "s" + std::to_string(1 + rng.below(static_cast<std::uint32_t>(states)));
            nlohmann::json step{{"id", i}, {"state", state}, {"result", {{"state", state}}}};
            // The target is drawn for every step, even for those that do not use it. Drawing it
            // only where needed would shift the random sequence and change the rest of the text.
            nlohmann::json target{{"ref", "e" + std::to_string(rng.below(400))},
                                  {"role", roles[rng.below(8)]},
                                  {"name", words[rng.below(13)]}};
            // Draws 0 to 4 pick the cases and 5 falls to the default, so the six operations are
            // about equally frequent. Each case merges its own members into the shared id, state
            // and result.
            switch (rng.below(6)) {
                case 0: step.update({{"op", "navigate"}, {"to", "https://journals.example.org/search?q=" +
                                                               std::to_string(i)}, {"cause", causes[rng.below(7)]}});
                    break;
                case 1: step.update({{"op", "click"}, {"target", target}}); break;
                case 2: step.update({{"op", "fill"}, {"target", target}, {"value", words[rng.below(13)]},
                                     {"commit", "enter"}});
                    break;
                // The extra pair of braces makes the selection an array holding one object; with
                // one pair fewer it would be the object itself.
                case 3: step.update({{"op", "select"}, {"target", target},
                                     {"selection", {{{"value", "2024"}, {"label", "2024"}}}}});
                    break;
                case 4: step.update({{"op", "press"}, {"key", "Enter"}, {"modifiers", {"shift"}}}); break;
                // The doubled braces make an object with one member. A single pair would make an
                // array of two strings, which update rejects with an exception.
                default: step.update({{"op", "scroll"}}); break;
            }
            steps_json.push_back(std::move(step));
        }
        nlohmann::json trace{{"version", 3},
                             {"purpose", "Find the open-access PDF of a paper"},
                             {"started_at", "2026-03-02T09:14:05.120Z"},
                             {"recorded_at", "2026-03-02T09:31:44.907Z"},
                             {"stopped_by", "user_finish"},
                             {"entry", {{"start_url", "https://journals.example.org/"}}},
                             {"recorder", {{"tolva", "0.4.1"}, {"vom", 1}}},
                             {"states", std::move(states_json)},
                             {"steps", std::move(steps_json)}};
        return cj::write(trace);
    }();
    return text;
}

// Makes JSON text that is later stored as a string member, so its quotes are escaped in the debug
// line and a reader has to undo them.
std::string body_text(Rng& rng, std::size_t size) {
    std::string text = R"({"query":{"title":")" + std::string(words[rng.below(13)]) + R"(","items":[)";
    // An entry takes at most 41 bytes and one is added only while more than 80 are left, so the
    // text stays below the wanted size: for 400 it ends between 325 and 365 bytes.
    while (text.size() + 80 < size)
        text += R"({"doi":"10.1000/)" + std::to_string(rng.next()) + R"(","year":)" +
                std::to_string(1990 + rng.below(35)) + "},";
    // Every entry ends with a comma, so an empty object closes the list and keeps the text valid,
    // also when no entry was added.
    text += "{}]}}";
    return text;
}

const std::string& debug_line() {
    static const std::string text = [] {
        Rng rng;
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < requests; ++i) {
            // One set of headers is drawn for each request and used for both directions, so the
            // request and its response carry the same x-request-id.
            nlohmann::json headers{{"accept", "application/json"},
                                   {"content-type", "application/json; charset=utf-8"},
                                   {"cache-control", "no-cache"},
                                   {"user-agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15"},
                                   {"x-request-id", std::to_string(rng.next())}};
            // The two time stamps differ by the stated duration of 180.5 ms: request 2 starts at
            // 1700000000026.5 and finishes at 1700000000207. The quarter steps are exact in a
            // double, so they are written without long fractions.
            list.push_back({{"id", "req-" + std::to_string(i)},
                            {"run_id", "run-1"},
                            {"sequence", i},
                            {"started_at", 1700000000000.0 + i * 13.25},
                            {"finished_at", 1700000000180.5 + i * 13.25},
                            {"method", i % 5 == 0 ? "POST" : "GET"},
                            {"url", "https://api.example.org/v2/works?page=" + std::to_string(i)},
                            {"integrity", {{"url", "complete"}, {"metadata", "complete"}}},
                            {"state", "complete"},
                            {"resource_type", "fetch"},
                            {"status", 200},
                            {"mime_type", "application/json"},
                            {"duration_ms", 180.5},
                            {"transfer_bytes", 3412.0},
                            {"from_cache", false},
                            {"request_headers", headers},
                            {"response_headers", headers},
                            {"timing", {{"dns", 1.5}, {"connect", 12.25}, {"ttfb", 120.0}, {"download", 40.75}}},
                            {"request_body", {{"state", "available"}, {"text", body_text(rng, 400)}, {"chars", 400}}},
                            {"response_body", {{"state", "available"}, {"text", body_text(rng, 2600)},
                                               {"chars", 2600}, {"offset", 0}, {"redacted", true}}}});
        }
        // debug_decode passes this same id as the one it expects; change both together.
        nlohmann::json line{{"id", "debug-0a1b2c3d"},
                            {"result", {{"session_id", "s-42"}, {"requests", std::move(list)}, {"next_since", 2000}}}};
        return cj::write(line);
    }();
    return text;
}

// Called after the loop, when the iteration count is final. The product is the total over all
// iterations, from which the library reports a rate.
void bytes(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void trace_generic_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = cj::parse(trace_text());
        if (!v) state.SkipWithError(v.error().to_string().c_str());
        // Keeps the compiler from dropping a result nobody reads. The value is declared inside the
        // loop, so freeing it is timed too, here and in the benchmarks compared with this one.
        benchmark::DoNotOptimize(v);
    }
    bytes(state, trace_text());
}

// What every reader of a trace does: the text becomes a generic value, which is classified.
void trace_decode(benchmark::State& state) {
    for (auto _ : state) {
        auto v = cj::parse(trace_text());
        // The generic parse is part of this timing, so what the ratio shows above 1 is the cost of
        // classification: 1.5 means half a parse more.
        auto trace = tt::RecordedTrace::classify_value(*v);
        if (!trace) state.SkipWithError(trace.error().c_str());
        benchmark::DoNotOptimize(trace);
    }
    bytes(state, trace_text());
}

void trace_generic_pretty(benchmark::State& state) {
    // Parsed before the loop, so only the writing is timed.
    auto v = cj::parse(trace_text()).value();
    for (auto _ : state) {
        std::string out = cj::write(v, cj::Style::Pretty);
        benchmark::DoNotOptimize(out);
    }
    bytes(state, trace_text());
}

void trace_pretty(benchmark::State& state) {
    auto trace = tt::RecordedTrace::classify_value(cj::parse(trace_text()).value()).value();
    for (auto _ : state) {
        std::string out = cj::to_text(trace, cj::Style::Pretty);
        benchmark::DoNotOptimize(out);
    }
    // Counts the source text, not the longer pretty output, as the generic writer does, so the two
    // rates can be compared.
    bytes(state, trace_text());
}

void debug_generic_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = cj::parse(debug_line());
        if (!v) state.SkipWithError(v.error().to_string().c_str());
        benchmark::DoNotOptimize(v);
    }
    bytes(state, debug_line());
}

void debug_decode(benchmark::State& state) {
    for (auto _ : state) {
        auto r = tolva::ipc_client::decode_response<tolva::ipc_client::DebugResult>(debug_line(), "debug-0a1b2c3d");
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    bytes(state, debug_line());
}

// The result's own text read straight into the records by the pull reader, without the frame.
void debug_decode_text(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static makes the extraction happen once, and outside the timed loop.
    static const std::string result = cj::write(cj::parse(debug_line()).value()["result"]);
    for (auto _ : state) {
        auto r = cj::from_text<tolva::ipc_client::DebugResult>(result);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    // The rate is taken over the result text that was read, not over the whole line.
    bytes(state, result);
}

// Names: <subject>/<ours|generic>.
BENCHMARK(trace_generic_parse)->Name("trace decode/generic")->Unit(benchmark::kMillisecond);
// The reporter finds its pairs by these exact names. A renamed benchmark still runs, but its ratio
// is silently left out.
BENCHMARK(trace_decode)->Name("trace decode/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(trace_generic_pretty)->Name("trace pretty write/generic")->Unit(benchmark::kMillisecond);
BENCHMARK(trace_pretty)->Name("trace pretty write/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(debug_generic_parse)->Name("debug result decode/generic")->Unit(benchmark::kMillisecond);
BENCHMARK(debug_decode)->Name("debug result decode/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(debug_decode_text)->Name("debug result text decode/ours")->Unit(benchmark::kMillisecond);

// Prints the usual console table and, on the way, notes the time of each benchmark by name, from
// which print_ratios works out the ratios once all runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; without, its one run.
        for (const auto& run : runs) {
            // The accumulated time is in seconds over all iterations, so the division gives
            // seconds per iteration whatever unit the table shows. Other aggregates, such as the
            // mean, are passed over.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median_[run.run_name.str()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.run_name.str()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() {
        // Single repetitions overwrite each other in seconds_, so the last would win; where a
        // median exists it replaces that value.
        for (const auto& [name, s] : median_) seconds_[name] = s;
        std::printf("\nsizes: trace %.1f MiB, debug result %.1f MiB\n", trace_text().size() / 1048576.0,
                    debug_line().size() / 1048576.0);
        std::printf("ratios to generic: ours / generic, lower is better\n");
        bench::Targets targets;
        for (const auto& [subject, target] : {std::pair{"trace decode", 1.5}, std::pair{"trace pretty write", 1.5},
                                             std::pair{"debug result decode", 2.0},
                                             std::pair{"debug result text decode", 2.0}}) {
            auto ours = seconds_.find(std::string(subject) + "/ours");
            // Both debug subjects share one baseline, because the text decode has no generic run
            // of its own. "trace decode" is compared with "trace decode/generic".
            auto base = seconds_.find(std::string(subject).starts_with("debug") ? "debug result decode/generic"
                                                                                 : std::string(subject) + "/generic");
            // A --benchmark_filter may leave out one half of a pair; that ratio is skipped and the
            // others are still printed.
            if (ours == seconds_.end() || base == seconds_.end() || base->second <= 0) continue;
            targets.at_most(std::string(subject) + " / generic", ours->second / base->second, target);
        }
        targets.print();
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: bench_trace [--smoke] [Google Benchmark options]\n"
                       "  Decoding and pretty writing of a 17 MiB recorded trace, and decoding of an 8 MiB debug\n"
                       "  result line, against generic JSON on the same text.\n"
                       "  --smoke                   small texts, one pass each (CI)\n"
                       "  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true\n"
                       "                            medians of interleaved repetitions, for a busy machine\n"
                       "  --benchmark_filter=REGEX  only the matching benchmarks");
    std::vector<char*> args(argv, argv + argc);
    bool smoke = false;
    // --smoke is taken out because the library would reject it as unrecognized. erase returns the
    // next position, so the iterator advances only when nothing was removed.
    for (auto it = args.begin(); it != args.end();) {
        if (std::strcmp(*it, "--smoke") == 0) {
            smoke = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    // A writable array, because the argument list holds char* and a string literal does not
    // convert to that.
    static char min_time[] = "--benchmark_min_time=0";
    if (smoke) {
        states = 20;
        steps = 100;
        requests = 20;
        args.push_back(min_time);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Initialize has removed the options it knows and lowered count, so what remains besides the
    // program name is a mistake. Stopping here comes before the costly building of the texts.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    // The texts are built before any timing starts.
    (void)trace_text();
    (void)debug_line();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
