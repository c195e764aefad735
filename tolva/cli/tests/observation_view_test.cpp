// Saved synchronization replies: reading them back, presenting live replies against a
// baseline, and the offline `view` command run as the real binary.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/cli/commands/observation_view.hpp"

namespace {

namespace fs = std::filesystem;
namespace ov = tolva::cli::observation_view;
using nlohmann::json;

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope,
// also when an ASSERT leaves the test early. Paths returned by write are valid no longer than the
// object.
struct TempDir {
    fs::path path = tolva_test::make_temp_dir("obs-view");
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is complete before its path is returned.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return path / name;
    }
};

// Turns success and failure into one string, so that a test can compare either with a single
// expectation. The error text is the full chain, which is why the prefix checks below see the
// outer message first.
std::string read_error(const fs::path& p) {
    auto r = ov::read_observation_file(p);
    return r ? std::string("ok") : r.error().chain();
}

// A baseline that qualifies for reuse by `reply_unchanged` in session "S".
json baseline() {
    // The baseline is stamped by the function under test rather than by hand. Its origin therefore
    // carries the session and a digest that match the observation, both of which a later reuse
    // depends on.
    json b = {{"context_id", "ctx-1"}, {"tab_id", 3}, {"observation", {{"text", "line"}, {"observation_id", "o1"}}}};
    ov::present_sync_reply(b, "S", std::nullopt);
    return b;
}
// An unchanged reply without an observation of its own. It qualifies because previous_context_id
// equals the baseline's context_id, ctx-1, and the tab is the same. Its own context is ctx-2,
// which the next reply in a chain has to name.
json reply_unchanged() {
    return {{"kind", "unchanged"}, {"history_complete", true}, {"changes", json::array()}, {"previous_context_id", "ctx-1"},
            {"context_id", "ctx-2"}, {"tab_id", 3}};
}

}  // namespace

TEST(ReadObservationFile, AcceptsRepliesAndRefusesTheRest) {
    TempDir dir;
    // Valid JSON is not enough: an array, a string and a null post are each refused with the same
    // message. The unparsable file after them gets a decode error instead.
    EXPECT_EQ(read_error(dir.write("a", "[1]")), "file contains no synchronization reply");
    EXPECT_EQ(read_error(dir.write("b", "\"x\"")), "file contains no synchronization reply");
    EXPECT_EQ(read_error(dir.write("c", "{\"post\": null}")), "file contains no synchronization reply");
    // rfind with position 0 is a prefix test. The rest of the message, which comes from further
    // down the chain, is left open.
    EXPECT_EQ(read_error(dir.write("d", "{} {}")).rfind("decode observation file: ", 0), 0u);
    EXPECT_EQ(read_error(dir.path / "missing").rfind("open observation file: No such file", 0), 0u);
    // An empty object is accepted, so no member is required at this stage, and a final newline
    // does no harm.
    EXPECT_EQ(*ov::read_observation_file(dir.write("e", "{}\n")), json::object());
    // A file with a post object yields that object alone. The member beside it is dropped.
    auto step = ov::read_observation_file(dir.write("f", R"({"post": {"tab_id": 4}, "other": 1})"));
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, json({{"tab_id", 4}}));
}

TEST(ReadObservationFile, SizeLimitIsExact) {
    TempDir dir;
    // A JSON object padded with trailing spaces to exactly the limit, then one byte more.
    std::string exact = "{}" + std::string(ov::max_observation_file_bytes - 2, ' ');
    EXPECT_EQ(read_error(dir.write("exact", exact)), "ok");
    // The content would still parse, as trailing spaces are allowed, so the refusal here comes
    // from the size alone.
    EXPECT_EQ(read_error(dir.write("over", exact + " ")), "observation file exceeds 32 MiB");
}

