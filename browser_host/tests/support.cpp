/*
 * Starts the host program as a child process and exchanges length-prefixed frames with it over
 * pipes or sockets. Reads poll against one absolute deadline, so a silent peer costs a test a
 * bounded time, while writes simply block until all bytes are out. A HostProcess owns the child
 * and the parent's three pipe ends; closing the input is the normal way to stop the child, and
 * wait() then collects its status.
 */
#include "browser_host/tests/support.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "browser_host/config.hpp"
#include "browser_host/frame.hpp"
#include "common/testing/sanitizer_env.hpp"

namespace bridge::test {

TempHome::TempHome() {
    // mkdtemp replaces the X's in this string in place, so afterwards it holds the real folder
    // name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bhost-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    // Copied into a string before setenv runs, because the pointer from getenv may not outlive the
    // change.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    // A test may have taken rights away from the folder; they are given back first so that it can
    // be emptied. The error code keeps both calls from throwing in a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_bytes(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure too, since retrying it could loop forever.
        if (n <= 0) throw std::runtime_error("write failed");
        off += static_cast<std::size_t>(n);
    }
}

void write_frame_fd(int fd, const nlohmann::json& value) { write_bytes(fd, encode_frame(value).value()); }

namespace {

// Returns false on time-out, end of stream or a read error, and whatever part had arrived is then
// lost to the caller. With n = 0 it succeeds without touching the descriptor, which is how an
// empty body is read.
bool read_exact(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // Time-outs and poll errors both go round again; the deadline check above ends the loop.
        if (r <= 0) continue;
        ssize_t k = ::read(fd, buf + got, n - got);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_frame_text_fd(int fd, std::chrono::milliseconds limit) {
    // One deadline covers prefix and body together, so a slow prefix leaves less time for the
    // body.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<unsigned char, 4> prefix{};
    if (!read_exact(fd, reinterpret_cast<char*>(prefix.data()), 4, deadline)) return std::nullopt;
    auto n = decode_length(prefix);
    if (!n) return std::nullopt;
    std::string body(*n, '\0');
    if (!read_exact(fd, body.data(), *n, deadline)) return std::nullopt;
    return body;
}

std::optional<nlohmann::json> read_frame_fd(int fd, std::chrono::milliseconds limit) {
    auto body = read_frame_text_fd(fd, limit);
    if (!body) return std::nullopt;
    // Text that is not JSON throws here; it does not come back as none.
    return nlohmann::json::parse(*body);
}

void write_text_frame_fd(int fd, const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    // The length goes out low byte first: 300 is 0x12C and becomes 2C 01 00 00. encode_frame is
    // not involved, so the text need not be valid JSON.
    std::string bytes{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                      static_cast<char>((n >> 24) & 0xff)};
    write_bytes(fd, bytes + text);
}

bool wait_eof(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k == 0) return true;
        // A hard error such as a connection reset also counts as the end, because a peer that
        // closes a socket with unread data may cause a reset instead of a clean end of stream.
        if (k < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

nlohmann::json hello(std::string profile) {
    return {{"version", 1},
            {"id", "hello-1"},
            {"method", "bridge.hello"},
            {"params", {{"profileId", profile}, {"browserName", "Chrome"}, {"extensionVersion", "1.2.3"}}}};
}

// Tests pass this as the host's argument, just as a browser names the calling extension's origin
// on the command line.
std::string trusted() { return extension_hosts().front().origin; }

HostProcess::HostProcess(const std::filesystem::path& home, std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end
    // of its own input, it would never see end of file after close_in().
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    std::string home_env = "HOME=" + home.string();
    std::vector<std::string> argv_s = {QUILLARY_BROWSER_HOST_EXE};
    for (auto& a : args) argv_s.push_back(a);
    // The pointers lead into argv_s, which must not grow from here on, or its strings could move.
    // The same holds for env_s below.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets HOME and the sanitizer settings and inherits nothing else from the test's
    // environment.
    std::vector<std::string> env_s{home_env};
    for (auto& setting : common::testing::sanitizer_env()) env_s.push_back(std::move(setting));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    // The arrays are built before the fork, so the child makes only plain system calls. A failed
    // execve shows up as exit status 127.
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

HostProcess::~HostProcess() {
    // End of file on its input asks the host to leave by itself; only after five seconds is it
    // killed and then reaped.
    close_in();
    if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
}

void HostProcess::close_in() {
    if (in_ >= 0) ::close(in_);
    // Makes a second call harmless, as when the destructor follows a test that closed the input
    // itself. The old number may belong to another descriptor by then.
    in_ = -1;
}

std::optional<int> HostProcess::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the first status is kept for later calls.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Takes what is in the pipe now without waiting, and a later call does not return it again. Call
// it after wait() to get the complete output.
std::string HostProcess::stderr_text() {
    std::string out;
    char buf[1024];
    ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
    for (;;) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace bridge::test
