// `video` and the owned video tools as they really run: the real tolva binary (or the library
// function the desktop's tool command calls) through the real daemon to the scripted extension,
// which serves a recording's bytes in slices.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/digest.hpp"
#include "run_tolva.hpp"
#include "tolva/cli/commands/video.hpp"
#include "tolva/cli/quillary_tool/owned_video.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tolva::daemon::testing::LiveExtension;
using tolva_test::Outcome;

// The recording that serve() offers by default. The other ID stands for a second recording or for
// a cache file whose name and content disagree.
constexpr const char* kId = "vid_0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "vid_fedcba9876543210fedcba9876543210";
// A text distinct enough to search for: the tests look for it in printed output and in files to
// show where the capability ends up.
constexpr const char* kCapability = "cap-SECRET-7f3a9e";
// That is 614400 bytes: two full slices of 262144 and a last one of 90112, so the end of the data
// does not fall on a slice boundary.
constexpr std::size_t kBlob = 600 * 1024;  // three slices of at most 256 KiB

// The bytes expected from the scripted extension, to which the tests compare what was saved or
// read. Byte i is (7 * i + 3) % 256, so the data starts 3, 10, 17; a change here needs the same
// change in the extension's script.
std::string blob(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((7 * i + 3) % 256);
    return s;
}

// Expiry is in milliseconds since the epoch and is taken from the real clock, because a command
// removes cached recordings whose expiry has passed.
std::uint64_t in_an_hour() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(now.count()) + 3600 * 1000;
}

// A complete recording document as the extension would send it. `stop_reason`, `error` and
// `started_at` are left out on purpose, since they may be absent; tests that need them add them to
// the result.
json recording(const std::string& id, const std::string& session, const char* state = "recording") {
    return {{"recording_id", id}, {"session_id", session}, {"tab_id", 7},       {"title", "Task"},
            {"state", state},     {"quality", "standard"}, {"created_at", 1000}, {"expires_at", in_an_hour()},
            {"max_duration_ms", 60000}, {"duration_ms", 0}, {"byte_size", 0},   {"width", 1280},
            {"height", 720},      {"frames", 10},          {"dropped_frames", 0}, {"exported", false}};
}

// Sorted because a directory iterator gives its entries in no particular order.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every file under `root` except the grant cache, which is where the capability belongs.
std::string files_outside_cache(const fs::path& root) {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // The prefix must match the names that cache_file() builds. The walk covers the whole
        // tree, so files saved in the work directory are searched as well.
        if (!e.is_regular_file() || e.path().filename().string().starts_with("video-")) continue;
        all += tolva_test::slurp(e.path());
    }
    return all;
}

// An ID is "vid_" and 32 lower-case hex digits, 36 characters in all. The refused ones break one
// rule each: upper case, 35 characters, 37 characters, another prefix, and a letter beyond f.
TEST(VideoCache, RecordingIdRuleAndBothFormsOfAbsentMembers) {
    namespace video = tolva::cli::video;
    EXPECT_TRUE(video::valid_recording_id(kId));
    for (std::string bad : {std::string("vid_0123456789ABCDEF0123456789ABCDEF"), std::string(kId).substr(0, 35),
                            std::string(kId) + "0", std::string("vix_0123456789abcdef0123456789abcdef"),
                            std::string("vid_0123456789abcdeg0123456789abcdef")})
        EXPECT_FALSE(video::valid_recording_id(bad)) << bad;

    json grant{{"browser", "b"}, {"recording", recording(kId, "s")}, {"capability", "c"}};
    auto absent = video::parse_cached_grant(grant.dump());
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->recording.stop_reason);
    // A null member must read the same as an absent one, so both parsed grants have to compare
    // equal.
    grant["recording"]["stop_reason"] = nullptr;
    grant["recording"]["started_at"] = nullptr;
    auto nulls = video::parse_cached_grant(grant.dump());
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, *absent);
    // Unlike the members above, the capability is required: a grant without it does not parse.
    grant.erase("capability");
    EXPECT_FALSE(video::parse_cached_grant(grant.dump()));
}

