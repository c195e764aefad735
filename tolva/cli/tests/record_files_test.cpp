// The files of a recording: the session state, the recovery copy, the bundle export with its
// rollback, and the output directory check, on a real disk in a private home.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/cli/commands/record_export.hpp"
#include "tolva/cli/commands/record_recovery.hpp"
#include "tolva/cli/commands/record_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = tolva::protocol::tools;
namespace rec = tolva::cli::record;
namespace state = tolva::cli::record_state;
namespace recovery = tolva::cli::record_recovery;
using nlohmann::json;

// Drives the recording's file code against a real temporary directory and compares exact folder
// listings, file bytes and error strings. The fixture gives each test a fresh root, points
// TOLVA_HOME into it and names a bundle folder without creating it, so a test first plants
// whatever the export should meet there. Traces come from small builders that derive each page
// body from its state id, which tells an exported file from a planted one. The session state and
// recovery calls take no path and find their files through the environment variable, so they
// depend on the fixture's setup having run.
pt::TraceV3 trace_with(std::vector<std::string> ids) {
    pt::TraceV3 t;
    t.recorded_at = "2026-12-17T10:00:00Z";
    t.entry.start_url = "https://example.org/";
    t.recorder = {"0.4.1", 2};
    for (auto& id : ids) t.states.push_back({id, "https://example.org/" + id, std::nullopt, "body of " + id, false});
    return t;
}

pt::RecordedTrace v3(std::vector<std::string> ids) { return pt::RecordedTrace{trace_with(std::move(ids))}; }

// Makes missing parent folders first, since opening a stream does not. The stream is a temporary,
// so the text is flushed and the file closed by the end of the statement and the code under test
// sees it whole.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Lists one level only and sorts, because directory iteration has no fixed order. Sorting is by
// byte, so ".tolva-record-export.lock" comes before "states" and "s01.txt" before "s1.txt". A
// missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tolva_test::make_temp_dir("trf");
        ::setenv("TOLVA_HOME", (root_ / "home").c_str(), 1);
        dir_ = root_ / "bundle";
    }
    void TearDown() override {
        std::error_code ec;
        // A folder without owner permissions could not be emptied by the removal below. The error
        // code overloads keep a test that never made the states folder from throwing here.
        fs::permissions(dir_ / "states", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    // Flattens the result to one string, "ok" or the whole error chain, so success and failure are
    // checked by the same comparison.
    std::string export_error(const fs::path& dir, const pt::RecordedTrace& t) {
        auto r = rec::bundle::export_trace_bundle(dir, t);
        return r ? std::string("ok") : r.error().chain();
    }
    fs::path home() const { return root_ / "home"; }
    fs::path root_, dir_;
};

TEST_F(RecordFiles, AVersion3ExportReplacesStatesAndRemovesOnlyCanonicalStaleOnes) {
    put(dir_ / "states" / "s3.txt", "old three");
    put(dir_ / "states" / "s1.txt", "old one");
    put(dir_ / "states" / "notes.txt", "mine");
    // The leading zero makes this name non-canonical, so it must survive like notes.txt. s3.txt is
    // canonical but absent from the new trace {s1, s2}, so it is the one file that goes.
    put(dir_ / "states" / "s01.txt", "not canonical");
    auto r = rec::bundle::export_trace_bundle(dir_, v3({"s1", "s2"}));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->version, 3u);
    EXPECT_EQ(*r->states_dir, dir_ / "states");
    EXPECT_EQ(names_in(dir_ / "states"), (std::vector<std::string>{"notes.txt", "s01.txt", "s1.txt", "s2.txt"}));
    EXPECT_EQ(tolva_test::slurp(dir_ / "states" / "s1.txt"), "body of s1");
    // The lock file stays behind after a finished export, so listings of a bundle have to expect
    // it; any leftover staging name would fail this comparison.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".tolva-record-export.lock", "states", "trace.json"}));
    std::string text = tolva_test::slurp(dir_ / "trace.json");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\n  \"version\": 3,\n"), std::string::npos) << text;
    auto doc = json::parse(text);
    // The body is stored in the page file and the JSON carries just its name. The state's third
    // field was nullopt and appears as no key at all, not as null.
    EXPECT_EQ(doc["states"][1], (json{{"id", "s2"}, {"url", "https://example.org/s2"}, {"page", "s2.txt"}, {"truncated", false}}));
    EXPECT_EQ(doc["stopped_by"], "user_finish");
}

