// navigate, snapshot and a full-page screenshot as the real command line runs them: through the
// real daemon to the scripted extension and back.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "run_tolva.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/tests/scripted_extension.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tolva::daemon::testing::ScriptedExtension;

struct Run {
    std::string out, err;
    int code = -1;
};

// The real tolva with this process's environment, which points TOLVA_HOME at the test's home.
Run run_real_tolva(const std::vector<std::string>& args, const fs::path& scratch) {
    const char* bin = std::getenv("TOLVA_BIN");
    std::vector<std::string> argv_s{bin ? bin : "tolva"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = scratch / ".e2e-out", err = scratch / ".e2e-err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Run r;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = tolva_test::slurp(out);
    r.err = tolva_test::slurp(err);
    return r;
}

class ThroughTheDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TOLVA_HOME")) saved_home_ = old;
        home_.emplace();
        auto started = run_real_tolva({"daemon", "start", "--port", "0"}, home_->root());
        ASSERT_EQ(started.code, 0) << started.err << started.out;
        auto r = tolva::daemon::info::read();
        ASSERT_TRUE(r && *r);
        record_ = **r;
    }
    void TearDown() override {
        if (record_.pid > 0 && !tolva::daemon::testing::end_daemon(record_.pid) && !HasFailure())
            ADD_FAILURE() << "the daemon did not end within " << tolva::daemon::testing::DAEMON_END_BOUND.count()
                          << " s of SIGTERM";
        home_.reset();
        if (saved_home_) ::setenv("TOLVA_HOME", saved_home_->c_str(), 1);
        else ::unsetenv("TOLVA_HOME");
    }
    json call(const std::string& id, const std::string& method, json params) {
        auto conn = tolva::ipc_client::connect_socket(record_.sock_path);
        if (!conn) return json{{"connect_failed", true}};
        json frame{{"id", id}, {"method", method}, {"params", params}};
        if (!conn->write_all(frame.dump() + "\n", 5000ms)) return json{{"write_failed", true}};
        auto line = conn->read_line(5000ms);
        if (!line || line->empty()) return json{{"read_failed", true}};
        return json::parse(*line);
    }

    std::optional<std::string> saved_home_;
    std::optional<tolva::daemon::testing::TempHome> home_;
    tolva::daemon::DaemonInfo record_;
};

}  // namespace

TEST_F(ThroughTheDaemon, NavigateSnapshotAndFullPageScreenshot) {
    ScriptedExtension ext(TOLVA_SCRIPTED_EXTENSION, record_.ws_port, "inst-e2e");
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto started = call("s1", "session.start", json::object());
    ASSERT_TRUE(started.contains("result")) << started.dump();
    std::string session = started["result"].value("session_id", "");
    fs::path scratch = home_->root();

    ext.command({{"cmd", "mode"}, {"method", "tool.navigate"}, {"mode", "answer"},
                 {"result", {{"tab_id", 7}, {"url", "https://example.org/"}, {"reached", "load"}}}});
    auto nav = run_real_tolva({"navigate", "https://example.org/", "--session", session}, scratch);
    EXPECT_EQ(nav.code, 0) << nav.err;
    auto sent = ext.received("tool.navigate");
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["frame"]["params"]["url"], "https://example.org/");
    EXPECT_EQ(sent["frame"]["params"]["session_id"], session);

    const std::string tree = "- heading \"Example\" [ref=e1]\n  - link \"More\" [ref=e2]";
    ext.command({{"cmd", "mode"}, {"method", "tool.snapshot"}, {"mode", "answer"},
                 {"result", {{"text", tree}, {"ref_count", 2}, {"tab_id", 7}, {"observation_id", "obs-9"}}}});
    auto snap = run_real_tolva({"snapshot", "--session", session, "--max-depth", "6"}, scratch);
    EXPECT_EQ(snap.code, 0) << snap.err;
    EXPECT_EQ(snap.out, tree + "\n");
    sent = ext.received("tool.snapshot");
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["frame"]["params"]["max_depth"], 6);

    // An image of three and a bit chunks, so the pull crosses chunk boundaries.
    std::string image = "\x89PNG\r\n\x1a\n";
    std::mt19937 gen(7);
    while (image.size() < 3 * 4096 + 123) image.push_back(static_cast<char>(gen() & 0xFF));
    std::vector<std::uint8_t> bytes(image.begin(), image.end());
    ext.command({{"cmd", "capture"}, {"image_base64", common::json::base64_encode(bytes)}, {"chunk", 4096}});
    fs::path png = scratch / "page.png";
    auto shot = run_real_tolva({"screenshot", "--session", session, "--full-page", "--out", png.string()}, scratch);
    EXPECT_EQ(shot.code, 0) << shot.err;
    EXPECT_EQ(tolva_test::slurp(png), image);
    int reads = 0;
    bool released = false;
    for (json line; !released && !(line = ext.wait_for([](const json& j) { return j["kind"] == "capture"; })).is_null();) {
        if (line["method"] == "tool.screenshot_read") ++reads;
        if (line["method"] == "tool.screenshot_release") released = true;
    }
    EXPECT_EQ(reads, 4);
    EXPECT_TRUE(released);
}