// Runs the real binary against a live daemon in a home of its own. A test connects a
// LiveExtension, starts a session, tells the extension through serve() what to offer, and then
// issues commands with tolva().
class CliVideo : public tolva::daemon::testing::LiveDaemon {
protected:
    void SetUp() override {
        // The base must be set up first: the work directory below is made under the home it
        // provides.
        LiveDaemon::SetUp();
        ::setenv("TOLVA_AUTO_START", "0", 1);
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    Outcome tolva(const std::vector<std::string>& args) { return tolva_test::run_tolva_inherit(args, home_.root(), {}, work_); }
    // Scripts the extension to offer one recording for this session. It has to come after
    // start_session(), whose ID goes into the recording.
    void serve(LiveExtension& ext, const std::string& session, json extra = json::object()) {
        json cmd{{"cmd", "video"},       {"browser", "inst-v"}, {"capability", kCapability},
                 {"recording", recording(kId, session)}, {"bytes", kBlob}, {"chunk", 262144}};
        // Merged last, so a member of `extra` replaces the default of the same name as a whole: a
        // test that passes "recording" must give the complete document.
        cmd.update(extra);
        ext.command(cmd);
    }
    // Cached grants are named after the recording ID, which is what lets tests plant files under a
    // chosen ID.
    fs::path cache_file(const std::string& id) const { return home_.path() / ("video-" + id + ".json"); }
    // Serves one failed recording with these texts and returns what a terminal shows of it
    // through `status`, `list` and `stop`, by subcommand, line ends as written.
    std::vector<std::pair<std::string, std::string>> failed_on_terminal(LiveExtension& ext, const std::string& session,
                                                                        const std::string& error,
                                                                        const std::string& stop_reason) {
        json failed = recording(kId, session, "failed");
        failed["error"] = error;
        failed["stop_reason"] = stop_reason;
        serve(ext, session, {{"recording", failed}});
        // These runs do not go through tolva(), so the setting made in SetUp is passed along
        // explicitly.
        const auto env = tolva_test::inherited_environment({"TOLVA_AUTO_START=0"});
        std::vector<std::pair<std::string, std::string>> shown;
        for (const auto& args : std::vector<std::vector<std::string>>{{"video", "status", "--recording", kId},
                                                                      {"video", "list"},
                                                                      {"video", "stop", "--recording", kId}}) {
            std::string out = tolva_test::run_tolva_on_terminal(args, env).out;
            // A terminal turns each line feed into CR LF. Undoing that lets callers compare with
            // plain "\n", while a carriage return without a line feed after it stays visible.
            for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
            shown.emplace_back(args[1], std::move(out));
        }
        return shown;
    }

    // The directory in which tolva() runs commands, so a relative --out lands here. It starts
    // empty, which lets a test detect leftovers by listing it.
    fs::path work_;
};

// Follows one recording through its whole life. Each command's output and errors are added to
// `shown`, which is searched for the capability at the end; a step added here should do the same.
// received() hands over frames in order, so each expected frame has to be taken before the next
// one is checked.
TEST_F(CliVideo, StartStatusStopSaveListDiscardWithoutShowingTheCapability) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    serve(ext, session);
    std::string shown;

    auto started = tolva({"video", "start", "--session", session});
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_EQ(started.out, std::string(kId) + " \u00b7 Recording \u00b7 0.0s \u00b7 0 bytes\n");
    auto start_frame = ext.received("tool.video");  // the protocol check comes first
    EXPECT_EQ(start_frame["params"]["action"], "capabilities");
    auto start_call = ext.received("tool.video");
    EXPECT_EQ(start_call["params"]["action"], "start");
    EXPECT_EQ(start_call["params"]["request_id"].get<std::string>().size(), 36u);
    // The file holds the capability, so it must be readable and writable by its owner and nobody
    // else.
    EXPECT_EQ(tolva::daemon::testing::mode_of(cache_file(kId)), 0600u);
    // The capability has to be in the cache; otherwise finding it nowhere else at the end would
    // prove nothing.
    EXPECT_NE(tolva_test::slurp(cache_file(kId)).find(kCapability), std::string::npos);
    shown += started.out + started.err;