TEST_F(RecordFiles, TraceWithoutStatesAndVersion2OverAVersion3Bundle) {
    // With no states in the trace every canonical file is stale, so s4.txt goes while the folder
    // itself stays.
    put(dir_ / "states" / "s4.txt", "old");
    ASSERT_EQ(export_error(dir_, v3({})), "ok");
    EXPECT_TRUE(names_in(dir_ / "states").empty());
    EXPECT_EQ(json::parse(tolva_test::slurp(dir_ / "trace.json"))["states"], json::array());

    ASSERT_EQ(export_error(dir_, v3({"s1"})), "ok");
    pt::TraceV2 old;
    old.recorded_at = "2026-12-17T10:00:00Z";
    old.entry.start_url = "https://example.org/";
    // A version 2 trace has no state files, so exporting it over the bundle just written must also
    // clear that bundle's s1.txt, or the folder would mix two recordings.
    auto r = rec::bundle::export_trace_bundle(dir_, pt::RecordedTrace{old});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->version, 2u);
    EXPECT_FALSE(r->states_dir);
    EXPECT_TRUE(r->no_state_files);
    EXPECT_TRUE(names_in(dir_ / "states").empty());
    // Version 2 JSON has no version key, whereas version 3 writes the number 3.
    EXPECT_FALSE(json::parse(tolva_test::slurp(dir_ / "trace.json")).contains("version"));
}

TEST_F(RecordFiles, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::string> ids;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{{"s0"}, "state id \"s0\" is not canonical (expected s1, s2, ...)"},
                                           {{"s01"}, "state id \"s01\" is not canonical (expected s1, s2, ...)"},
                                           {{"s"}, "state id \"s\" is not canonical (expected s1, s2, ...)"},
                                           {{"S1"}, "state id \"S1\" is not canonical (expected s1, s2, ...)"},
                                           {{"s1a"}, "state id \"s1a\" is not canonical (expected s1, s2, ...)"},
                                           {{"../s1"}, "state id \"../s1\" is not canonical (expected s1, s2, ...)"},
                                           {{"s2", "s2"}, "duplicate state id \"s2\""}}) {
        EXPECT_EQ(export_error(dir_, v3(c.ids)), c.error);
        // The ids are checked before the folder is made or locked, so not even the lock file may
        // exist. This holds for each row, as the rows share one dir_.
        EXPECT_FALSE(fs::exists(dir_));
    }
    auto t = trace_with({"s1"});
    // The number is checked as well as the type: a TraceV3 object that claims version 4 is
    // refused.
    t.version = 4;
    EXPECT_EQ(export_error(dir_, pt::RecordedTrace{t}), "trace version 4 is not supported (expected 3)");

    fs::create_directories(dir_ / "trace.json");
    EXPECT_EQ(export_error(dir_, v3({"s1"})), "trace JSON " + (dir_ / "trace.json").string() + " is not a regular file");
    // This refusal comes after the lock is taken, hence the lock file, but before the states
    // folder is created.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".tolva-record-export.lock", "trace.json"}));
    // Now both targets are blocked by directories. The state file is the one reported, which fixes
    // the order of the checks: state targets first, then trace.json.
    fs::create_directories(dir_ / "states" / "s1.txt");
    EXPECT_EQ(export_error(dir_, v3({"s1"})),
              "state observation " + (dir_ / "states" / "s1.txt").string() + " is not a regular file");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".tolva-record-export.lock", "states", "trace.json"}));
}

TEST_F(RecordFiles, AStaleDirectoryRollsTheCommitBack) {
    ASSERT_EQ(export_error(dir_, v3({"s1", "s2"})), "ok");
    std::string before = tolva_test::slurp(dir_ / "trace.json");
    // A directory under a stale state's name passes the checks on the new files, since s4 is not
    // in the new trace, and makes the export fail at the removal of stale states.
    fs::create_directories(dir_ / "states" / "s4.txt");
    put(dir_ / "states" / "s3.txt", "old three");
    auto t = trace_with({"s1"});
    // The changed body makes the rollback visible: with the old text, a restored s1.txt and a
    // replaced one would look the same.
    t.states[0].body = "new body";
    std::string error = export_error(dir_, pt::RecordedTrace{t});
    // Matched only up to the "s" of the file name, so the test does not depend on which stale
    // entry the error names.
    EXPECT_NE(error.find("stale state " + (dir_ / "states").string() + "/s"), std::string::npos) << error;
    EXPECT_EQ(tolva_test::slurp(dir_ / "trace.json"), before);
    EXPECT_EQ(tolva_test::slurp(dir_ / "states" / "s1.txt"), "body of s1");
    // s3.txt is an ordinary stale file that could have been removed before the failure; it must be
    // there again with its old content.
    EXPECT_EQ(tolva_test::slurp(dir_ / "states" / "s3.txt"), "old three");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".tolva-record-export.lock", "states", "trace.json"}));
    EXPECT_EQ(names_in(dir_ / "states"), (std::vector<std::string>{"s1.txt", "s2.txt", "s3.txt", "s4.txt"}));
}

