#pragma once
// A real local-socket server for the client tests: it listens in a fresh temporary folder and
// runs a scripted handler for each accepted connection on its own thread. Every wait in it is
// bounded so a failing test cannot hang.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::ipc_client::testing {

inline constexpr int k_wait_ms = 5000;

// The server's end of one accepted connection.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    // One request line without its line feed; empty when the client sent nothing in time.
    std::string read_request() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, k_wait_ms) <= 0) return line;
            ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n <= 0) return line;
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    void send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Waits until the client closes its end (or the bounded wait ends).
    void wait_for_close() {
        char buf[256];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, k_wait_ms) <= 0) return;
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

class TestServer {
public:
    using Handler = std::function<void(Peer&)>;

    // `listen == false` binds the socket file but never listens: connecting is refused.
    explicit TestServer(Handler handler, bool listen = true) : handler_(std::move(handler)) {
        char tmpl[] = "/tmp/ipc-test-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        path_ = dir_ + "/daemon.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
        if (!listen) return;
        ::listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~TestServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }
    // Request lines received so far, in arrival order.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(line));
    }
    // Connections accepted so far.
    std::size_t connections() const { return accepted_.load(); }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            workers_.emplace_back([this, c] {
                Peer peer(c);
                handler_(peer);
                ::close(c);
            });
        }
    }

    Handler handler_;
    std::string dir_, path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Extracts the "id" of a request line the client sent (ids hold no quotes or escapes).
inline std::string request_id(const std::string& line) {
    auto at = line.find("\"id\":\"");
    if (at == std::string::npos) return {};
    at += 6;
    return line.substr(at, line.find('"', at) - at);
}

}  // namespace tolva::ipc_client::testing
