// `debug export --output` of an 8 MiB recording against the shared pretty writer building the
// same document in memory and writing it to a new synced file, measured in the same run; and
// the heap the export holds above its starting point while it writes.
//
// Targets: export time <= 1.5x the pretty writer's; heap growth while writing <= 1 MiB.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/codec.hpp"
#include "tolva/cli/commands/debug_export.hpp"

namespace {

// Counts the heap bytes held through the replaced operator new and delete below, so that main can
// read how far the heap rises during an export as well as time it. main sets peak to live just
// before each export and takes the difference afterwards. Blocks taken straight from malloc do not
// pass through here and are not counted.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void note_alloc(void* p) {
    if (!p) return;
    // fetch_add returns the total from before the addition, so the size is added again to get the
    // new one: with 100 bytes live, a 24-byte block gives 124.
    auto now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) + static_cast<std::int64_t>(malloc_usable_size(p));
    auto seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
    // request asks for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    // The size has to be read before the block is freed, and by the same measure note_alloc used,
    // or live would drift.
    if (p) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
// The size passed in is ignored: it is the requested size, which can be smaller than the usable
// size that was added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace pt = tolva::protocol::tools;
namespace fs = std::filesystem;

// Builds requests until the estimate reaches the target. At 1800 bytes each, 8 MiB (8388608) takes
// 4661 requests and 256 KiB takes 146.
pt::DebugRecording recording_of(std::size_t target_bytes) {
    pt::DebugRecording r;
    r.version = 1;
    r.saved_at = 1765900000123.5;
    r.run.id = "run-1";
    r.run.session_id = "sess-1";
    r.run.name = "checkout";
    r.run.url = "https://shop.example.test/checkout";
    r.run.started_at = 1765900000000.25;
    r.run.state = "stopped";
    std::size_t approx = 0;
    for (std::uint64_t i = 0; approx < target_bytes; ++i) {
        pt::DebugRequest q;
        q.id = "req-" + std::to_string(i);
        q.run_id = "run-1";
        q.sequence = i;
        q.started_at = 1765900000000.0 + static_cast<double>(i) * 13.7;
        q.finished_at = q.started_at + 42.125;
        q.method = i % 3 ? "GET" : "POST";
        q.url = "https://api.example.test/v2/items/" + std::to_string(i) + "?expand=price,stock&locale=en-GB";
        q.state = "complete";
        q.resource_type = "fetch";
        q.status = 200;
        q.mime_type = "application/json";
        q.duration_ms = 42.125;
        q.transfer_bytes = 1834;
        q.request_headers = std::map<std::string, std::string>{{"Accept", "application/json"}, {"X-Request-Id", q.id}};
        q.response_headers = std::map<std::string, std::string>{{"content-type", "application/json; charset=utf-8"},
                                                                {"cache-control", "no-store"}};
        q.timing = std::map<std::string, double>{{"dns", 0.5}, {"connect", 1.25}, {"ttfb", 30.0}};
        q.request_body.state = "none";
        q.response_body.state = "captured";
        q.response_body.text = "{\"id\":" + std::to_string(i) + ",\"name\":\"Item \\u00e9\",\"price\":12.5,\"tags\":[" +
                               std::string(900, 'x') + "]}\n";
        q.response_body.chars = q.response_body.text->size();
        approx += 1800;
        r.requests.push_back(std::move(q));
    }
    return r;
}

// O_EXCL makes an existing file an error, so each call needs a fresh path. Any failure to open or
// write ends the process with status 2.
void write_synced(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(2);
    for (std::size_t off = 0; off < text.size();) {
        // write may take only part of the text, so off moves on by what was accepted and the loop
        // sends the rest.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) std::exit(2);
        off += static_cast<std::size_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: debug_export_bench [--smoke]\n"
                       "  `debug export --output` of an 8 MiB recording against the pretty writer plus a synced\n"
                       "  write, and the heap growth while it writes.\n"
                       "  --smoke  a 256 KiB recording, one round (CI)");
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 1 : 7;
    fs::path dir = bench::scratch_dir("dbg-bench");
    // Built before the rounds, so the recording's own memory is already in start_live and does not
    // count as growth.
    auto rec = recording_of(smoke ? 256 * 1024 : 8 * 1024 * 1024);
    std::vector<double> base, exp;
    std::int64_t growth = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto a = dir / ("base-" + std::to_string(i));
        // The text is freed when the lambda returns, so the baseline's whole document is no longer
        // live when the export's starting point is read.
        base.push_back(bench::time_ms([&] {
            std::string text = common::json::to_text(rec, common::json::Style::Pretty);
            text.push_back('\n');
            write_synced(a, text);
        }));
        auto b = dir / ("export-" + std::to_string(i));
        const auto start_live = live.load();
        // Without this reset, peak would still hold the high mark left by the baseline's in-memory
        // document.
        peak.store(start_live);
        exp.push_back(bench::time_ms([&] {
            auto size = tolva::cli::debug::export_debug_recording(rec, b);
            if (!size) std::exit(1);
            bytes = *size;
        }));
        // Keeps the worst round, whereas the times are compared by their medians.
        growth = std::max(growth, peak.load() - start_live);
        fs::remove(a);
        fs::remove(b);
    }
    fs::remove_all(dir);
    const double ratio = bench::median(exp) / bench::median(base);
    std::printf("debug export of %zu bytes: %.1f ms; pretty writer + synced write: %.1f ms; ratio %.2f (target <= 1.5)\n",
                bytes, bench::median(exp), bench::median(base), ratio);
    std::printf("heap growth while writing: %.1f KiB (target <= 1024 KiB)\n", static_cast<double>(growth) / 1024.0);
    bench::Targets targets;
    targets.at_most("export / pretty writer", ratio, 1.5);
    targets.at_most("heap growth while writing", static_cast<double>(growth) / 1024.0, 1024, " KiB");
    targets.print();
    return 0;
}