TEST_F(RecordFiles, AStatesLinkIsNeverFollowedToDeleteFiles) {
    // Someone else's files, reachable only through a link planted as the states folder.
    put(root_ / "elsewhere" / "s1.txt", "not the bundle's");
    fs::create_directories(dir_);
    fs::create_directory_symlink(root_ / "elsewhere", dir_ / "states");
    pt::TraceV2 old;
    old.recorded_at = "x";
    // Both exports below have no states to write and would only clear stale ones, so following the
    // link would delete the s1.txt in the other folder.
    std::string v2_error = export_error(dir_, pt::RecordedTrace{old});
    EXPECT_EQ(v2_error, "states directory " + (dir_ / "states").string() + " must not be a symlink");
    EXPECT_EQ(export_error(dir_, v3({})), v2_error);
    EXPECT_EQ(tolva_test::slurp(root_ / "elsewhere" / "s1.txt"), "not the bundle's");
}

TEST_F(RecordFiles, AnUnwritableStatesFolderFailsOnTheFirstStateAndLeavesNoStaging) {
    // Permission bits do not stop root, so the export would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    fs::create_directories(dir_);
    // The owner can still list and enter the folder but cannot create names in it.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    std::string error = export_error(dir_, v3({"s1"}));
    // Restored here because TearDown only loosens the states folder inside, not the bundle folder
    // itself.
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_NE(error.find("create"), std::string::npos) << error;
    EXPECT_TRUE(names_in(dir_).empty() || names_in(dir_) == std::vector<std::string>{".tolva-record-export.lock"});
}

// Odd runs export {s1} and even runs {s1, s2}, so each kind treats the other's files differently
// and overlapping runs could delete or replace each other's work. Which run ends last is open, so
// the contents of the states folder are not compared.
TEST_F(RecordFiles, TwoExportsIntoOneFolderRunOneAfterTheOther) {
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return export_error(dir_, v3(i % 2 ? std::vector<std::string>{"s1"} : std::vector<std::string>{"s1", "s2"})); }));
    for (auto& r : runs) EXPECT_EQ(r.get(), "ok");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".tolva-record-export.lock", "states", "trace.json"}));
}

TEST_F(RecordFiles, OutputDirectoryCheck) {
    auto error = [](const fs::path& p) {
        auto r = rec::check_output_dir(p);
        return r ? std::string("ok") : r.error().chain();
    };
    auto previous = fs::current_path();
    fs::current_path(root_);
    // The current folder belongs to the whole process. The destructor puts it back however the
    // test body ends, and before TearDown deletes the folder.
    struct Back {
        fs::path dir;
        ~Back() { fs::current_path(dir); }
    } back{previous};
    const std::string json_tail = " is a JSON file path; Trace v3 writes a bundle directory (`<dir>/trace.json` and `<dir>/states/`), "
                                  "not a single file. Use `--output trace` or another directory.";
    EXPECT_EQ(error("trace"), "ok");
    // A name that is only a leading dot and letters has no extension in std::filesystem terms, so
    // ".json" passes; "trace.jsonl" passes because its extension is a different one.
    EXPECT_EQ(error(".json"), "ok");
    EXPECT_EQ(error("trace.jsonl"), "ok");
    EXPECT_EQ(error("trace.json"), "--output trace.json" + json_tail);
    EXPECT_EQ(error("out/TRACE.Json"), "--output out/TRACE.Json" + json_tail);
    put(root_ / "file", "x");
    EXPECT_EQ(error("file"), "--output file is not a directory; Trace v3 writes a bundle directory (`<dir>/trace.json` and "
                             "`<dir>/states/`). Use `--output trace`.");
    put(root_ / "run.JSON", "x");
    // This path exists as a regular file yet gets the JSON message, not the "is not a directory"
    // one, so the name is judged before the file type.
    EXPECT_EQ(error("run.JSON"), "--output run.JSON" + json_tail);
    fs::create_directories(root_ / "dir");
    EXPECT_EQ(error("dir"), "ok");
    fs::create_directory_symlink(root_ / "dir", root_ / "link");
    // Refused although the link leads to a usable directory.
    EXPECT_EQ(error("link"), "--output link must not be a symlink");
    // A path that does not exist is fine, as "trace" showed, but other lookup failures are
    // reported. Here a regular file stands where a parent folder is needed, which is ENOTDIR, 20
    // on Linux.
    EXPECT_EQ(error("file/below"), "inspect --output file/below: Not a directory (os error 20)");
}