    // The cached grant addresses the recording without a listing.
    auto status = tolva({"-v", "video", "status", "--recording", kId});
    ASSERT_EQ(status.code, 0) << status.err;
    auto status_call = ext.received("tool.video");
    EXPECT_EQ(status_call["params"]["action"], "status");
    EXPECT_EQ(status_call["params"]["capability"], kCapability);
    EXPECT_EQ(status_call["params"]["browser"], "inst-v");
    shown += status.out + status.err;

    // With --out, stopping also saves: the command stops the recording, reads its slices, writes
    // the file and reports it as exported.
    auto stopped = tolva({"-v", "video", "stop", "--recording", kId, "--out", "clip.mp4"});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, std::string(kId) + " \u00b7 Ready \u00b7 2.5s \u00b7 614400 bytes\n"
                               "stop reason: user; completeness: Some(Complete)\nsaved: clip.mp4\n");
    const auto saved = work_ / "clip.mp4";
    const std::string expected = blob(kBlob);
    // Digests are compared instead of contents, so that a mismatch prints two short strings and
    // not 600 KiB of binary data.
    EXPECT_EQ(common::crypto::to_hex(common::crypto::sha256(tolva_test::slurp(saved))),
              common::crypto::to_hex(common::crypto::sha256(expected)));
    EXPECT_EQ(tolva::daemon::testing::mode_of(saved), 0600u);
    // The finished file is alone in the directory, so no temporary file was left beside it.
    EXPECT_EQ(entries(work_), std::vector<std::string>{"clip.mp4"});
    std::vector<std::string> actions;
    std::vector<std::uint64_t> offsets;
    // Takes every remaining frame until none arrives for 1.5 seconds, when received() gives null.
    // This also catches calls that should not have been made.
    for (json f; !(f = ext.received("tool.video", 1500ms)).is_null();) {
        actions.push_back(f["params"]["action"]);
        if (actions.back() == "read") offsets.push_back(f["params"]["offset"]);
    }
    // "exported" comes after the last read, so the extension is not told of an export before all
    // the bytes have been fetched.
    EXPECT_EQ(actions, (std::vector<std::string>{"stop", "read", "read", "read", "exported"}));
    // Each offset is the sum of the slices before it; the read at 524288 brings the last 90112
    // bytes and reaches 614400.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 262144, 524288}));
    shown += stopped.out + stopped.err;

    // Without --overwrite an existing file is refused before any chunk is read.
    auto again = tolva({"video", "save", "--recording", kId, "--out", "clip.mp4"});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("Output exists; choose another path or pass --overwrite"), std::string::npos) << again.err;
    shown += again.out + again.err;

    auto listed = tolva({"--json", "video", "list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto doc = json::parse(listed.out);
    EXPECT_EQ(doc["browser"], "inst-v");
    ASSERT_EQ(doc["recordings"].size(), 1u);
    // The recording was served with false; the "exported" call made by the stop above turned it to
    // true.
    EXPECT_EQ(doc["recordings"][0]["exported"], true);
    // Position 4 follows from the brace, the line feed and two spaces before the first key.
    EXPECT_EQ(listed.out.find("\"browser\""), 4u);  // keys in ascending order, two-space indent
    shown += listed.out + listed.err;

    auto discarded = tolva({"video", "discard", "--recording", kId});
    ASSERT_EQ(discarded.code, 0) << discarded.err;
    EXPECT_EQ(discarded.out, std::string("Deleted ") + kId + "\n");
    // Discarding also removes the cached grant, since it has nothing left to address.
    EXPECT_FALSE(fs::exists(cache_file(kId)));
    shown += discarded.out + discarded.err;

    EXPECT_EQ(shown.find(kCapability), std::string::npos) << shown;
    // Covers the whole home, work directory included, not just what the commands printed.
    EXPECT_EQ(files_outside_cache(home_.root()).find(kCapability), std::string::npos);
}

TEST_F(CliVideo, InconsistentChunkLeavesNothingBehind) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    // The fault is in the second slice, so the transfer fails after 262144 good bytes have already
    // arrived.
    serve(ext, session, {{"bad_chunk_at", 262144}});
    ASSERT_EQ(tolva({"video", "start", "--session", session}).code, 0);
    auto r = tolva({"video", "stop", "--recording", kId, "--out", "clip.mp4"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("video transfer returned inconsistent chunk metadata"), std::string::npos) << r.err;
    // Neither the target nor a partial file may remain after the failed transfer.
    EXPECT_TRUE(entries(work_).empty()) << ::testing::PrintToString(entries(work_));

    // A recording that is not ready is refused before any file is made.
    serve(ext, session);
    auto early = tolva({"video", "save", "--recording", kId, "--out", "early.mp4"});
    EXPECT_EQ(early.code, 2);
    EXPECT_NE(early.err.find("Recording is not ready; stop it before saving"), std::string::npos) << early.err;
    EXPECT_TRUE(entries(work_).empty());
}

TEST_F(CliVideo, CacheFilesAreCheckedAndSwept) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    serve(ext, session);
    // Upper-case digits break the ID rule, so the command is refused for the ID itself.
    auto bad = tolva({"video", "status", "--recording", "vid_0123456789ABCDEF0123456789ABCDEF"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("invalid recording ID"), std::string::npos) << bad.err;

    // A cache file named for one recording that holds another is refused, never swept.
    json other{{"browser", "inst-v"}, {"recording", recording(kId, session)}, {"capability", "x"}};
    // The file is named for one recording, but the grant inside is for kId. It has not expired, so
    // the mismatch alone decides the outcome.
    std::ofstream(cache_file(kOtherId)) << other.dump();
    auto mismatch = tolva({"video", "status", "--recording", kOtherId});
    EXPECT_EQ(mismatch.code, 2);
    EXPECT_NE(mismatch.err.find("Video cache identity mismatch"), std::string::npos) << mismatch.err;
    EXPECT_TRUE(fs::exists(cache_file(kOtherId)));

    // An expired entry goes at the next command; an unparsable one stays.
    json expired{{"browser", "inst-v"}, {"recording", recording(kOtherId, session)}, {"capability", "x"}};
    // One millisecond after the epoch, long past. The grant now matches its file name, so expiry
    // is the one thing wrong with it.
    expired["recording"]["expires_at"] = 1;
    std::ofstream(cache_file(kOtherId), std::ios::trunc) << expired.dump();
    // A well-formed ID, so the file name looks like a real cache entry and just the content is
    // broken.
    const std::string junk_id = "vid_00000000000000000000000000000000";
    std::ofstream(cache_file(junk_id)) << "{not json";
    ASSERT_EQ(tolva({"video", "list"}).code, 0);
    EXPECT_FALSE(fs::exists(cache_file(kOtherId)));
    EXPECT_TRUE(fs::exists(cache_file(junk_id)));
    EXPECT_TRUE(fs::exists(cache_file(kId)));  // written by the listing
}

TEST_F(CliVideo, AFailedRecordingIsShownAndStopExitsOne) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    json failed = recording(kId, session, "failed");
    failed["error"] = "encoder stopped";
    failed["stop_reason"] = "error";
    // `others` adds recordings beside the main one, each paired with a capability of its own.
    json others = json::array({{{"recording", recording(kOtherId, session)}, {"capability", "cap-2"}}});
    serve(ext, session, {{"recording", failed}, {"others", others}});

    // Two listed recordings and no --recording: the choice is the user's.
    auto ambiguous = tolva({"video", "status"});
    EXPECT_EQ(ambiguous.code, 2);
    EXPECT_NE(ambiguous.err.find("Choose one recording with --recording (2 matches); use tolva video list"), std::string::npos)
        << ambiguous.err;

    // Status reports a failed recording and still exits 0, because the query itself worked.
    auto status = tolva({"video", "status", "--recording", kId});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out, std::string(kId) + " \u00b7 Failed \u00b7 0.0s \u00b7 0 bytes\n"
                              "stop reason: error; completeness: None\nerror: encoder stopped\n");
    auto stopped = tolva({"video", "stop", "--recording", kId});
    // Stop prints the same text but exits 1, so a script can tell that there is no usable
    // recording. Exit code 2 is what refused commands give in these tests.
    EXPECT_EQ(stopped.code, 1);
    EXPECT_EQ(stopped.out, status.out);
    EXPECT_EQ(stopped.err, "");
}

