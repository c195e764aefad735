#pragma once
// The real daemon in a private home and the scripted extension beside it, for end-to-end tests
// of sessions, transfers and operations.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/log.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tests/scripted_extension.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace tolva::daemon::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// The scripted extension, past its handshake; frames come back without their envelope.
class LiveExtension : public ScriptedExtension {
public:
    LiveExtension(std::uint16_t port, std::string instance)
        : ScriptedExtension(std::string(TOLVA_DAEMON_TEST_DIR) + "/scripted_extension.py", port, std::move(instance)) {
        EXPECT_FALSE(wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    }
    void answer_with(const std::string& method, json result) {
        command({{"cmd", "mode"}, {"method", method}, {"mode", "answer"}, {"result", std::move(result)}});
    }
    void fail_with(const std::string& method, json error) {
        command({{"cmd", "mode"}, {"method", method}, {"mode", "answer"}, {"error", std::move(error)}});
    }
    void silent(const std::string& method) { command({{"cmd", "mode"}, {"method", method}, {"mode", "silent"}}); }
    void answer(const std::string& id, json result) { command({{"cmd", "answer"}, {"id", id}, {"result", std::move(result)}}); }
    // The next frame the daemon sent with this method.
    json received(const std::string& method, std::chrono::milliseconds limit = 5000ms) {
        auto j = ScriptedExtension::received(method, limit);
        return j.is_null() ? j : j["frame"];
    }
};

// A request written on its own connection and read later.
struct OpenCall {
    std::unique_ptr<ipc_client::IpcConnection> conn;
    json read(std::chrono::milliseconds limit = 8000ms) {
        if (!conn) return json{{"read_failed", true}};
        auto line = conn->read_line(limit);
        if (!line || line->empty()) return json{{"read_failed", true}};
        return json::parse(*line);
    }
};

class LiveDaemon : public ::testing::Test {
protected:
    // Extra `daemon start` arguments.
    virtual std::vector<std::string> daemon_args() { return {}; }

    void SetUp() override {
        std::string out = (home_.root() / "start.out").string();
        std::vector<std::string> args{TOLVA_EXE, "daemon", "start", "--port", "0"};
        for (auto& a : daemon_args()) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto r = info::read();
        ASSERT_TRUE(r && *r);
        record_ = **r;
    }
    void TearDown() override {
        if (record_.pid > 0 && !end_daemon(record_.pid) && !HasFailure())
            ADD_FAILURE() << "the daemon did not end within " << DAEMON_END_BOUND.count() << " s of SIGTERM";
    }
    OpenCall open_call(const std::string& id, const std::string& method, json params) {
        auto conn = ipc_client::connect_socket(record_.sock_path);
        // A daemon that has gone fails the call, and the test, instead of ending the test program.
        if (!conn) {
            ADD_FAILURE() << "the daemon's socket refused the call " << method;
            return OpenCall{};
        }
        json frame{{"id", id}, {"method", method}, {"params", std::move(params)}};
        EXPECT_TRUE(conn->write_all(frame.dump() + "\n", 2000ms));
        return OpenCall{std::make_unique<ipc_client::IpcConnection>(std::move(*conn))};
    }
    json call(const std::string& id, const std::string& method, json params, std::chrono::milliseconds limit = 8000ms) {
        return open_call(id, method, std::move(params)).read(limit);
    }
    std::string start_session(const std::string& id = "s") {
        auto r = call(id, "session.start", json::object());
        EXPECT_TRUE(r.contains("result")) << r.dump();
        return r["result"].value("session_id", "");
    }
    std::uint16_t port() const { return record_.ws_port; }

    TempHome home_;
    DaemonInfo record_{};
};

// Every line of the daemon's log files.
inline std::vector<json> daemon_log_lines(const std::filesystem::path& home) {
    std::vector<json> out;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
        if (!e.path().filename().string().starts_with("daemon.log")) continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// The fields of the log lines with this message, once at least `count` of them are there (or
// the limit passed).
inline std::vector<json> logged_fields(const std::filesystem::path& home, const std::string& message, std::size_t count = 1,
                                      std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<json> hits;
        for (auto& l : daemon_log_lines(home))
            if (l.contains("fields") && l["fields"].value("message", "") == message) hits.push_back(std::move(l["fields"]));
        if (hits.size() >= count || std::chrono::steady_clock::now() >= until) return hits;
        std::this_thread::sleep_for(50ms);
    }
}

// The daemon run in this process (its time limits can be shortened), in a private home; ended
// with the signal a user would send.
class InProcessDaemon : public ::testing::Test {
protected:
    void run(ForegroundOptions options) {
        options.ws_port = 0;
        thread_ = std::thread([options] { (void)run_serve_blocking(options, 2); });
        for (int i = 0; i < 200; ++i) {
            if (auto r = info::read(); r && *r) {
                record_ = **r;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the daemon did not start";
    }
    // Writes the log into the home as the daemon's own process does. False when another test
    // of this process put its log in place first: there is one log per process.
    bool log_to_home() {
        if (common::log::installed()) return false;
        common::log::Config config;
        config.file = common::log::FileOutput{home_.path(), "daemon.log"};
        config.to_stderr = false;
        log_ = common::log::install(std::move(config));
        return true;
    }
    void TearDown() override {
        if (thread_.joinable()) {
            ::kill(::getpid(), SIGTERM);
            thread_.join();
        }
    }
    TempHome home_;
    DaemonInfo record_{};
    std::thread thread_;
    common::log::Guard log_;
};

}  // namespace tolva::daemon::testing
