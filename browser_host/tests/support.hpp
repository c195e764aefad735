#pragma once
// Test fixtures: a private temporary HOME, blocking frame I/O on pipes with bounded waits, a
// helper that runs one coroutine to completion, and the real host program as a child process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace bridge::test {

// Sets HOME to a fresh temporary folder for the test's lifetime.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
};

// Writes raw bytes / one frame to a descriptor.
void write_bytes(int fd, const std::string& bytes);
void write_frame_fd(int fd, const nlohmann::json& value);
// Reads one frame within `limit`; none on end of stream or time-out.
std::optional<nlohmann::json> read_frame_fd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same, as the text on the wire; and a frame written from text exactly as given.
std::optional<std::string> read_frame_text_fd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
void write_text_frame_fd(int fd, const std::string& text);
// True when the descriptor reaches end of stream within `limit` (data before it is discarded).
bool wait_eof(int fd, std::chrono::milliseconds limit);

nlohmann::json hello(std::string profile = "Default");
std::string trusted();

// Runs one coroutine on a fresh io_context, failing the test when it takes longer than `limit`.
// Objects made inside (clients, sockets) stay usable in later calls on the same context.
template <class T>
T run_co(boost::asio::io_context& ctx, boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
    ctx.restart();
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out && std::chrono::steady_clock::now() < deadline) {
        ctx.run_one_for(std::chrono::milliseconds(50));
        if (ctx.stopped()) ctx.restart();
    }
    if (!out) throw std::runtime_error("coroutine did not finish in time");
    return std::move(*out);
}

// The real host program started the way a browser starts it.
class HostProcess {
public:
    HostProcess(const std::filesystem::path& home, std::vector<std::string> args);
    ~HostProcess();
    int in() const { return in_; }    // the host's standard input
    int out() const { return out_; }  // the host's standard output
    void close_in();
    // Exit status within `limit`, or none.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string stderr_text();

private:
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
};

}  // namespace bridge::test
