// `record start` and `record stop` as a person runs them: the real binaries, the real daemon and
// the scripted extension as the recorder, each command its own process.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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

json v3_trace() {
    return {{"version", 3},
            {"purpose", "file a report"},
            {"recorded_at", "2026-12-17T10:00:00Z"},
            {"stopped_by", "user_finish"},
            {"entry", {{"start_url", "https://example.org/"}}},
            {"recorder", {{"tolva", "0.4.1"}, {"vom", 2}}},
            {"states",
             {{{"id", "s1"}, {"url", "https://example.org/"}, {"title", "Example"}, {"body", "@e1 button \"Go\"\n"}},
              {{"id", "s2"}, {"url", "https://example.org/next"}, {"body", "page two ü"}, {"truncated", true}}}},
            {"steps", json::array()}};
}

class RecordCli : public tolva::daemon::testing::LiveDaemon {
protected:
    void SetUp() override {
        LiveDaemon::SetUp();
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    Outcome tolva(const std::vector<std::string>& args) {
        return tolva_test::run_tolva_inherit(args, home_.root(), {"TOLVA_AUTO_START=0"}, work_);
    }
    std::future<Outcome> tolva_async(std::vector<std::string> args) {
        return std::async(std::launch::async, [this, args] { return tolva(args); });
    }
    fs::path state_file() const { return home_.path() / "record-session.json"; }
    fs::path recovery_file() const { return home_.path() / "record-recovery.json"; }
    // `record start` has written its state once the recorder accepted the recording.
    bool wait_for_state() { return tolva::daemon::testing::wait_for_file(home_.path(), state_file().filename()); }
    std::vector<std::string> sessions() {
        auto r = call("list", "session.list", json::object());
        std::vector<std::string> out;
        for (const auto& s : r["result"]["sessions"]) out.push_back(s.value("session_id", ""));
        return out;
    }

    fs::path work_;
};

TEST_F(RecordCli, StopFromASecondProcessWritesTheBundleClearsTheStateAndStopsTheSession) {
    LiveExtension ext(port(), "inst-rec");
    ext.command({{"cmd", "record"}, {"trace", v3_trace()}, {"tab_id", 12}});
    auto start = tolva_async({"record", "start", "--purpose", "file a report", "--output", "first"});
    ASSERT_TRUE(wait_for_state());
    auto started = ext.received("tool.record_start");
    EXPECT_EQ(started["params"]["trace_version"], 3);
    EXPECT_EQ(started["params"]["supports_tab_switch_steps"], true);
    EXPECT_EQ(started["params"]["redact_values"], false);
    EXPECT_FALSE(started["params"].contains("url"));
    ASSERT_FALSE(ext.received("tool.record_await").is_null());
    ASSERT_EQ(start.wait_for(0s), std::future_status::timeout) << "record start must block while recording";

    auto stop = tolva({"record", "stop", "--output", "bundle"});
    ASSERT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "saved 0 steps to bundle/trace.json and 2 states to bundle/states\n");
    auto doc = json::parse(tolva_test::slurp(work_ / "bundle" / "trace.json"));
    EXPECT_EQ(doc["stopped_by"], "cli_stop");
    EXPECT_EQ(doc["states"][0], (json{{"id", "s1"}, {"url", "https://example.org/"}, {"title", "Example"},
                                      {"page", "s1.txt"}, {"truncated", false}}));
    EXPECT_EQ(doc["states"][1]["truncated"], true);
    EXPECT_EQ(tolva_test::slurp(work_ / "bundle" / "states" / "s2.txt"), "page two ü");
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(fs::exists(recovery_file()));

    auto ended = start.get();
    EXPECT_NE(ended.code, 0) << ended.out;
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(fs::exists(state_file()));
    // Nothing of the bundle machinery is left beside the bundle.
    for (const auto& e : fs::directory_iterator(work_ / "bundle"))
        EXPECT_TRUE(e.path().filename() == "trace.json" || e.path().filename() == "states" ||
                    e.path().filename() == ".tolva-record-export.lock")
            << e.path();
}

TEST_F(RecordCli, FinishingInTheBrowserExportsAndPrintsOneJsonLine) {
    LiveExtension ext(port(), "inst-fin");
    ext.command({{"cmd", "record"}, {"trace", v3_trace()}});
    auto start = tolva_async({"--json", "record", "start", "--url", "https://example.org/", "--output", "out"});
    ASSERT_TRUE(wait_for_state());
    ASSERT_FALSE(ext.received("tool.record_await").is_null());
    ext.command({{"cmd", "record_finish"}});
    auto r = start.get();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto printed = json::parse(r.out);
    EXPECT_EQ(printed["trace_version"], 3);
    EXPECT_EQ(printed["trace_json"], "out/trace.json");
    EXPECT_EQ(printed["states_dir"], "out/states");
    EXPECT_EQ(printed["window_closed"], true);
    EXPECT_EQ(printed["trace"]["states"][0]["body"], "@e1 button \"Go\"\n");
    EXPECT_FALSE(printed["trace"]["states"][0].contains("truncated"));
    EXPECT_TRUE(fs::exists(work_ / "out" / "states" / "s1.txt"));
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(sessions().empty());
}

