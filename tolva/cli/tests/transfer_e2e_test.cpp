// upload, download, dialog and operation as the real command line runs them: through the real
// daemon to the scripted extension, with the files on a real disk.

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tolva::daemon::testing::LiveExtension;
using tolva_test::Outcome;

std::string pattern(std::size_t n, int salt = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + static_cast<std::size_t>(salt)) % 251);
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// What a folder holds, hidden names included.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class CliTransfers : public tolva::daemon::testing::LiveDaemon {
protected:
    void SetUp() override {
        LiveDaemon::SetUp();
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    Outcome tolva(const std::vector<std::string>& args) { return tolva_test::run_tolva_inherit(args, home_.root(), {}, work_); }
    std::future<Outcome> tolva_async(std::vector<std::string> args) {
        return std::async(std::launch::async, [this, args] { return tolva(args); });
    }
    fs::path staging() const { return home_.path() / "run" / "transfers"; }
    // The browser's side of a download: the file lands where the daemon asked.
    json browser_saves(const json& frame, const std::string& name, const std::string& bytes) {
        auto path = home_.root() / "Downloads" / frame["params"]["browser_relative_dir"].get<std::string>() / name;
        write_file(path, bytes);
        return {{"tab_id", 4}, {"suggested_filename", name}, {"byte_size", bytes.size()}, {"browser_path", path.string()},
                {"mime", "application/pdf"}};
    }

    fs::path work_;
};

