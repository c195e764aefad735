#pragma once
// The stand-in daemon the CLI benchmarks run tolva against: a temporary tolva home with a
// discovery record, and a Unix socket that answers each request line at once with the result
// the benchmark scripts for its method, so only tolva's own path is measured.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace bench {

class ScriptedDaemon {
public:
    // The result text for a request other than the probe's status; it must outlive the reply.
    using Script = std::function<std::string_view(const nlohmann::json& request)>;

    explicit ScriptedDaemon(std::string_view name) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) std::exit(2);
        home_ = tmpl;
        std::filesystem::create_directories(home_ / "tolva");
        std::filesystem::permissions(home_ / "tolva", std::filesystem::perms::owner_all);
        sock_ = (home_ / "d.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock_.data(), sock_.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
            std::exit(2);
        tolva::protocol::tools::StatusResult st;
        st.daemon_version = "0.4.1";
        st.protocol_version = "1.9";
        st.pid = static_cast<std::uint32_t>(::getpid());
        st.sock_path = sock_;
        status_ = common::json::to_value(st).dump();
        tolva::daemon::DaemonInfo info;
        info.pid = st.pid;
        info.sock_path = sock_;
        info.version = "0.4.1";
        if (!tolva::daemon::info::write_to_path(info, home_ / "tolva" / "daemon.json")) std::exit(2);
    }

    ~ScriptedDaemon() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    // Starts answering; each connection is served on its own thread, as the daemon does.
    void serve(Script script) {
        script_ = std::move(script);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) std::thread(&ScriptedDaemon::serve_connection, this, c).detach();
            }
        });
    }

    const std::filesystem::path& home() const { return home_; }
    const std::string& sock() const { return sock_; }
    // The environment tolva runs in: this home, and no daemon started on its own.
    std::vector<std::string> env() const {
        return {"HOME=" + home_.string(), "TOLVA_HOME=" + (home_ / "tolva").string(), "PATH=/usr/bin:/bin",
                "TOLVA_AUTO_START=0"};
    }

private:
    void serve_connection(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                auto req = nlohmann::json::parse(buf.substr(0, lf));
                buf.erase(0, lf + 1);
                std::string_view result = req.value("method", "") == "system.status" ? status_ : script_(req);
                std::string reply = "{\"id\":" + req["id"].dump() + ",\"result\":";
                reply.append(result);
                reply += "}\n";
                for (std::size_t sent = 0; sent < reply.size();) {
                    ssize_t w = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    sent += static_cast<std::size_t>(w);
                }
            }
        }
        ::close(fd);
    }

    std::filesystem::path home_;
    std::string sock_;
    std::string status_;
    int listener_ = -1;
    Script script_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

}  // namespace bench
