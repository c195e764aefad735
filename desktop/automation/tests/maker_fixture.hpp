#pragma once
// Test support: runs fake_maker.py (the maker's service on loopback TLS, HTTP and the control
// WebSocket on one port) and scripts it one JSON command at a time. The HTTP client's test
// overrides are pointed at its CA, which the control socket trusts too.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http/http.hpp"

namespace desktop::automation::test {

class FakeMaker {
public:
    // `script`: fake_maker.py, or a script that extends it with more routes.
    explicit FakeMaker(std::string script = FAKE_MAKER_PY) {
        char tmpl[] = "/tmp/quillary-maker-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::string work = work_.string();
            char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), work.data(), nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
        auto info = nlohmann::json::parse(line());
        port = info["port"].get<int>();
        ca_file = info["ca"].get<std::string>();
        common::http::set_test_overrides({ca_file, {}});
    }
    ~FakeMaker() {
        ::close(to_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (from_) std::fclose(from_);
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }

    nlohmann::json call(const nlohmann::json& command) {
        std::lock_guard lock(mutex_);
        std::string text = command.dump() + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
        return nlohmann::json::parse(line());
    }
    nlohmann::json send(const nlohmann::json& message) { return call({{"op", "send"}, {"json", message}}); }
    // The next message from the client, of `type` when given.
    nlohmann::json recv(const std::string& type = {}, double timeout = 20) {
        nlohmann::json c{{"op", "recv"}, {"timeout", timeout}};
        if (!type.empty()) c["type"] = type;
        return call(c);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
    std::string socket_url(const std::string& task) const {
        return "wss://127.0.0.1:" + std::to_string(port) + "/api/v1/leafgate/tasks/" + task + "/browser-control/client";
    }

    int port = 0;
    std::string ca_file;

private:
    std::string line() {
        std::string out;
        char buf[65536];
        while (std::fgets(buf, sizeof buf, from_)) {
            out += buf;
            if (!out.empty() && out.back() == '\n') return out;
        }
        throw std::runtime_error("fake maker service ended");
    }

    std::filesystem::path work_;
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::mutex mutex_;
};

}  // namespace desktop::automation::test