TEST_F(CliTransfers, UploadStagesEmptyExactAndOneMoreThanAChunk) {
    LiveExtension ext(port(), "inst-up");
    auto session = start_session();
    write_file(work_ / "empty.txt", "");
    write_file(work_ / "exact.bin", pattern(524288));
    write_file(work_ / "over.bin", pattern(524289, 3));
    ext.answer_with("tool.upload", {{"tab_id", 3}, {"file_names", {"empty.txt", "exact.bin", "over.bin"}}, {"used_ref", "e4"}});
    auto r = tolva({"upload", "@e4", "--session", session, "--file", "empty.txt", "--file", "exact.bin", "--file",
                    work_.string() + "/over.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "upload ok tab=3 files=empty.txt, exact.bin, over.bin\n");
    auto sent = ext.received("tool.upload");
    ASSERT_FALSE(sent.is_null());
    const auto& files = sent["params"]["files"];
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> expect{"", pattern(524288), pattern(524289, 3)};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(tolva_test::slurp(files[i]["staged_path"].get<std::string>()), expect[i]) << i;
    EXPECT_EQ(files[1]["name"], "exact.bin");
    EXPECT_EQ(sent["params"]["ref"], "@e4");
    EXPECT_EQ(sent["params"]["timeout_ms"], 120000);
    EXPECT_FALSE(sent["params"].contains("mode"));

    // The JSON form keeps the record's order; the drop mode reaches the extension.
    auto j = tolva({"--json", "upload", "--selector", "#drop", "--mode", "drop", "--session", session, "--file", "empty.txt"});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(j.out, "{\n  \"tab_id\": 3,\n  \"used_ref\": \"e4\",\n  \"file_names\": [\n    \"empty.txt\",\n    \"exact.bin\",\n"
                     "    \"over.bin\"\n  ]\n}\n");
    EXPECT_EQ(ext.received("tool.upload")["params"]["mode"], "drop");
}

TEST_F(CliTransfers, AFailingThirdFileReleasesWhatWasStagedAndSkipsTheRest) {
    LiveExtension ext(port(), "inst-up");
    auto session = start_session();
    for (auto name : {"a", "b", "d", "e"}) write_file(work_ / name, pattern(1000));
    // The kernel reports size 0 for this file and then delivers bytes: the daemon refuses the
    // first chunk beyond the declared size, after the transfer was opened.
    auto r = tolva({"upload", "@e1", "--session", session, "--file", "a", "--file", "b", "--file", "/proc/self/status",
                    "--file", "d", "--file", "e"});
    EXPECT_EQ(r.code, 1) << r.err << r.out;
    EXPECT_NE(r.err.find("transfer exceeds declared byte size"), std::string::npos) << r.err;
    EXPECT_TRUE(ext.received("tool.upload", 300ms).is_null());
    // Nothing stays staged: the three opened transfers were released.
    EXPECT_TRUE(entries(staging()).empty()) << ::testing::PrintToString(entries(staging()));

    // A directory is refused before the daemon hears of it; the first file is released again.
    fs::create_directories(work_ / "folder");
    auto dir = tolva({"upload", "@e1", "--session", session, "--file", "a", "--file", "folder"});
    EXPECT_EQ(dir.code, 2);
    EXPECT_NE(dir.err.find("upload source is not a regular file: folder"), std::string::npos) << dir.err;
    EXPECT_TRUE(entries(staging()).empty());

    std::vector<std::string> many{"upload", "@e1", "--session", session};
    for (int i = 0; i < 21; ++i) many.insert(many.end(), {"--file", "a"});
    auto too_many = tolva(many);
    EXPECT_EQ(too_many.code, 2);
    EXPECT_NE(too_many.err.find("upload accepts at most 20 files"), std::string::npos) << too_many.err;
}

TEST_F(CliTransfers, ADownloadLandsWholeWithPrivateModeAndNothingBeside) {
    LiveExtension ext(port(), "inst-down");
    auto session = start_session();
    ext.command({{"cmd", "download"}, {"dir", (home_.root() / "Downloads").string()}, {"name", "report.pdf"}, {"bytes", 1048577}});
    fs::create_directories(work_ / "out");
    auto r = tolva({"download", "@e9", "--session", session, "--out", "out/report.pdf"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "out/report.pdf\n");
    EXPECT_EQ(tolva_test::slurp(work_ / "out" / "report.pdf"), pattern(1048577));
    EXPECT_EQ(mode_of(work_ / "out" / "report.pdf"), 0600u);
    EXPECT_EQ(entries(work_ / "out"), std::vector<std::string>{"report.pdf"});
    EXPECT_TRUE(entries(staging()).empty()) << "the transfer is released after the save";

    // An existing output is refused before the daemon is asked; with --overwrite it is replaced.
    auto again = tolva({"download", "@e9", "--session", session, "--out", "out/report.pdf"});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("output already exists (pass --overwrite to replace it): out/report.pdf"), std::string::npos);
    auto json_run = tolva({"--json", "download", "@e9", "--session", session, "--out", "out/report.pdf", "--overwrite"});
    ASSERT_EQ(json_run.code, 0) << json_run.err;
    auto printed = json::parse(json_run.out);
    EXPECT_EQ(printed["path"], "out/report.pdf");
    EXPECT_EQ(printed["byte_size"], 1048577);
    EXPECT_FALSE(printed.contains("transfer_id"));
    EXPECT_FALSE(printed.contains("browser_path"));
    EXPECT_EQ(entries(work_ / "out"), std::vector<std::string>{"report.pdf"});
}

TEST_F(CliTransfers, AnOutputThatAppearsDuringTheDownloadIsNeverReplaced) {
    LiveExtension ext(port(), "inst-down");
    auto session = start_session();
    ext.command({{"cmd", "download"}, {"dir", (home_.root() / "Downloads").string()}, {"name", "r.bin"}, {"bytes", 70000},
                 {"delay_ms", 1500}});
    auto run = tolva_async({"download", "@e9", "--session", session, "--out", "r.bin"});
    ASSERT_FALSE(ext.received("tool.download").is_null());
    write_file(work_ / "r.bin", "mine");
    auto r = run.get();
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("output already exists"), std::string::npos) << r.err;
    EXPECT_EQ(tolva_test::slurp(work_ / "r.bin"), "mine");
    EXPECT_EQ(entries(work_), std::vector<std::string>{"r.bin"});
    EXPECT_TRUE(entries(staging()).empty());
}

TEST_F(CliTransfers, ADialogSuspendedDownloadIsSavedAfterTheDecisionWithoutASecondClick) {
    LiveExtension ext(port(), "inst-dlg");
    auto session = start_session();
    ext.silent("tool.download");
    auto run = tolva_async({"--json", "download", "@e9", "--session", session, "--out", "saved/paper.pdf"});
    auto frame = ext.received("tool.download");
    ASSERT_FALSE(frame.is_null());
    auto op = frame["params"].value("_operation_id", "");
    ASSERT_FALSE(op.empty()) << frame.dump();
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", {{"type", "beforeunload"}, {"id", "d1"}}}}}});
    auto refused = run.get();
    EXPECT_EQ(refused.code, 6) << refused.err << refused.out;
    auto error = json::parse(refused.out);
    EXPECT_EQ(error["code"], "dialog_pending");
    EXPECT_TRUE(error["message"].get<std::string>().ends_with(
        "; after deciding the dialog, save the captured download with operation await --out (see "
        "download_output.resume_argv)"));
    auto out_abs = (work_ / "saved" / "paper.pdf").string();
    const auto& output = error["data"]["download_output"];
    EXPECT_EQ(output["path"], out_abs);
    EXPECT_EQ(output["saved"], false);
    EXPECT_EQ(output["overwrite"], false);
    EXPECT_EQ(output["resume_argv"],
              json::array({"tolva", "operation", "await", op, "--session", session, "--out", out_abs, "--json"}));

    // Before the decision the await says so; the command line is then the one the error gave.
    auto early = tolva({"operation", "await", op, "--session", session, "--out", out_abs, "--wait-ms", "0"});
    EXPECT_EQ(early.code, 6) << early.err;

    ext.answer_with("tool.dialog_accept", {{"accepted", true}});
    auto accept = tolva({"dialog", "accept", "d1", "--session", session});
    ASSERT_EQ(accept.code, 0) << accept.err;
    EXPECT_EQ(accept.out, "{\n  \"accepted\": true\n}\n");
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", nullptr}}}});
    ext.answer(frame["id"], browser_saves(frame, "paper.pdf", pattern(600000, 9)));

    fs::create_directories(work_ / "saved");
    std::vector<std::string> argv(output["resume_argv"].begin() + 1, output["resume_argv"].end());
    auto saved = tolva(argv);
    ASSERT_EQ(saved.code, 0) << saved.err;
    auto reply = json::parse(saved.out);
    EXPECT_EQ(reply["state"], "completed");
    EXPECT_EQ(reply["method"], "tool.download");
    EXPECT_EQ(reply["result"]["saved"], true);
    EXPECT_EQ(reply["result"]["path"], out_abs);
    EXPECT_EQ(tolva_test::slurp(out_abs), pattern(600000, 9));
    EXPECT_EQ(entries(work_ / "saved"), std::vector<std::string>{"paper.pdf"});
    // The browser was asked once; the retained bytes serve a second save as well.
    EXPECT_TRUE(ext.received("tool.download", 300ms).is_null());
    auto twice = tolva({"operation", "await", op, "--session", session, "--out", "copy.pdf"});
    ASSERT_EQ(twice.code, 0) << twice.err;
    EXPECT_EQ(tolva_test::slurp(work_ / "copy.pdf"), pattern(600000, 9));
    auto plain = json::parse(tolva({"operation", "await", op, "--session", session}).out);
    EXPECT_EQ(plain["result"]["saved"], false);
    EXPECT_EQ(plain["result"]["save_hint"],
              "Use operation await with --out PATH and optional --overwrite to save this retained download; do not "
              "repeat the browser action");
    // The existing file is not replaced without --overwrite, and the reply is not printed.
    auto exists = tolva({"operation", "await", op, "--session", session, "--out", "copy.pdf"});
    EXPECT_EQ(exists.code, 2);
    EXPECT_TRUE(exists.out.empty());
}

TEST_F(CliTransfers, DialogStatusAcceptAndDismissInTextAndJson) {
    LiveExtension ext(port(), "inst-dlg");
    auto session = start_session();
    json pending{{"dialogs", {{{"id", "d7"}, {"type", "prompt"}, {"message", "Name?"}, {"tab_id", 2}}}}};
    ext.answer_with("tool.dialog_status", pending);
    auto text = tolva({"dialog", "status", "--session", session});
    auto as_json = tolva({"--json", "dialog", "status", "--session", session, "--tab-id=-2"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, as_json.out);
    EXPECT_EQ(text.out, pending.dump(2) + "\n");
    auto first = ext.received("tool.dialog_status");
    EXPECT_EQ(first["params"], (json{{"session_id", session}}));
    EXPECT_EQ(ext.received("tool.dialog_status")["params"]["tab_id"], -2);

    ext.answer_with("tool.dialog_accept", json::object());
    ASSERT_EQ(tolva({"dialog", "accept", "d7", "--session", session, "--text", ""}).out, "{}\n");
    EXPECT_EQ(ext.received("tool.dialog_accept")["params"], (json{{"dialog_id", "d7"}, {"session_id", session}, {"text", ""}}));
    ext.answer_with("tool.dialog_dismiss", {{"dismissed", true}});
    auto dismissed = tolva({"--json", "dialog", "dismiss", "d7", "--session", session});
    EXPECT_EQ(dismissed.out, "{\n  \"dismissed\": true\n}\n");
    EXPECT_EQ(ext.received("tool.dialog_dismiss")["params"], (json{{"dialog_id", "d7"}, {"session_id", session}}));

    ext.fail_with("tool.dialog_dismiss", {{"code", "not_found"}, {"message", "no such dialog"}});
    auto missing = tolva({"dialog", "dismiss", "d8", "--session", session});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_NE(missing.err.find("no such dialog"), std::string::npos) << missing.err;
}

TEST_F(CliTransfers, OperationRepliesAndExitCodes) {
    LiveExtension ext(port(), "inst-op");
    auto session = start_session();
    ext.silent("tool.click");
    auto click = tolva_async({"click", "@e2", "--session", session});
    auto frame = ext.received("tool.click");
    auto op = frame["params"].value("_operation_id", "");
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", {{"type", "alert"}}}}}});
    EXPECT_EQ(click.get().code, 6);
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", nullptr}}}});

    // Still running: the reply says so after the wait; --out refuses a click whatever its state.
    auto running = tolva({"operation", "await", op, "--session", session, "--wait-ms", "0"});
    ASSERT_EQ(running.code, 0) << running.err;
    EXPECT_EQ(running.out, "{\n  \"method\": \"tool.click\",\n  \"operation_id\": \"" + op + "\",\n  \"state\": \"running\"\n}\n");
    auto out_click = tolva({"operation", "await", op, "--session", session, "--wait-ms", "0", "--out", "x.bin"});
    EXPECT_EQ(out_click.code, 2);
    EXPECT_NE(out_click.err.find("--out is only supported for download operations"), std::string::npos);
    EXPECT_FALSE(fs::exists(work_ / "x.bin"));

    auto cancel = tolva({"operation", "cancel", op, "--session", session});
    ASSERT_EQ(cancel.code, 0) << cancel.err;
    EXPECT_EQ(cancel.out, "{\n  \"cancelled\": true\n}\n");
    ext.answer(frame["id"], {{"tab_id", 1}, {"x", 1}, {"y", 2}});
    auto done = json::parse(tolva({"operation", "await", op, "--session", session}).out);
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["result"]["x"], 1);
    EXPECT_FALSE(done["result"].contains("saved"));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {{"operation", "await", "op-missing", "--session", session}, 1, "operation not found in this session"},
             {{"operation", "await", op, "--session", "nope"}, 1, "session no longer exists"},
             {{"operation", "await", op, "--session", session, "--wait-ms", "60001"}, 1, "60001"},
             {{"operation", "await", op, "--session", session, "--overwrite"}, 1, "--out"},
             {{"operation"}, 1, "Usage"},
             {{"download", "--session", session, "--out", "z.bin"}, 2, "missing target"},
         }) {
        auto r = tolva(c.args);
        EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err << r.out;
        EXPECT_NE((r.err + r.out).find(c.text), std::string::npos) << ::testing::PrintToString(c.args) << r.err << r.out;
    }
}

}  // namespace