TEST_F(RecordCli, AFailedExportKeepsTheTraceUntilStopRecoversItWithoutADaemon) {
    LiveExtension ext(port(), "inst-fail");
    ext.command({{"cmd", "record"}, {"trace", v3_trace()}});
    // A folder where the bundle's trace.json must go makes the export fail after the recording.
    fs::create_directories(work_ / "out" / "trace.json");
    auto start = tolva_async({"record", "start", "--output", "out"});
    ASSERT_TRUE(wait_for_state());
    ASSERT_FALSE(ext.received("tool.record_await").is_null());
    ext.command({{"cmd", "record_finish"}});
    auto r = start.get();
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("export failed; the recorded trace was saved and can be recovered with `tolva record stop --output <dir>`"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(recovery_file()));
    EXPECT_FALSE(fs::exists(state_file()));

    auto again = tolva({"record", "start", "--output", "other"});
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("a previous recording was not exported"), std::string::npos) << again.err;
    EXPECT_TRUE(ext.received("tool.record_start", 300ms).is_null()) << "refused before the daemon is asked";

    ASSERT_EQ(tolva({"daemon", "stop"}).code, 0);
    auto recovered = tolva({"record", "stop", "--output", "recovered"});
    ASSERT_EQ(recovered.code, 0) << recovered.err;
    EXPECT_EQ(tolva_test::slurp(work_ / "recovered" / "states" / "s1.txt"), "@e1 button \"Go\"\n");
    EXPECT_FALSE(fs::exists(recovery_file()));
    auto none = tolva({"record", "stop", "--output", "recovered"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no recording in progress; run `tolva record start` first"), std::string::npos) << none.err;
}

TEST_F(RecordCli, AnUnreadableStateFileIsRefusedBeforeTheDaemonIsAsked) {
    LiveExtension ext(port(), "inst-torn");
    fs::create_directories(home_.path());
    std::ofstream(state_file()) << "{\"session_id\": \"ab";
    auto r = tolva({"record", "start", "--output", "out"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("parse " + state_file().string()), std::string::npos) << r.err;
    EXPECT_TRUE(ext.received("tool.session_start", 300ms).is_null());
    EXPECT_TRUE(sessions().empty());
}

TEST_F(RecordCli, AStartPageThatDoesNotLoadStopsTheSessionAndSaysWhatToDo) {
    LiveExtension ext(port(), "inst-page");
    ext.fail_with("tool.record_start", {{"code", "timeout"}, {"message", "page load timed out"}});
    auto r = tolva({"--json", "record", "start", "--output", "out"});
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    auto printed = json::parse(r.out);
    EXPECT_EQ(printed["code"], "timeout");
    EXPECT_NE(printed.dump().find("--url"), std::string::npos) << r.out;
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(fs::exists(state_file()));

    // With --url the failure is passed on as it came.
    auto given = tolva({"--json", "record", "start", "--url", "https://example.org/", "--output", "out"});
    EXPECT_EQ(given.code, 4);
    EXPECT_EQ(given.out.find("record_start_page_unreachable"), std::string::npos) << given.out;
    EXPECT_TRUE(sessions().empty());
}

TEST_F(RecordCli, StopForASessionTheDaemonNoLongerHasClearsTheStaleState) {
    LiveExtension ext(port(), "inst-stale");
    fs::create_directories(home_.path());
    std::ofstream(state_file()) << R"({"session_id": "gone", "started_at": "1"})";
    auto r = tolva({"record", "stop", "--output", "out"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("; cleared the stale recording state for session gone, so `tolva record start` can run again"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(state_file()));
    auto again = tolva({"record", "stop", "--output", "out"});
    EXPECT_NE(again.err.find("no recording in progress; run `tolva record start` first"), std::string::npos) << again.err;
}

// tolva with its files capped at `max_file_bytes` (a write past the cap fails instead of killing
// it), in `cwd`, with this process's environment.
Outcome run_with_file_cap(const std::vector<std::string>& args, rlim_t max_file_bytes, const fs::path& scratch,
                          const fs::path& cwd) {
    const char* bin = std::getenv("TOLVA_BIN");
    std::string program = bin ? bin : "tolva";
    fs::path out_file = scratch / ".capped-out", err_file = scratch / ".capped-err";
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"TOLVA_AUTO_START=0"};
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    Outcome o;
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap{max_file_bytes, max_file_bytes};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = tolva_test::slurp(out_file);
    o.err = tolva_test::slurp(err_file);
    return o;
}

TEST_F(RecordCli, RecoveringAKeptTraceRemovesItEvenWhenSavingItAgainFails) {
    // A page body large enough that the recovery file cannot be written again under the cap,
    // while the bundle's own files (the body alone, the small trace.json) can.
    const std::string body(256 * 1024, 'x');
    json trace = v3_trace();
    trace["states"] = json::array({{{"id", "s1"}, {"url", "https://example.org/"}, {"body", body}}});
    fs::create_directories(home_.path());
    std::ofstream(recovery_file()) << trace.dump(2) << "\n";
    ASSERT_EQ(tolva({"daemon", "stop"}).code, 0);

    auto r = run_with_file_cap({"record", "stop", "--output", "recovered"}, body.size() + 64, home_.root(), work_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tolva_test::slurp(work_ / "recovered" / "states" / "s1.txt"), body);
    EXPECT_FALSE(fs::exists(recovery_file())) << "a kept trace that now stands as a bundle blocks every later record start";
    auto again = tolva({"record", "stop", "--output", "recovered"});
    EXPECT_NE(again.err.find("no recording in progress; run `tolva record start` first"), std::string::npos) << again.err;
}

}  // namespace