TEST(PresentSyncReply, StampsCapturesWithTheirDigest) {
    // The observation is present but null. It still counts as a capture, so the member's presence
    // decides and not its value. There is no context_id, which makes capture_context_id null.
    json r = {{"observation", nullptr}};
    ov::present_sync_reply(r, "S", baseline());
    EXPECT_EQ(r["observation_origin"], json({{"kind", "capture"},
                                             {"session_id", "S"},
                                             {"capture_context_id", nullptr},
                                             {"payload_sha256", ov::payload_digest(json(nullptr))}}));
    // SHA-256 of the four characters "null".
    EXPECT_EQ(ov::payload_digest(json(nullptr)), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
    // A baseline was supplied, but a reply that brings its own observation makes no attempt at
    // reuse and gets no cache_reuse member.
    EXPECT_FALSE(r.contains("cache_reuse"));

    // With neither an observation nor a baseline there is nothing to stamp, and the reply must
    // come back untouched.
    json plain = {{"kind", "changed"}};
    json before = plain;
    ov::present_sync_reply(plain, "S", std::nullopt);
    EXPECT_EQ(plain, before);
}

TEST(PresentSyncReply, ReusesOnlyTheExactUnchangedPredecessor) {
    json r = reply_unchanged();
    ov::present_sync_reply(r, "S", baseline());
    EXPECT_EQ(r["cache_reuse"], json({{"used", true}, {"reason", "exact_unchanged_predecessor"}}));
    // The reply had no observation, so the baseline's is copied into it.
    EXPECT_EQ(r["observation"], baseline()["observation"]);
    EXPECT_EQ(r["observation_origin"]["kind"], "reused");
    // The origin names the context in which the page was captured, ctx-1, and not the reply's own
    // ctx-2.
    EXPECT_EQ(r["observation_origin"]["capture_context_id"], "ctx-1");

    // A reuse can be reused again: its origin keeps the first capture's digest.
    json again = reply_unchanged();
    // The new baseline r has context ctx-2, so the reply must name that one as its predecessor,
    // not ctx-1.
    again["previous_context_id"] = "ctx-2";
    ov::present_sync_reply(again, "S", r);
    EXPECT_EQ(again["cache_reuse"]["used"], true);

    // Each case starts from a pair that qualifies and spoils it in one place, in either the reply
    // or the baseline. The fractional tab needs care: json compares 3.0 and 3 as equal, so plain
    // equality would let it pass. The edited text leaves the other members intact and no longer
    // fits the recorded digest.
    struct Case {
        const char* what;
        void (*spoil)(json& reply, json& base);
    } cases[] = {
        {"other kind", [](json& reply, json&) { reply["kind"] = "changed"; }},
        {"history incomplete", [](json& reply, json&) { reply["history_complete"] = false; }},
        {"changes", [](json& reply, json&) { reply["changes"] = json::array({1}); }},
        {"other predecessor", [](json& reply, json&) { reply["previous_context_id"] = "ctx-0"; }},
        {"fractional tab", [](json& reply, json&) { reply["tab_id"] = 3.0; }},
        {"other session", [](json&, json& base) { base["observation_origin"]["session_id"] = "T"; }},
        {"no text", [](json&, json& base) { base["observation"].erase("text"); }},
        {"filtered", [](json&, json& base) { base["presentation"] = {{"filtered", true}}; }},
        {"edited", [](json&, json& base) { base["observation"]["text"] = "changed"; }},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, so that one spoiled member does not carry over into the
        // next.
        json reply = reply_unchanged(), base = baseline();
        c.spoil(reply, base);
        ov::present_sync_reply(reply, "S", base);
        EXPECT_EQ(reply["cache_reuse"], json({{"used", false}, {"reason", "no_exact_unchanged_predecessor"}})) << c.what;
        // A refused reuse must not leave half of the work behind: no observation is copied and no
        // origin is written.
        EXPECT_FALSE(reply.contains("observation")) << c.what;
        EXPECT_FALSE(reply.contains("observation_origin")) << c.what;
    }
    json reply = reply_unchanged(), base = baseline();
    // The string yes does not count as filtered, unlike the boolean true in the case above, so the
    // reuse goes ahead.
    base["presentation"] = {{"filtered", "yes"}};
    ov::present_sync_reply(reply, "S", base);
    EXPECT_EQ(reply["cache_reuse"]["used"], true);
}

namespace {

// Runs the real command on a saved file, with the file's directory as home and no daemon. On a
// failed run it returns null, so the output is not parsed and the exit code expectation is what
// reports the problem.
json view(const fs::path& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"view", file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = tolva_test::run_tolva(args, file.parent_path());
    EXPECT_EQ(o.code, 0) << o.err;
    return o.code == 0 ? json::parse(o.out) : json();
}

std::string numbered_lines(int n, int x_at) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += (i == x_at || i == x_at + 100 ? "x" : "l") + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(View, WindowsAroundTheFirstMatch) {
    TempDir dir;
    auto file = dir.write("r.json", json({{"observation", {{"text", numbered_lines(300, 50)}}}, {"tab_id", 2}}).dump());
    struct Case {
        std::vector<std::string> args;
        // Both ends are inclusive. A start of 301, past the last line, gives an empty window,
        // written as an end one below the start: 300.
        int start, end;
        bool partial;
    } cases[] = {
        {{}, 1, 120, true},
        {{"--find", "x"}, 38, 157, true},
        {{"--find", "x", "--line-count", "5"}, 46, 50, true},
        {{"--find", "x", "--line-count", "1"}, 50, 50, true},
        {{"--find", "x", "--start-line", "10"}, 10, 129, true},
        {{"--start-line", "301"}, 301, 300, true},
    };
    for (const auto& c : cases) {
        json v = view(file, c.args);
        EXPECT_EQ(v["start_line"], c.start) << c.args.size();
        EXPECT_EQ(v["end_line"], c.end);
        EXPECT_EQ(v["partial_view"], c.partial);
        EXPECT_EQ(v["total_lines"], 300);
        if (!c.args.empty() && c.args[0] == "--find") EXPECT_EQ(v["matching_lines"], json({50, 150}));
    }
    // A search without a match falls back to the start of the text and says so in no_match. The
    // list of matches is empty but present.
    json v = view(file, {"--find", "nothing"});
    EXPECT_EQ(v["no_match"], true);
    EXPECT_EQ(v["matching_lines"], json::array());
    EXPECT_EQ(v["start_line"], 1);
    EXPECT_EQ(v["source_file"], file.string());
    EXPECT_EQ(v["browser_calls"], 0);
    EXPECT_EQ(v["historical"], true);
    EXPECT_EQ(v["tab_id"], 2);
    // The file has no observation_id, and the view prints null for it instead of leaving the
    // member out.
    EXPECT_EQ(v["observation_id"], nullptr);
}

TEST(View, LinesAndTheFullRecord) {
    TempDir dir;
    auto file = dir.write("step.json", json({{"post",
                                               {{"context_id", "c"},
                                                {"observation", {{"text", "a\r\nb\n"}, {"truncated", false}, {"observation_id", "o"}}}}}})
                                                .dump());
    // The search text begins with a space. Had it been trimmed to a, it would match the first
    // line, so no_match shows that it is used as given.
    auto o = tolva_test::run_tolva({"view", file.string(), "--find", " a"}, dir.path);
    EXPECT_EQ(o.code, 0) << o.err;
    // The saved text a, CR LF, b, LF counts as two lines: the CR is dropped and the final newline
    // does not open a third line. Members the file lacks, such as changes and tab_id, appear as
    // null.
    EXPECT_EQ(o.out, R"({
  "browser_calls": 0,
  "capture_truncated": false,
  "changes": null,
  "end_line": 2,
  "historical": true,
  "matching_lines": [],
  "no_match": true,
  "observation_id": "o",
  "observation_origin": null,
  "partial_view": false,
  "source_context_id": "c",
  "source_file": ")" + file.string() + R"(",
  "start_line": 1,
  "tab_id": null,
  "text": "a\nb",
  "total_lines": 2,
  "warning": "Historical local view; no new action context. Missing/truncated lines are unknown. Validate live state before acting; a new view does not refresh refs."
}
)");
    // An empty text has no lines at all, so the window is 1 to 0. It is still not partial, because
    // nothing was left out.
    auto empty = dir.write("empty.json", R"({"observation": {"text": ""}})");
    json v = view(empty);
    EXPECT_EQ(v["total_lines"], 0);
    EXPECT_EQ(v["start_line"], 1);
    EXPECT_EQ(v["end_line"], 0);
    EXPECT_EQ(v["text"], "");
    EXPECT_EQ(v["partial_view"], false);
    EXPECT_EQ(view(file, {"--find", "ABC"})["no_match"], true);
}

TEST(View, Refusals) {
    TempDir dir;
    // Has no observation. The first case combines it with a blank search text, and the expected
    // message shows that the missing observation is reported before the blank --find.
    auto unchanged = dir.write("u.json", R"({"kind": "unchanged"})");
    auto ok = dir.write("ok.json", R"({"observation": {"text": "abc"}})");
    struct Case {
        std::vector<std::string> args;
        // Problems with the file or a blank search text give 2, while a line count or start line
        // outside its range gives 1. The accepted ends are not tested here: 2001 and 0 are merely
        // refused.
        int code;
        const char* message;
    } cases[] = {
        {{"view", unchanged.string(), "--find", "  "}, 2, "file has no VOM; view its baseline file or synchronize with --baseline"},
        {{"view", ok.string(), "--find", "  "}, 2, "--find must not be empty"},
        {{"view", (dir.path / "none.json").string()}, 2, "open observation file"},
        {{"view", ok.string(), "--line-count", "2001"}, 1, "2001"},
        {{"view", ok.string(), "--start-line", "0"}, 1, "0"},
    };
    for (const auto& c : cases) {
        auto o = tolva_test::run_tolva(c.args, dir.path);
        EXPECT_EQ(o.code, c.code) << c.message << o.err;
        EXPECT_EQ(o.out, "");
        // Just a part of the message is compared, so a case can name the decisive words, or the
        // rejected number, without repeating the rest.
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}
