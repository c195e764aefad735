#pragma once
// A daemon stand-in for running the real tolva binary: a real local socket, its discovery
// record in a temporary home, system.status answered for the probe, every other request handed
// to the test's script.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "run_tolva.hpp"

namespace tolva_test {

using namespace std::chrono_literals;
using tolva::ipc_client::testing::Peer;
using tolva::ipc_client::testing::TestServer;

inline std::string response(const std::string& id, const nlohmann::json& result) {
    return nlohmann::json{{"id", id}, {"result", result}}.dump() + "\n";
}
inline std::string error_response(const std::string& id, const std::string& code, const std::string& message) {
    return nlohmann::json{{"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump() + "\n";
}

// A daemon stand-in: answers system.status for the probe (with this process as its pid, as
// its discovery record says), and hands every other request to the test's script. The script
// returns the reply to send, or nothing to stay silent until the client goes away.
class ScriptedDaemon {
public:
    using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

    explicit ScriptedDaemon(Script script, std::string protocol = "1.9")
        : script_(std::move(script)),
          protocol_(std::move(protocol)),
          server_([this](Peer& peer) { serve(peer); }),
          home_(make_temp_dir("tolva-call")) {
        std::filesystem::create_directories(home_ / "tolva");
        std::filesystem::permissions(home_ / "tolva", std::filesystem::perms::owner_all);
        tolva::daemon::DaemonInfo info;
        info.pid = static_cast<std::uint32_t>(::getpid());
        info.sock_path = server_.path();
        info.version = "0.4.1";
        EXPECT_TRUE(tolva::daemon::info::write_to_path(info, home_ / "tolva" / "daemon.json"));
    }
    ~ScriptedDaemon() {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    const std::filesystem::path& home() const { return home_; }
    const std::string& socket() const { return server_.path(); }
    std::size_t connections() const { return server_.connections(); }
    // Request lines other than status probes, in arrival order.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto& r : server_.requests())
            if (r.find("\"system.status\"") == std::string::npos) out.push_back(r);
        return out;
    }
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    void serve(Peer& peer) {
        for (;;) {
            std::string line = peer.read_request();
            if (line.empty()) return;
            server_.record(line);
            auto req = nlohmann::json::parse(line);
            std::string id = req.value("id", "");
            if (req["method"] == "system.status") {
                tolva::protocol::tools::StatusResult st;
                st.daemon_version = "0.4.1";
                st.protocol_version = protocol_;
                st.pid = static_cast<std::uint32_t>(::getpid());
                st.sock_path = server_.path();
                peer.send(response(id, common::json::to_value(st)));
                continue;
            }
            auto reply = script_(req);
            if (!reply) {
                peer.wait_for_close();
                return;
            }
            peer.send(*reply);
        }
    }

    Script script_;
    std::string protocol_;
    TestServer server_;
    std::filesystem::path home_;
};

// A daemon that answers every request with `result`.
inline ScriptedDaemon answering(nlohmann::json result) {
    return ScriptedDaemon([result](const nlohmann::json& req) { return response(req["id"], result); });
}

// An alert as the daemon reports it once accepted.
inline const nlohmann::json alert = {{"tab_id", 3}, {"type", "alert"}, {"message", "hi"}, {"handled", "accepted"}, {"sequence", 1}};

// A tolva child whose standard input is a pipe the test holds, so it can be closed on cue.
struct Child {
    pid_t pid = -1;
    int stdin_write = -1;
    std::filesystem::path out, err;

    static Child start(const std::vector<std::string>& args, const std::filesystem::path& home, std::vector<std::string> env) {
        Child c;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return c;
        c.out = home / ".child-out";
        c.err = home / ".child-err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* bin = std::getenv("TOLVA_BIN");
        std::vector<std::string> argv_s{bin ? bin : "tolva"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        env.insert(env.end(), {"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin",
                               "TOLVA_AUTO_START=0"});
        for (auto& setting : common::testing::sanitizer_env()) env.push_back(std::move(setting));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::posix_spawn(&c.pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        c.stdin_write = fds[1];
        return c;
    }
    Outcome wait() {
        if (stdin_write >= 0) ::close(stdin_write);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {slurp(out), slurp(err), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }
};

}  // namespace tolva_test
