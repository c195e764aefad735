#pragma once
// A daemon stand-in for running the real tolva binary: a real local socket, its discovery
// record in a temporary home, system.status answered for the probe, every other request handed
// to the test's script.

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

}  // namespace tolva_test