// A recording's texts come from the extension, a remote device in server mode: on a terminal
// they arrive without the control sequences that would write the clipboard or clear the screen.
TEST_F(CliVideo, RecordingTextsReachATerminalWithoutControlSequences) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    // Status, list and stop are each tried, since all three print the recording's texts.
    for (const auto& [command, out] : failed_on_terminal(ext, session, tolva_test::hostile_text, tolva_test::hostile_text)) {
        // The escape character is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD. The
        // printable rest of the sequence stays as harmless text, so the reader can see that
        // something was there.
        EXPECT_NE(out.find("error: x\xEF\xBF\xBD]52;c;aGk="), std::string::npos) << command << ": " << out;
        EXPECT_NE(out.find("stop reason: x\xEF\xBF\xBD]52"), std::string::npos) << command << ": " << out;
        EXPECT_TRUE(tolva_test::free_of_controls(out)) << command << ": " << out;
    }
    // Into a file the texts stay as they came.
    auto piped = tolva({"video", "status", "--recording", kId});
    EXPECT_NE(piped.out.find("error: " + tolva_test::hostile_text), std::string::npos) << piped.out;
}

// Each text of a recording stays on its own line on a terminal: an error text with line feeds and
// tabs cannot print a "saved:" line of its own, for a save that never happened.
TEST_F(CliVideo, AnExtensionTextCannotForgeALineOnATerminal) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session();
    const std::string error = "encoder stopped\nsaved: /home/user/report.mp4\tdone";
    // The whole output is compared, so an extra line would fail the test. Each line feed or tab
    // inside a text becomes one U+FFFD, leaving exactly three lines: summary, stop reason and
    // error.
    for (const auto& [command, out] : failed_on_terminal(ext, session, error, "error\nsaved: elsewhere.mp4"))
        EXPECT_EQ(out, std::string(kId) + " \u00b7 Failed \u00b7 0.0s \u00b7 0 bytes\n"
                                          "stop reason: error\xEF\xBF\xBDsaved: elsewhere.mp4; completeness: None\n"
                                          "error: encoder stopped\xEF\xBF\xBDsaved: /home/user/report.mp4\xEF\xBF\xBD"
                                          "done\n")
            << command;
    // Into a file the texts stay as they came; JSON keeps them whole.
    auto piped = tolva({"video", "status", "--recording", kId});
    EXPECT_NE(piped.out.find("error: " + error + "\n"), std::string::npos) << piped.out;
    auto js = tolva({"--json", "video", "status", "--recording", kId});
    EXPECT_EQ(json::parse(js.out)["recording"]["error"], error);
}

