#pragma once
// The scripted extension (scripted_extension.py) as a child process: commands go in on a pipe,
// everything it receives and does comes back as JSON lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/process_end.hpp"

extern char** environ;

namespace tolva::daemon::testing {

class ScriptedExtension {
public:
    ScriptedExtension(const std::string& script, std::uint16_t port, std::string instance, std::string protocol = "1.8",
                      bool audit = false)
        : ScriptedExtension(std::vector<std::string>{script, std::to_string(port), std::move(instance), std::move(protocol),
                                                     audit ? "audit" : "no-audit"}) {}
    // The script and its arguments as given (its native mode, for one).
    explicit ScriptedExtension(std::vector<std::string> script_args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args{"/usr/bin/python3"};
        for (auto& a : script_args) args.push_back(std::move(a));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        cmd_ = in[1];
        out_ = out[0];
    }
    // With its commands closed the script ends its link and, in its native mode, closes the
    // host's input and waits up to 10 s for the host to end: the host ends, with its checks at
    // exit, before the test goes on, not as an orphan of a killed script. What the script still
    // writes is read and dropped meanwhile, so a full pipe cannot hold it up.
    ~ScriptedExtension() {
        ::close(cmd_);
        const bool ended = ::common::testing::end_process(pid_, 0, END_BOUND, nullptr, {{out_}});
        ::close(out_);
        if (!ended && !::testing::Test::HasFailure())
            ADD_FAILURE() << "the scripted extension did not end within " << END_BOUND.count() << " s of its commands closing";
    }
    ScriptedExtension(const ScriptedExtension&) = delete;
    ScriptedExtension& operator=(const ScriptedExtension&) = delete;

    // The process as the system sees it: stopped (SIGSTOP), killed (SIGKILL).
    void send_signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    void send(const nlohmann::json& cmd) {
        auto line = cmd.dump() + "\n";
        ASSERT_EQ(::write(cmd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Sends a command and waits for its acknowledgement.
    void command(const nlohmann::json& cmd) {
        send(cmd);
        EXPECT_FALSE(wait_for([](const nlohmann::json& j) { return j["kind"] == "ack"; }).is_null()) << cmd.dump();
    }
    // The next output line, or null after the limit.
    nlohmann::json next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return nlohmann::json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[65536];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Skips lines until one matches.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
            if (j.is_null()) break;
            if (match(j)) return j;
        }
        return nullptr;
    }
    nlohmann::json received(const std::string& method, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return wait_for(
            [&](const nlohmann::json& j) { return j["kind"] == "received" && j["frame"].value("method", "") == method; }, limit);
    }
    // A request of the extension's own that the daemon refuses at once, and the daemon's answer
    // to it (null when none came within the limit). The daemon reads a link's frames in order
    // and acts on each event before it reads the next frame, and it writes a link's frames in
    // order too: once the answer is back, every frame sent before the request has been acted
    // on, and every frame the daemon sent before answering has arrived (into `passed`, when
    // given, with every other line read on the way).
    nlohmann::json round_trip(const std::string& id, std::vector<nlohmann::json>* passed = nullptr,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        send({{"cmd", "request"}, {"id", id}, {"method", "system.ping"}});
        // The acknowledgement and the answer come from two tasks of the script, in either order.
        bool acked = false;
        nlohmann::json answer;
        auto until = std::chrono::steady_clock::now() + limit;
        while (!acked || answer.is_null()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            auto j = next(left);
            if (j.is_null()) return nullptr;
            if (j["kind"] == "ack" && j["cmd"] == "request")
                acked = true;
            else if (j["kind"] == "received" && !j["frame"].contains("method") && j["frame"].value("id", "") == id)
                answer = j["frame"];
            else if (passed)
                passed->push_back(std::move(j));
        }
        return answer;
    }
    // Whether the extension received a call of this method among `lines`.
    static bool got_call(const std::vector<nlohmann::json>& lines, const std::string& method) {
        for (const auto& j : lines)
            if (j["kind"] == "received" && j["frame"].value("method", "") == method) return true;
        return false;
    }

private:
    // Beyond the script's own 10 s wait for the host and the host's end under AddressSanitizer.
    static constexpr std::chrono::seconds END_BOUND{30};

    pid_t pid_ = -1;
    int cmd_ = -1;
    int out_ = -1;
    std::string buf_;
};

}  // namespace tolva::daemon::testing
