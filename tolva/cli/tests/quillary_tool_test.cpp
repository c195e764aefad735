// `tolva quillary-tool` as the desktop application runs it: one child process per tool call,
// one JSON line on standard output, against the real daemon and the scripted extension; and its
// refusals, which all come before any daemon is asked.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/cli/quillary_tool/dispatch.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tolva::daemon::testing::LiveExtension;
using tolva_test::Outcome;

json trace_with_state(const std::string& id) {
    return {{"version", 3},
            {"recorded_at", "2026-12-17T10:00:00Z"},
            {"stopped_by", "user_finish"},
            {"entry", {{"start_url", "https://example.org/"}}},
            {"recorder", {{"tolva", "0.4.1"}, {"vom", 2}}},
            {"states", {{{"id", id}, {"url", "https://example.org/"}, {"body", "the page"}}}},
            {"steps", json::array()}};
}

class QuillaryTool : public tolva::daemon::testing::LiveDaemon {
protected:
    Outcome tool(const std::string& name, const std::string& session, const std::string& params) {
        return tolva_test::run_tolva_inherit({"quillary-tool", name, "--session=" + session, "--params=" + params}, home_.root(),
                                             {"TOLVA_AUTO_START=0"});
    }
};

TEST_F(QuillaryTool, AScreenshotIsOneForwardedRequestAndOneLine) {
    LiveExtension ext(port(), "inst-shot");
    auto session = start_session();
    ext.answer_with("tool.screenshot", {{"tab_id", 3}, {"format", "png"}, {"data_base64", "iVBORw0KGgo="}});
    auto r = tool("screenshot", session, R"({"tab_id": 3, "ref": "@e12"})");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(json::parse(r.out)["data_base64"], "iVBORw0KGgo=");
    auto sent = ext.received("tool.screenshot")["params"];
    EXPECT_EQ(sent["session_id"], session);
    EXPECT_EQ(sent["tab_id"], 3);
    EXPECT_EQ(sent["ref"], "@e12");
}