TEST_F(RecordFiles, SessionStateFile) {
    auto read_error = [] {
        auto r = state::read();
        return r ? "ok:" + r->session_id : r.error().error.chain();
    };
    EXPECT_EQ(read_error(), "no recording in progress; run `tolva record start` first");
    ASSERT_TRUE(state::write("abcd"));
    auto text = tolva_test::slurp(home() / "record-session.json");
    // Four line ends mean indented JSON with a final newline: one after the opening brace, one
    // after each of the two fields and one after the closing brace.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(read_error(), "ok:abcd");
    auto again = state::write("efgh");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "a recording is already in progress; run `tolva record stop` first");
    // Clearing names the session it means, so a command holding another id cannot erase the state
    // of the running one.
    state::clear_session("efgh");
    EXPECT_EQ(read_error(), "ok:abcd");
    state::clear_session("abcd");
    EXPECT_EQ(read_error(), "no recording in progress; run `tolva record start` first");

    struct Case {
        std::string text;
        std::string expect;
    };
    const std::string parse = "parse " + (home() / "record-session.json").string();
    // Unknown keys are ignored and an array is read by position as id, then start time. A repeated
    // key, a wrong type, a missing field and text after the value are all parse errors. Only the
    // prefix is compared, leaving the parser's detail free.
    for (const auto& c : std::vector<Case>{
             {R"({"session_id":"a","started_at":"1","extra":1})", "ok:a"},
             {R"( ["b","2"] )", "ok:b"},
             {R"({"session_id":"a","session_id":"b","started_at":"1"})", parse},
             {R"({"session_id":"a","started_at":1})", parse},
             {R"({"session_id":"a"})", parse},
             {R"(["a"])", parse},
             {R"({"session_id":"a","started_at":"1"} x)", parse}}) {
        put(home() / "record-session.json", c.text);
        std::string got = read_error();
        EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.text;
    }
    fs::remove(home() / "record-session.json");
    // A directory in the file's place cannot be read, yet it still occupies the name, so a new
    // start is refused.
    fs::create_directories(home() / "record-session.json");
    EXPECT_EQ(read_error().substr(0, 5), "read ");
    EXPECT_EQ(state::write("x").error().chain(), "a recording is already in progress; run `tolva record stop` first");
}

TEST_F(RecordFiles, TwoStartsAtOnceLeaveOneState) {
    std::vector<std::future<bool>> runs;
    // Forced onto threads of their own so that the writes can overlap. The sum below counts the
    // successes: a separate "exists?" test before writing could let two through.
    for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [i] { return bool(state::write("s" + std::to_string(i))); }));
    int written = 0;
    for (auto& r : runs) written += r.get();
    EXPECT_EQ(written, 1);
}

TEST_F(RecordFiles, RecoveryFile) {
    EXPECT_FALSE(recovery::exists());
    auto none = recovery::load();
    ASSERT_TRUE(none);
    // No file is a success holding an empty optional, not an error, so callers test twice: the
    // result, then the value.
    EXPECT_FALSE(*none);
    pt::TraceV2 old;
    old.recorded_at = "2026";
    old.entry.start_url = "https://example.org/";
    ASSERT_TRUE(recovery::save(v3({"s1"})));
    // Unlike the session state, a second save replaces the first.
    ASSERT_TRUE(recovery::save(pt::RecordedTrace{old}));
    auto loaded = recovery::load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, pt::RecordedTrace{old});
    struct stat st {};
    ::stat((home() / "record-recovery.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(home()), (std::vector<std::string>{"record-recovery.json", "run"}));

    const std::string parse = "parse " + (home() / "record-recovery.json").string();
    auto text = tolva_test::slurp(home() / "record-recovery.json");
    // Trailing blanks and newlines are accepted, but a second JSON value after the first is a
    // parse error.
    put(home() / "record-recovery.json", text + "  \n\n");
    EXPECT_TRUE(recovery::load());
    put(home() / "record-recovery.json", text + "{}");
    EXPECT_EQ(recovery::load().error().chain().substr(0, parse.size()), parse);
    recovery::clear();
    EXPECT_FALSE(recovery::exists());
    // Clearing again with nothing there must be harmless.
    recovery::clear();
    fs::create_directories(home() / "record-recovery.json");
    EXPECT_TRUE(recovery::exists());
    EXPECT_EQ(recovery::load().error().chain().substr(0, 5), "read ");
}

TEST_F(RecordFiles, ExportWithRecoveryKeepsTheTraceOnlyWhenTheExportFails) {
    ASSERT_TRUE(rec::bundle::export_with_recovery(dir_, v3({"s1"})));
    EXPECT_FALSE(recovery::exists());
    // A directory named trace.json makes the export fail after the trace is already in hand.
    fs::create_directories(root_ / "bad" / "trace.json");
    auto failed = rec::bundle::export_with_recovery(root_ / "bad", v3({"s1"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "export failed; the recorded trace was saved and can be recovered with `tolva record stop --output <dir>`");
    // The kept copy must equal the full trace, bodies included, or recovery would lose pages.
    auto kept = recovery::load();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, v3({"s1"}));
}

}  // namespace
