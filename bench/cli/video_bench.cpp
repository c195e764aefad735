// `tolva video stop --out` of a 64 MiB recording, exec to exit, against a daemon that answers at
// once, compared with a bare client making the same tool.video read calls (fresh connection,
// request line, reply line) in the same run, interleaved. Medians compared as throughput.
//
// Target: tolva's throughput >= 0.5x the bare client's.
//
//   video_bench [--smoke] [--rounds N]

#include <cstdio>
#include <fstream>

#include "bench/cli/stand_in.hpp"
#include "tolva/protocol/tools/video.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = bench::stand_in;
using nlohmann::json;

// The replies, the cached grant's file name, the bare requests and the command line all carry this
// one id, so they must change together.
constexpr const char* kId = "vid_00112233445566778899aabbccddeeff";

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: video_bench [--smoke] [--rounds N]\n"
                       "  `tolva video stop --out` of a 64 MiB recording against the same bare read calls to a\n"
                       "  daemon stand-in (target: throughput >= 0.5x).\n"
                       "  --smoke     2 MiB, one round (CI)\n"
                       "  --rounds N  rounds (default 7)");
    auto [rounds, smoke] = si::parse_options(argc, argv, 7);
    const std::size_t size = smoke ? 2u << 20 : 64u << 20;
    const std::string bytes = si::incompressible(size);
    const std::size_t chunk = tolva::protocol::tools::VIDEO_CHUNK_MAX_BYTES;
    std::vector<std::string> chunks;
    for (std::size_t off = 0; off < size; off += chunk) {
        std::size_t n = std::min(chunk, size - off);
        std::vector<std::uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
        chunks.push_back(json{{"recording_id", kId}, {"offset", off}, {"byte_size", size}, {"next_offset", off + n},
                              {"data_base64", common::json::base64_encode(piece)}}
                             .dump());
    }
    json rec{{"recording_id", kId}, {"session_id", "s"}, {"tab_id", 7}, {"title", "Task"}, {"state", "ready"},
             {"quality", "standard"}, {"created_at", 1}, {"expires_at", 32503680000000ull}, {"max_duration_ms", 60000},
             {"duration_ms", 60000}, {"byte_size", size}, {"width", 1280}, {"height", 720}, {"frames", 900},
             {"dropped_frames", 0}, {"stop_reason", "max_duration"}, {"completeness", "complete"}, {"exported", false}};
    const std::string status = json{{"recording", rec}}.dump();
    si::Daemon daemon(
        [&](const json& req) -> std::string {
            const auto& p = req["params"];
            std::string action = p.value("action", "");
            // Offsets map to replies by division: 0 gives the first and `chunk` the second. Reads
            // must therefore start on a chunk boundary below `size`; `at` throws past the end.
            if (action == "read") return chunks.at(p.value("offset", std::uint64_t{0}) / chunk);
            if (action == "stop" || action == "status") return status;
            return R"({"ok":true})";
        },
        "video-bench");
    const std::string& sock = daemon.socket();
    // The grant as `video start` would have cached it, so the stop needs no listing.
    {
        // The path lies under the TOLVA_HOME that `env()` gives the child. The stream is a
        // temporary, so the file is flushed and closed before any child is spawned.
        std::ofstream(daemon.home() / "tolva" / (std::string("video-") + kId + ".json"))
            << json{{"browser", "inst-1"}, {"recording", rec}, {"capability", "cap-bench"}}.dump();
    }
    std::vector<std::string> bare;
    for (std::size_t off = 0; off < size; off += chunk)
        bare.push_back(std::string(R"({"id":"video-00000000","method":"tool.video","params":{"action":"read","browser":"inst-1","capability":"cap-bench","offset":)") +
                       std::to_string(off) + R"(,"recording_id":")" + kId + "\"}}\n");

    fs::path out_dir = daemon.home() / "clips";
    fs::create_directory(out_dir);
    std::vector<double> base, cli;
    std::size_t sink = 0;
    // Seven rounds make eight passes, the first of them uncounted; a smoke run makes a single pass
    // and counts it.
    for (int round = 0; round < rounds + (smoke ? 0 : 1); ++round) {
        auto t = std::chrono::steady_clock::now();
        for (const auto& req : bare) sink += si::bare_call(sock, req);
        double b = si::ms_since(t);
        fs::path out = out_dir / ("clip-" + std::to_string(round) + ".mp4");
        auto run = si::spawn_timed({TOLVA_PATH, "video", "stop", "--recording", kId, "--out", out.string()}, daemon.env());
        // The length is checked as well as the exit status, so a short clip cannot pass as a fast
        // one.
        if (!run.ok() || fs::file_size(out) != size) {
            std::fprintf(stderr, "tolva video stop failed (status %d)\n", run.status);
            return 1;
        }
        fs::remove(out);
        if (round == 0 && !smoke) continue;  // warms the caches
        base.push_back(b);
        cli.push_back(run.wall_ms);
    }
    // Both sides move the same bytes, so the throughput ratio is the inverse of the time ratio:
    // bare 100 ms against tolva 125 ms gives 0.80.
    double b = si::median(base), c = si::median(cli);
    std::printf("video stop --out of %zu MiB in %zu reads: bare reads %.1f ms, tolva %.1f ms; throughput ratio %.2f "
                "(target >= 0.50) (%zu)\n",
                size >> 20, chunks.size(), b, c, b / c, sink % 10);
    bench::Targets targets;
    targets.at_least("video stop throughput / bare reads", b / c, 0.5);
    targets.print();
    return 0;
}