TEST_F(QuillaryTool, RecordStopWithOutputWritesTheBundle) {
    LiveExtension ext(port(), "inst-rec");
    auto session = start_session();
    ext.command({{"cmd", "record"}, {"trace", trace_with_state("s1")}});
    auto started = tool("record_start", session, R"({"url": "https://example.org/", "trace_version": 2})");
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_FALSE(ext.received("tool.record_start")["params"].contains("trace_version"));
    auto out = home_.root() / "bundle";
    auto r = tool("record_stop", session, json{{"output", out.string()}}.dump());
    ASSERT_EQ(r.code, 0) << r.err;
    auto printed = json::parse(r.out);
    EXPECT_EQ(printed["export"], (json{{"output", out.string()},
                                       {"states_dir", (out / "states").string()},
                                       {"trace_path", (out / "trace.json").string()},
                                       {"trace_version", 3}}));
    EXPECT_EQ(printed["trace"]["stopped_by"], "cli_stop");
    EXPECT_EQ(tolva_test::slurp(out / "states" / "s1.txt"), "the page");
    EXPECT_EQ(ext.received("tool.record_stop")["params"], (json{{"session_id", session}}));
}

TEST_F(QuillaryTool, AFailedExportKeepsThePrivateRecoveryFile) {
    LiveExtension ext(port(), "inst-bad");
    auto session = start_session();
    ext.command({{"cmd", "record"}, {"trace", trace_with_state("s0")}});
    ASSERT_EQ(tool("record_start", session, "{}").code, 0);
    auto r = tool("record_stop", session, json{{"output", (home_.root() / "bundle").string()}}.dump());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    auto printed = json::parse(r.out);
    ASSERT_EQ(printed.size(), 3u) << r.out;
    EXPECT_EQ(printed["export_error"], "state id \"s0\" is not canonical (expected s1, s2, ...)");
    EXPECT_EQ(printed["message"], "Recording completed, but bundle export failed. The complete trace is saved at recovery_path.");
    fs::path kept = printed["recovery_path"].get<std::string>();
    EXPECT_EQ(kept.parent_path(), home_.path());
    EXPECT_EQ(tolva::daemon::testing::mode_of(kept), 0600u);
    auto saved = json::parse(tolva_test::slurp(kept));
    EXPECT_EQ(saved["states"][0]["id"], "s0");
    EXPECT_EQ(saved["stopped_by"], "cli_stop");
    EXPECT_FALSE(fs::exists(home_.root() / "bundle" / "trace.json"));
}

TEST(QuillaryToolChecks, EveryRefusalComesBeforeTheDaemon) {
    auto root = tolva_test::make_temp_dir("tqt");
    fs::create_directories(root / "exists");
    std::ofstream(root / "file") << "x";
    struct Case {
        std::string name, session, params, message;
    };
    // The kernel caps one argument at 128 KiB with its terminator, so the largest text a caller
    // can hand over is one byte under the limit; the command's own cap is checked directly below.
    std::string largest = "{}" + std::string(131069, ' ');
    const std::string vid = "vid_0123456789abcdef0123456789abcdef";
    std::vector<Case> cases{
        {"screenshot", std::string(257, 'a'), "{}", "an active session ID is required"},
        {"screenshot", "a/b", "{}", "an active session ID is required"},
        {"screenshot", "s1", "{", "decode tool params: "},
        {"screenshot", "s1", "[]", "params must be an object"},
        {"screenshot", "s1", R"({"session_id":"x"})", "unknown tool parameter: session_id"},
        {"screenshot", "s1", R"({"zeta":1,"Alpha":2})", "unknown tool parameter: Alpha"},
        {"video_list", "s1", R"({"browser":"b"})", "unknown tool parameter: browser"},
        {"record_await", "s1", R"({"timeout_ms":0})", "timeout_ms must be 1..300000"},
        {"record_await", "s1", R"({"timeout_ms":300001})", "timeout_ms must be 1..300000"},
        {"record_await", "s1", R"({"timeout_ms":1.5})", "timeout_ms must be 1..300000"},
        {"screenshot", "s1", R"({"tab_id":9007199254740992})", "invalid tab_id"},
        {"screenshot_read", "s1", R"({"capture_id":"c","offset":536870913})", "invalid offset"},
        {"screenshot_read", "s1", R"({"capture_id":"a b","offset":0})", "invalid capture_id"},
        {"screenshot", "s1", R"({"ref":5})", "ref must be a string"},
        {"screenshot", "s1", R"({"ref":"@e"})", "invalid element ref"},
        {"screenshot", "s1", R"({"ref":"e12345678901"})", "invalid element ref"},
        {"screenshot", "s1", R"({"ref":"E1"})", "invalid element ref"},
        {"record_start", "s1", R"({"url":"ftp://example.org/"})", "url must use HTTP(S) without credentials"},
        {"record_start", "s1", R"({"url":"https://u:p@example.org/"})", "url must use HTTP(S) without credentials"},
        {"record_start", "s1", R"({"purpose":1})", "invalid purpose"},
        {"record_start", "s1", R"({"max_page_tokens":65537})", "invalid max_page_tokens"},
        {"record_start", "s1", R"({"trace_version":4})", "trace_version must be 2 or 3"},
        {"record_stop", "s1", R"({"output":"rel"})", "output requires an absolute path without '..'"},
        {"record_stop", "s1", R"({"output":1})", "output path must be a string"},
        {"record_stop", "s1", json{{"output", (root / "a" / ".." / "b").string()}}.dump(), "output requires an absolute path without '..'"},
        {"record_stop", "s1", json{{"output", (root / "exists").string()}}.dump(), "record output must be a new bundle directory"},
        {"record_stop", "s1", json{{"output", (root / "t.json").string()}}.dump(), "--output " + (root / "t.json").string() + " is a JSON file path"},
        {"record_stop", "s1", json{{"output", (root / "none" / "b").string()}}.dump(), "record output parent must exist and be writable: "},
        {"video_status", "s1", R"({"recording_id":"vid_0123456789ABCDEF0123456789abcdef"})",
         "recording_id must be vid_ followed by 32 lowercase hex digits"},
        {"video_read", "s1", json{{"recording_id", vid}}.dump(), "video_read requires offset"},
        {"video_start", "s1", R"({"max_duration_ms":999})", "max_duration_ms must be 1000..600000"},
        {"video_start", "s1", R"({"quality":"best"})", "quality must be standard or clear"},
        {"video_start", "s1", R"({"request_id":"short"})", "invalid request_id"},
        {"video_stop", "s1", json{{"recording_id", vid}, {"overwrite", 1}}.dump(), "overwrite must be boolean"},
        {"video_save", "s1", json{{"recording_id", vid}}.dump(), "saving or overwriting video requires out"},
        {"video_stop", "s1", json{{"recording_id", vid}, {"out", (root / "exists").string()}, {"overwrite", true}}.dump(),
         "output exists or is a directory; choose a new path or overwrite explicitly"},
        {"video_stop", "s1", json{{"recording_id", vid}, {"out", (root / "file").string()}}.dump(),
         "output exists or is a directory; choose a new path or overwrite explicitly"},
        // Past every check, with no daemon to ask: the next step is the daemon.
        {"screenshot", "s1", largest, "ensure daemon is running"},
        {"record_stop", "s1", "{}", "ensure daemon is running"},
    };
    for (const auto& c : cases) {
        auto r = tolva_test::run_tolva({"quillary-tool", c.name, "--session", c.session, "--params", c.params}, root);
        EXPECT_EQ(r.code, 2) << c.params.substr(0, 200);
        EXPECT_EQ(r.out, "") << c.params.substr(0, 200);
        EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << c.params.substr(0, 200) << "\n" << r.err;
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".err", ".out", "exists", "file"})) << "no probe file left behind";
    std::error_code ec;
    fs::remove_all(root, ec);
}

TEST(QuillaryToolChecks, TheParamsCapCountsBytesBeforeParsing) {
    using tolva::cli::quillary_tool::dispatch;
    auto over = dispatch({"screenshot", "s1", "{" + std::string(131072, ' ')}, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "params exceed 128 KiB");
    auto at = dispatch({"screenshot", "s1", "[" + std::string(131071, ' ')}, false);
    ASSERT_FALSE(at);
    EXPECT_NE(at.error().message(), "params exceed 128 KiB");
}

}  // namespace