// The desktop's tool command calls the library function in its own process.
class OwnedVideo : public CliVideo {
protected:
    // Returns the call's result together with what it wrote to standard output. A failure is
    // returned, not asserted, so tests can check the error text and that nothing was printed.
    std::pair<std::expected<void, tolva::cli::CliError>, std::string> run(const std::string& tool, const std::string& session,
                                                                           json params) {
        // The session is passed twice, in the parameters and as an argument, so both name the same
        // one.
        params["session_id"] = session;
        ::testing::internal::CaptureStdout();
        auto r = tolva::cli::quillary_tool::run_owned_video(tool, session, params, true);
        // The elements of a braced list are evaluated in order. The capture is ended on failure
        // too; gtest aborts if a second capture starts while one is still open.
        return {std::move(r), ::testing::internal::GetCapturedStdout()};
    }
};

// What the desktop runs: the program's tool command reaches the same operations.
TEST_F(OwnedVideo, TheToolCommandOfTheProgramRunsThem) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session("s1");
    serve(ext, session);
    // The list is parsed as JSON although no --json flag is given here.
    auto listed = tolva({"quillary-tool", "video_list", "--session", session});
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto doc = json::parse(listed.out);
    ASSERT_EQ(doc["recordings"].size(), 1u);
    EXPECT_EQ(doc["recordings"][0]["recording_id"], kId);
    // The tool's parameters travel as one JSON text on the command line.
    auto status = tolva({"--json", "quillary-tool", "video_status", "--session", session, "--params", json{{"recording_id", kId}}.dump()});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(json::parse(status.out)["recording"]["recording_id"], kId);
    // Both output streams are searched, as the tool's caller sees whatever the command prints.
    for (const auto& out : {listed.out + listed.err, status.out + status.err})
        EXPECT_EQ(out.find(kCapability), std::string::npos) << out;
}

