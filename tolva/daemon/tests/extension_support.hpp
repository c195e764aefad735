#pragma once
// The real daemon in a temporary home and the scripted extension as a child process, for the
// tests that drive the extension link end to end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/info.hpp"
#include "tolva/daemon/tests/scripted_extension.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace tolva::daemon::testing {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string EXTENSION_SCRIPT = std::string(TOLVA_DAEMON_TEST_DIR) + "/scripted_extension.py";

// The scripted extension beside the daemon under test.
class Extension : public ScriptedExtension {
public:
    Extension(std::uint16_t port, std::string instance, std::string protocol = "1.8", bool audit = false)
        : ScriptedExtension(EXTENSION_SCRIPT, port, std::move(instance), std::move(protocol), audit) {}
};

class ExtensionLink : public ::testing::Test {
protected:
    void SetUp() override { start_daemon(); }
    void TearDown() override {
        if (HasFailure() && std::getenv("TOLVA_TEST_DUMP_LOG"))
            for (const auto& e : std::filesystem::directory_iterator(home_.path()))
                if (e.path().filename().string().starts_with("daemon.log")) {
                    std::ifstream in(e.path());
                    std::cerr << in.rdbuf();
                }
        stop_daemon(SIGTERM);
    }
    void start_daemon() {
        std::string out = (home_.root() / "start.out").string();
        pid_t pid = -1;
        std::vector<std::string> args{TOLVA_EXE, "daemon", "start", "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto r = info::read();
        ASSERT_TRUE(r && *r);
        record_ = **r;
    }
    // Ends the daemon; SIGKILL leaves everything as a crash would.
    void stop_daemon(int signal) {
        if (record_.pid <= 0) return;
        if (!end_daemon(record_.pid, signal) && !HasFailure())
            ADD_FAILURE() << "the daemon did not end within " << DAEMON_END_BOUND.count() << " s of signal " << signal;
        record_.pid = 0;
    }
    json call(const std::string& id, const std::string& method, json params, std::chrono::milliseconds limit = 5000ms) {
        auto conn = ipc_client::connect_socket(record_.sock_path);
        if (!conn) return json{{"connect_failed", true}};
        json frame{{"id", id}, {"method", method}, {"params", params}};
        if (!conn->write_all(frame.dump() + "\n", limit)) return json{{"write_failed", true}};
        auto line = conn->read_line(limit);
        if (!line || line->empty()) return json{{"read_failed", true}};
        return json::parse(*line);
    }
    std::uint16_t port() const { return record_.ws_port; }

    testing::TempHome home_;
    DaemonInfo record_{};
};

}  // namespace tolva::daemon::testing
