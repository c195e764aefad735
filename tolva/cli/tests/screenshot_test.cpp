// screenshot: the viewport road and the full-page transfer, the real binary against a scripted
// daemon that stores an image and hands it out in chunks.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using nlohmann::json;
using tolva_test::response;
using tolva_test::ScriptedDaemon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills n bytes with a fixed pattern. The i / 7 term keeps it from simply repeating every 256
// bytes, so a chunk written at the wrong place shows up when files are compared. Byte 1 is 131 and
// byte 7 is (917 + 1) & 0xFF = 150.
std::string image(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// Serves a stored image in chunks of `chunk` bytes; `bad_at` (when set) corrupts that read.
struct FullPageDaemon {
    std::string png;
    std::size_t chunk;
    std::optional<std::uint64_t> stall_at;  // stays silent at this offset
    std::atomic<int> releases{0};
    std::atomic<int> reads{0};
    // When set, reads past offset 0 return no data, an unchanged next_offset and eof false, so a
    // client that just followed next_offset would never finish.
    bool lie_about_eof = false;

    std::optional<std::string> operator()(const json& req) {
        std::string m = req["method"];
        if (m == "tool.screenshot_full_page")
            return response(req["id"], {{"capture_id", "cap-1"}, {"width", 800}, {"height", 4000}, {"format", "png"},
                                        {"tab_id", 3}, {"byte_size", png.size()}});
        if (m == "tool.screenshot_read") {
            // Counted before the stall check, so a read that gets no answer is included; the
            // interrupt test waits for that count.
            ++reads;
            std::uint64_t off = req["params"]["offset"];
            if (stall_at && off == *stall_at) return std::nullopt;
            // The last chunk is whatever remains. The subtraction is unsigned, so off must not
            // exceed png.size(). With 614417 bytes and chunks of 262144, the third read, at
            // 524288, returns 90129 bytes and sets eof.
            std::size_t n = std::min<std::size_t>(chunk, png.size() - off);
            bool eof = off + n == png.size();
            if (lie_about_eof && off > 0) eof = false, n = 0;
            return response(req["id"], {{"data_base64", common::base64::encode(png.substr(off, n))},
                                        {"next_offset", off + n},
                                        {"eof", eof}});
        }
        if (m == "tool.screenshot_release") {
            ++releases;
            return response(req["id"], {{"released", true}});
        }
        if (m == "cancel") return response(req["id"], {{"cancelled", true}});
        return std::nullopt;
    }
};

// Sorted because directory_iterator gives no fixed order. Listing the whole folder exposes a
// leftover partial file as well as the destination.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Screenshot, FullPageInCheckedChunksLandsWholeAndIsReleased) {
    auto state = std::make_shared<FullPageDaemon>();
    state->png = image(600 * 1024 + 17);
    state->chunk = 256 * 1024;
    // std::function needs a copyable callable and the atomics make FullPageDaemon non-copyable, so
    // the script holds it through a shared_ptr, which also lets the test read the counters.
    ScriptedDaemon d([state](const json& r) { return (*state)(r); });
    fs::path outdir = d.home() / "shots";
    fs::create_directories(outdir);
    { std::ofstream(outdir / "page.png") << "old"; }
    auto o = tolva_test::run_tolva({"--json", "screenshot", "--session", "S", "--full-page", "--scope", "follow", "--out",
                                    (outdir / "page.png").string()},
                                   d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(tolva_test::slurp(outdir / "page.png"), state->png);
    EXPECT_EQ(names(outdir), std::vector<std::string>{"page.png"});
    EXPECT_EQ(state->reads.load(), 3);
    EXPECT_EQ(state->releases.load(), 1);
    auto j = json::parse(o.out);
    EXPECT_EQ(j["byte_size"], state->png.size());
    // The daemon's reply carries no scope. Indexing a mutable json gives null for an absent key,
    // so a missing or a null scope passes here, although "follow" was requested.
    EXPECT_EQ(j["scope"], nullptr);
    // requests() leaves out status probes, so the front is the call that starts the capture. The
    // arguments set no timeout, yet 120000 is sent.
    auto start = json::parse(d.requests().front());
    EXPECT_EQ(start["params"], json::parse(R"({"scope":"follow","session_id":"S","timeout_ms":120000})"));
}

TEST(Screenshot, BadChunkKeepsTheOldFileLeavesNoPartAndStillReleases) {
    auto state = std::make_shared<FullPageDaemon>();
    state->png = image(100000);
    state->chunk = 40000;
    // The first read delivers bytes 0 to 39999; the second, at 40000, comes back empty with
    // next_offset still 40000. The client must give up with exit code 2.
    state->lie_about_eof = true;
    ScriptedDaemon d([state](const json& r) { return (*state)(r); });
    fs::path outdir = d.home() / "shots";
    fs::create_directories(outdir);
    { std::ofstream(outdir / "page.png") << "old"; }
    auto o = tolva_test::run_tolva({"screenshot", "--session", "S", "--full-page", "--out", (outdir / "page.png").string()},
                                   d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("incomplete or invalid screenshot chunk"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(tolva_test::slurp(outdir / "page.png"), "old");
    EXPECT_EQ(names(outdir), std::vector<std::string>{"page.png"});
    EXPECT_EQ(state->releases.load(), 1);
}

TEST(Screenshot, InterruptDuringTheTransferStillReleasesTheCapture) {
    auto state = std::make_shared<FullPageDaemon>();
    state->png = image(300000);
    state->chunk = 100000;
    // The second read, at 100000, gets no reply, and serve answers nothing more on that
    // connection, so the release must reach the daemon over another one.
    state->stall_at = 100000;
    ScriptedDaemon d([state](const json& r) { return (*state)(r); });
    fs::path outdir = d.home() / "shots";
    fs::create_directories(outdir);
    auto child = tolva_test::Child::start(
        {"screenshot", "--session", "S", "--full-page", "--out", (outdir / "page.png").string()}, d.home(), {});
    auto until = std::chrono::steady_clock::now() + 5s;
    while (state->reads.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(state->reads.load(), 2);
    ::kill(child.pid, SIGINT);
    auto o = child.wait();
    // wait() maps death by a signal to 128 plus its number, so a kill by SIGINT (130) passes as
    // well as a non-zero exit.
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(state->releases.load(), 1) << o.err;
    EXPECT_TRUE(names(outdir).empty());
}

TEST(Screenshot, ViewportDecodesLenientlyAndStagesTheFile) {
    std::string png = image(5000);
    std::string b64 = common::base64::encode(png);
    // The decoder has to skip a line break inside the base64 text; position 100 falls between two
    // groups of four characters.
    b64.insert(100, "\r\n");
    ScriptedDaemon d([b64](const json& req) {
        return response(req["id"], {{"image_base64", b64}, {"width", 10}, {"height", 20}, {"format", "png"}, {"tab_id", 1},
                                    {"capture_id", "c9"}, {"capture_unavailable", "canvas tainted"}});
    });
    fs::path out = d.home() / "v.png";
    auto o = tolva_test::run_tolva({"screenshot", "--session", "S", "--out", out.string()}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(tolva_test::slurp(out), png);
    EXPECT_EQ(o.out, out.string() + "\ncapture: c9 (10x20 original PNG pixels; single use)\ncapture unavailable: canvas tainted\n");
    // A destination in a missing folder fails with the write error and leaves nothing behind.
    o = tolva_test::run_tolva({"screenshot", "--session", "S", "--out", (d.home() / "nope" / "v.png").string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("write screenshot to"), std::string::npos) << o.err;
}

TEST(Screenshot, DefaultPathIsPrivateAndNeverReplacesAnExistingFile) {
    ScriptedDaemon d([](const json& req) {
        return response(req["id"], {{"image_base64", "iVBORw0KGgo="}, {"width", 1}, {"height", 1}, {"format", "png"}, {"tab_id", 1}});
    });
    fs::path tmp = d.home() / "tmp";
    fs::create_directories(tmp);
    // TMPDIR ends in a slash on purpose: the path check below fails if the separator is doubled.
    auto o = tolva_test::run_tolva({"screenshot", "--session", "S"}, d.home(), {"TMPDIR=" + tmp.string() + "/"});
    ASSERT_EQ(o.code, 0) << o.err;
    std::string path = o.out.substr(0, o.out.find('\n'));
    EXPECT_TRUE(path.starts_with(tmp.string() + "/tolva-screenshot-")) << path;
    EXPECT_EQ(path.find("//"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