TEST_F(OwnedVideo, ASessionSeesAndReadsOnlyItsOwnRecordings) {
    LiveExtension ext(port(), "inst-v");
    auto session = start_session("s1");
    auto other_session = start_session("s2");
    // The foreign recording is already "ready", so its state cannot be the reason for refusing it
    // below.
    json others = json::array({{{"recording", recording(kOtherId, other_session, "ready")}, {"capability", "cap-other"}}});
    serve(ext, session, {{"others", others}});

    auto [listed, list_out] = run("video_list", session, json::object());
    ASSERT_TRUE(listed) << listed.error().message();
    auto doc = json::parse(list_out);
    // Two recordings are served but one belongs to this session, so the listing has to filter by
    // session.
    ASSERT_EQ(doc["recordings"].size(), 1u);
    EXPECT_EQ(doc["recordings"][0]["recording_id"], kId);

    // Naming the foreign recording by its exact ID must not help: the error names the session, and
    // nothing is printed.
    auto [foreign, foreign_out] = run("video_status", session, {{"recording_id", kOtherId}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "Recording does not belong to the selected session");
    EXPECT_EQ(foreign_out, "");

    // The recording is served as still running, so it is stopped before its bytes are read.
    auto [stopped, stop_out] = run("video_stop", session, {{"recording_id", kId}});
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(json::parse(stop_out)["recording"]["state"], "ready");

    // Paging through the recording as a caller would, one chunk document per call.
    std::string data;
    std::uint64_t offset = 0;
    // Three reads are enough for 614400 bytes. The limit of five ends the loop if next_offset ever
    // fails to advance, and the comparison below then reports the missing data.
    for (int i = 0; i < 5 && offset < kBlob; ++i) {
        auto [read, line] = run("video_read", session, {{"recording_id", kId}, {"offset", offset}});
        ASSERT_TRUE(read) << read.error().message();
        auto chunk = json::parse(line);
        // recording_id is the first key of a chunk document, ahead of data_base64, so this line is
        // not in the ascending key order of the other documents.
        EXPECT_EQ(line.substr(0, 17), "{\"recording_id\":\"");
        auto bytes = common::json::base64_decode(chunk["data_base64"].get<std::string>());
        ASSERT_TRUE(bytes);
        data.append(bytes->begin(), bytes->end());
        // The next call starts where the reply says, not where the decoded size would suggest; a
        // wrong next_offset would show up as a gap or a repeat in the data.
        offset = chunk["next_offset"];
    }
    EXPECT_EQ(data, blob(kBlob));
    EXPECT_EQ(data.find(kCapability), std::string::npos);

    // The path is absolute because the function runs inside the test process, whose working
    // directory is not work_.
    auto [saved, save_out] = run("video_save", session, {{"recording_id", kId}, {"out", (work_ / "own.mp4").string()}});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(tolva_test::slurp(work_ / "own.mp4"), blob(kBlob));
    EXPECT_EQ(save_out.find(kCapability), std::string::npos);

    // A missing offset is an error and is not taken as zero, so a caller cannot reread the start
    // by mistake.
    auto [no_offset, o1] = run("video_read", session, {{"recording_id", kId}});
    ASSERT_FALSE(no_offset);
    EXPECT_EQ(no_offset.error().message(), "offset required");
    auto [no_id, o2] = run("video_status", session, json::object());
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), "recording_id required");
    auto [gone, o3] = run("video_list", "no-such-session", json::object());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Selected session is no longer active");
    auto [odd, o4] = run("video_rewind", session, json::object());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "unsupported owned video operation");

    // Discarding comes last, since the steps above still need the recording.
    auto [discarded, discard_out] = run("video_discard", session, {{"recording_id", kId}});
    ASSERT_TRUE(discarded) << discarded.error().message();
    EXPECT_EQ(discard_out, std::string("{\"discarded\":true,\"recording_id\":\"") + kId + "\"}\n");
}

}  // namespace
