// A 32 MiB full-page screenshot: `tolva screenshot --full-page --out` exec to exit, pulling the
// image in checked chunks from a daemon that answers at once and saving it on a temporary
// folder, as a ratio to the same number of bare calls (fresh connection, request line, reply
// line) carrying the same replies, measured in the same run and interleaved. Medians compared.
//
//   fullpage_bench [--smoke] [--rounds N]

#include <cstdio>

#include "bench/cli/stand_in.hpp"
#include "tolva/protocol/tools/screenshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = bench::stand_in;
using nlohmann::json;

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: fullpage_bench [--smoke] [--rounds N]\n"
                       "  `tolva screenshot --full-page --out` of 32 MiB against the same bare calls to a daemon\n"
                       "  stand-in (target <= 2x).\n"
                       "  --smoke     2 MiB, one round (CI)\n"
                       "  --rounds N  rounds (default 9)");
    auto [rounds, smoke] = si::parse_options(argc, argv, 9);
    const std::size_t image_size = smoke ? 2u << 20 : 32u << 20;
    // A PNG-sized stream of incompressible bytes, as a real screenshot's compressed data is.
    const std::string bytes = si::incompressible(image_size);
    const std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
    const std::size_t chunk_size = tolva::protocol::tools::SCREENSHOT_CHUNK_MAX_BYTES;
    const std::string capture = json{{"capture_id", "cap-1"}, {"width", 1280}, {"height", 24000}, {"format", "png"},
                                     {"tab_id", 7}, {"byte_size", image.size()}}
                                    .dump();
    std::vector<std::string> chunks;  // the result of each read, by chunk index
    for (std::size_t off = 0; off < image.size(); off += chunk_size) {
        std::size_t n = std::min(chunk_size, image.size() - off);
        std::vector<std::uint8_t> piece(image.begin() + static_cast<std::ptrdiff_t>(off),
                                        image.begin() + static_cast<std::ptrdiff_t>(off + n));
        chunks.push_back(json{{"data_base64", common::json::base64_encode(piece)},
                              {"next_offset", off + n},
                              {"eof", off + n == image.size()}}
                             .dump());
    }
    si::Daemon daemon(
        [&](const json& req) -> std::string {
            std::string method = req.value("method", "");
            if (method == "tool.screenshot_full_page") return capture;
            if (method == "tool.screenshot_read")
                return chunks.at(req["params"].value("offset", std::uint64_t{0}) / chunk_size);
            return R"({"released":true})";
        },
        "fullpage-bench");
    const std::string& sock = daemon.socket();

    // The calls tolva makes, as bare request lines: capture, every read, release.
    std::vector<std::string> bare;
    bare.push_back(R"({"id":"screenshot-full-page-00000000","method":"tool.screenshot_full_page","params":{"session_id":"s"}})"
                   "\n");
    for (std::size_t off = 0; off < image.size(); off += chunk_size)
        bare.push_back(R"({"id":"screenshot-read-00000000","method":"tool.screenshot_read","params":{"capture_id":"cap-1","offset":)" +
                       std::to_string(off) + R"(,"session_id":"s"}})" "\n");
    bare.push_back(R"({"id":"r","method":"tool.screenshot_release","params":{"capture_id":"cap-1","session_id":"s"}})" "\n");

    fs::path out_dir = daemon.home() / "shots";
    fs::create_directory(out_dir);

    std::vector<double> base, full, cpu;
    std::size_t sink = 0;
    for (int round = 0; round < rounds + (smoke ? 0 : 1); ++round) {
        auto t = std::chrono::steady_clock::now();
        for (const auto& req : bare) sink += si::bare_call(sock, req);
        double b = si::ms_since(t);

        fs::path out = out_dir / ("page-" + std::to_string(round) + ".png");
        auto run = si::spawn_timed({TOLVA_PATH, "screenshot", "--session", "s", "--full-page", "--out", out.string()},
                                   daemon.env());
        double f = run.wall_ms;
        cpu.push_back(run.cpu_ms);
        int status = run.status;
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
    double b = si::median(base), f = si::median(full);
    std::printf("full-page %zu MiB in %zu chunks: %zu bare calls %.1f ms; tolva screenshot --full-page %.1f ms (processor "
                "%.1f ms); ratio %.2f (target <= 2.00) (%zu)\n",
                image.size() >> 20, chunks.size(), bare.size(), b, f, si::median(cpu), f / b, sink % 10);
    bench::Targets targets;
    targets.at_most("screenshot --full-page / bare calls", f / b, 2);
    targets.print();
    return 0;
}
