// 32 MiB through `tolva download` and `tolva upload`, exec to exit, against a daemon stand-in
// that answers at once: each as a ratio to the same calls made bare (fresh connection, request
// line, whole reply line) with the same payloads, measured in the same run and interleaved.
// Medians compared; the target is a ratio of at most 2 for each.
//
// The files are written to a temporary folder on the disk, synced as the command always does;
// `--dir /dev/shm` puts them in memory instead, which shows the command's own cost apart from
// the disk's.
//
//   transfer_bench [--smoke] [--rounds N] [--dir DIR]

#include <cstdio>

#include "bench/cli/stand_in.hpp"
#include "common/base64/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = bench::stand_in;
using nlohmann::json;

constexpr std::size_t chunk_size = 524288;

// Decoded length of a padded base64 text, as the daemon counts a chunk.
std::uint64_t decoded_size(const std::string& b64) {
    std::uint64_t n = b64.size() / 4 * 3;
    if (!b64.empty() && b64.back() == '=') --n;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') --n;
    return n;
}

struct Figures {
    std::vector<double> bare, tolva, cpu;
};

double report(const char* what, std::size_t bytes, std::size_t calls, const Figures& f) {
    double b = si::median(f.bare), t = si::median(f.tolva);
    std::printf("%s %zu MiB: %zu bare calls %.1f ms; tolva %.1f ms (processor %.1f ms); ratio %.2f (target <= 2.00)\n",
                what, bytes >> 20, calls, b, t, si::median(f.cpu), t / b);
    return t / b;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: transfer_bench [--smoke] [--rounds N] [--dir DIR]\n"
                       "  `tolva download` and `tolva upload` of 32 MiB, exec to exit, against the same bare calls\n"
                       "  to a daemon stand-in (target <= 2x each).\n"
                       "  --smoke     2 MiB, one round (CI)\n"
                       "  --rounds N  rounds (default 7)\n"
                       "  --dir DIR   where the files go (default: a temporary folder; /dev/shm keeps them in memory)");
    auto [rounds, smoke] = si::parse_options(argc, argv, 7);
    std::string dir_option;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--dir") dir_option = argv[i + 1];
    const std::size_t size = smoke ? 2u << 20 : 32u << 20;
    const std::string data = si::incompressible(size);

    // What the daemon answers: a retained download read back in chunks, and an upload staged in
    // chunks, each chunk's next offset taken from the bytes it carried.
    std::vector<std::string> read_replies;
    for (std::size_t off = 0; off < size; off += chunk_size) {
        std::size_t n = std::min(chunk_size, size - off);
        read_replies.push_back(json{{"data_base64", common::base64::encode(std::string_view(data).substr(off, n))},
                                    {"next_offset", off + n},
                                    {"eof", off + n == size}}
                                   .dump());
    }
    const std::string download_reply =
        json{{"tab_id", 1}, {"suggested_filename", "paper.pdf"}, {"byte_size", size}, {"transfer_id", "tr_d"}}.dump();
    si::Daemon daemon(
        [&](const json& req) -> std::string {
            std::string method = req.value("method", "");
            const json& p = req["params"];
            if (method == "tool.download") return download_reply;
            if (method == "transfer.read") return read_replies.at(p.value("offset", std::uint64_t{0}) / chunk_size);
            if (method == "transfer.begin") return json{{"transfer_id", "tr_u"}, {"chunk_size", chunk_size}}.dump();
            if (method == "transfer.chunk") {
                auto next = p.value("offset", std::uint64_t{0}) + decoded_size(p.value("data_base64", ""));
                return json{{"eof", false}, {"next_offset", next}}.dump();
            }
            if (method == "transfer.finish") return json{{"byte_size", size}, {"transfer_id", "tr_u"}}.dump();
            if (method == "tool.upload") return json{{"file_names", {"paper.pdf"}}, {"tab_id", 1}}.dump();
            return R"({"released":true})";
        },
        "transfer-bench");
    const std::string& sock = daemon.socket();

    // The calls each command makes, as bare request lines with the same payloads.
    std::vector<std::string> bare_download{
        R"({"id":"download-00000000","method":"tool.download","params":{"ref":"@e1","session_id":"s","timeout_ms":120000}})" "\n"};
    for (std::size_t off = 0; off < size; off += chunk_size)
        bare_download.push_back(R"({"id":"transfer-read-00000000","method":"transfer.read","params":{"data_base64":"","offset":)" +
                                std::to_string(off) + R"(,"transfer_id":"tr_d"}})" "\n");
    bare_download.push_back(R"({"id":"r","method":"transfer.release","params":{"transfer_id":"tr_d"}})" "\n");
    std::vector<std::string> bare_upload{
        R"({"id":"transfer-begin-00000000","method":"transfer.begin","params":{"byte_size":)" + std::to_string(size) +
        R"(,"name":"paper.pdf","session_id":"s"}})" "\n"};
    for (std::size_t off = 0; off < size; off += chunk_size)
        bare_upload.push_back(json{{"id", "transfer-chunk-00000000"},
                                   {"method", "transfer.chunk"},
                                   {"params",
                                    {{"data_base64", common::base64::encode(std::string_view(data).substr(
                                                         off, std::min(chunk_size, size - off)))},
                                     {"offset", off},
                                     {"transfer_id", "tr_u"}}}}
                                  .dump() +
                              "\n");
    bare_upload.push_back(R"({"id":"transfer-finish-00000000","method":"transfer.finish","params":{"transfer_id":"tr_u"}})" "\n");
    bare_upload.push_back(
        R"({"id":"upload-00000000","method":"tool.upload","params":{"files":[{"name":"paper.pdf","transfer_id":"tr_u"}],"ref":"@e1","session_id":"s","timeout_ms":120000}})" "\n");

    fs::path work = dir_option.empty() ? daemon.home() / "files" : bench::scratch_dir("transfer-bench", dir_option);
    fs::create_directories(work);
    fs::path source = work / "paper.pdf";
    {
        std::FILE* f = std::fopen(source.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) return 2;
        std::fclose(f);
    }

    Figures down, up;
    std::size_t sink = 0;
    for (int round = 0; round < rounds + (smoke ? 0 : 1); ++round) {
        auto t = std::chrono::steady_clock::now();
        for (const auto& req : bare_download) sink += si::bare_call(sock, req);
        double bd = si::ms_since(t);
        fs::path out = work / ("out-" + std::to_string(round) + ".pdf");
        auto d = si::spawn_timed({TOLVA_PATH, "download", "@e1", "--session", "s", "--out", out.string()}, daemon.env());
        if (!d.ok() || fs::file_size(out) != size) {
            std::fprintf(stderr, "tolva download failed (status %d)\n", d.status);
            return 1;
        }
        fs::remove(out);

        t = std::chrono::steady_clock::now();
        for (const auto& req : bare_upload) sink += si::bare_call(sock, req);
        double bu = si::ms_since(t);
        auto u = si::spawn_timed({TOLVA_PATH, "upload", "@e1", "--session", "s", "--file", source.string()}, daemon.env());
        if (!u.ok()) {
            std::fprintf(stderr, "tolva upload failed (status %d)\n", u.status);
            return 1;
        }
        // The first round warms the caches and is not counted.
        if (round == 0 && !smoke) continue;
        down.bare.push_back(bd);
        down.tolva.push_back(d.wall_ms);
        down.cpu.push_back(d.cpu_ms);
        up.bare.push_back(bu);
        up.tolva.push_back(u.wall_ms);
        up.cpu.push_back(u.cpu_ms);
    }
    bench::Targets targets;
    targets.at_most("tolva download / bare calls", report("download", size, bare_download.size(), down), 2);
    targets.at_most("tolva upload / bare calls", report("upload", size, bare_upload.size(), up), 2);
    targets.print();
    return sink == 0 ? 1 : 0;
}
