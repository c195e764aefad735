/*
 * Starts a Python server script as a child, learns its ports and CA path from the single JSON line
 * it prints, and then steers it over plain HTTP. The constructor blocks until that line arrives,
 * so every later call can rely on the ports. Tests install the overrides once, post routes, run
 * their requests and read back what the servers logged. The destructor ends the child and reaps
 * it.
 */
#pragma once
// Test support: runs net_fixture.py (loopback HTTPS and HTTP servers with a fixture CA) as a
// child process and scripts its routes. The process-wide test overrides of the HTTP client
// trust its CA and send the given host names to its ports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/http.hpp"

namespace common::http::testing {

class NetFixture {
public:
    NetFixture(const std::filesystem::path& script, const std::filesystem::path& work, std::vector<std::string> hosts)
        : hosts_(std::move(hosts)) {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of the exec'd script; dup2 clears the flag on
        // descriptors 0 and 1, so only those two copies survive there.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<std::string> args{"python3", script.string(), work.string()};
            for (auto& h : hosts_) args.push_back(h);
            std::vector<char*> argv;
            // The pointers refer into the strings of `args`, so that vector must be complete
            // before this loop and stay unchanged until execvp.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[4096];
        // If execvp fails, the child exits with 127 and its end of the pipe closes, so fgets
        // returns null here instead of waiting forever.
        if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("net fixture did not start");
        std::fclose(f);
        auto info = nlohmann::json::parse(line);
        https_port = info["https"].get<int>();
        http_port = info["http"].get<int>();
        ca_file = info["ca"].get<std::string>();
    }
    ~NetFixture() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // "host:443:127.0.0.1:<https>" and "host:80:127.0.0.1:<http>" for each host name.
    std::vector<std::string> connect_to() const {
        std::vector<std::string> out;
        for (const auto& h : hosts_) {
            out.push_back(h + ":443:127.0.0.1:" + std::to_string(https_port));
            out.push_back(h + ":80:127.0.0.1:" + std::to_string(http_port));
        }
        return out;
    }
    std::string connect_to_text() const {
        std::string out;
        for (const auto& e : connect_to()) out += (out.empty() ? "" : ",") + e;
        return out;
    }
    void install_overrides() const { set_test_overrides({ca_file, connect_to()}); }

    void set(const nlohmann::json& routes) const { control("/__set", routes.dump()); }
    void reset() const { control("/__reset", ""); }
    nlohmann::json log() const {
        Client c;
        auto r = c.fetch({.url = base() + "/__log"});
        if (!r) throw std::runtime_error("net fixture log: " + r.error().message);
        return nlohmann::json::parse(r->second);
    }
    // Requests whose path starts with `prefix`.
    std::vector<nlohmann::json> requests(std::string_view prefix) const {
        // A plain prefix match: "/end" also returns requests for "/end-port", so routes used in
        // one test need distinct prefixes when they are counted.
        std::vector<nlohmann::json> out;
        for (auto& e : log()) {
            if (e["path"].get<std::string>().starts_with(prefix)) out.push_back(e);
        }
        return out;
    }
    // A literal loopback address over plain http, so control calls need neither the fixture's CA
    // nor the host mapping.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(http_port); }

    int https_port = 0;
    int http_port = 0;
    std::string ca_file;

private:
    void control(const std::string& path, std::string body) const {
        Client c;
        auto r = c.fetch({.method = "POST", .url = base() + path, .body = std::move(body)});
        // The client does not treat an unsuccessful status as an error, so it is checked
        // separately.
        if (!r || r->first.status != 200) throw std::runtime_error("net fixture control failed");
    }
    std::vector<std::string> hosts_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace common::http::testing
