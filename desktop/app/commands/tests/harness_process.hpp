#pragma once
// Runs the command harness as a child process with its own data folder and talks to it over
// pipes: one JSON line per call, answers read back by id, standard error kept for inspection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/process_end.hpp"

namespace desktop::app::commands::testing {

struct Answer {
    nlohmann::json id;
    bool ok = false;
    std::string raw;  // the answer value's JSON text as the harness wrote it
    nlohmann::json value;
};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillary-commands-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class HarnessProcess {
public:
    // `program` is the harness executable (a link to it elsewhere finds other programs beside
    // itself); `env` adds NAME=VALUE settings.
    explicit HarnessProcess(const std::filesystem::path& data_home, std::vector<std::string> args = {"--test-commands"},
                            std::string program = QUILLARY_COMMAND_HARNESS, std::vector<std::string> env = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
            for (auto& setting : env) ::putenv(setting.data());
            std::vector<char*> argv;
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    }

    // Ended as its user ends it: its input closed, it finishes what it holds and returns, so that
    // whatever the process checks as it ends (a sanitizer's leak check) runs. Killed only when it has
    // not ended within kEndLimit, which is a hang the test is told of.
    ~HarnessProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        // What it still writes is read meanwhile (an answer nobody waits for would otherwise fill
        // its pipe and hold it up), its errors kept.
        if (pid_ > 0 && !reaped_ &&
            !::common::testing::end_process(pid_, 0, kEndLimit, nullptr, {{stdout_}, {stderr_, &err_}})) {
            const std::string what = "the harness (pid " + std::to_string(pid_) + ") had not ended " +
                                     std::to_string(kEndLimit.count()) + " s after its input closed; killed";
#if defined(GOOGLETEST_INCLUDE_GTEST_GTEST_H_)
            ADD_FAILURE() << what;
#else
            std::fprintf(stderr, "%s\n", what.c_str());
#endif
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    void send(const nlohmann::json& line) {
        std::string text = line.dump() + "\n";
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            auto n = ::write(stdin_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    // Sends a call and waits for its answer; `headers` (an object) are the request's headers.
    Answer call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                const std::string& webview = "app", const nlohmann::json& headers = nullptr) {
        return wait(post(cmd, args, webview, headers));
    }
    int post(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
             const std::string& webview = "app", const nlohmann::json& headers = nullptr) {
        int id = next_id_++;
        nlohmann::json line = {{"id", id}, {"webview", webview}, {"cmd", cmd}, {"args", args}};
        if (!headers.is_null()) line["headers"] = headers;
        send(line);
        return id;
    }
    Answer op(const std::string& name, const std::string& webview = "app") {
        int id = next_id_++;
        send({{"id", id}, {"op", name}, {"webview", webview}});
        return wait(id);
    }

    // The answer for `id`, reading lines as they come; answers to other ids are kept.
    Answer wait(int id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto it = answers_.find(id); it != answers_.end()) return it->second;
            auto line = read_line(deadline);
            if (!line) return Answer{nullptr, false, "\"harness: no answer\"", "harness: no answer"};
            auto parsed = nlohmann::json::parse(*line, nullptr, false);
            Answer a;
            a.id = parsed.value("id", nlohmann::json());
            a.ok = parsed.value("ok", false);
            a.value = parsed.value("value", nlohmann::json());
            a.raw = raw_value(*line);
            order_.push_back(a.id);
            if (a.id.is_number_integer()) answers_[a.id.get<int>()] = a;
        }
    }

    // Hands the next line over in pieces as it arrives, without its line end and without
    // keeping it (an answer of hundreds of megabytes); false when none ended within `limit`.
    template <class Piece>
    bool read_line_pieces(Piece piece, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto nl = buffer_.find('\n');
            piece(std::string_view(buffer_).substr(0, nl));
            if (nl != std::string::npos) {
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return true;
            }
            buffer_.clear();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            buffer_.resize(1 << 20);
            auto n = ::read(stdout_, buffer_.data(), buffer_.size());
            buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) return false;
        }
    }

    pid_t pid() const { return pid_; }

    // Ids in the order their answers arrived.
    const std::vector<nlohmann::json>& order() const { return order_; }

    // Standard error read so far (non-blocking), accumulated.
    const std::string& error_text() {
        char buf[4096];
        while (true) {
            auto n = ::read(stderr_, buf, sizeof buf);
            if (n <= 0) break;
            err_.append(buf, static_cast<std::size_t>(n));
        }
        return err_;
    }
    bool error_contains(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (error_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::usleep(10'000);
        }
        return true;
    }

    void kill_now() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // The exit status once the process has ended, or none when it is still running after
    // `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) return std::nullopt;
        pollfd p{pidfd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        ::close(pidfd);
        if (ready != 1) return std::nullopt;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Closes standard input and waits for the process to end; answers its wait status, which
    // tells an exit from a signal.
    int finish_status() {
        ::close(stdin_);
        stdin_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    // Closes standard input and waits for the exit status.
    int finish() {
        int status = finish_status();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Beyond the longest a harness takes to end under a sanitizer, its leak check included.
    static constexpr std::chrono::seconds kEndLimit{30};

    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            // Only what arrived since the last look is searched: a line may be hundreds of
            // megabytes, read 64 KiB at a time.
            if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // Standard error is read meanwhile: a harness that logs more than a pipe holds would
            // otherwise block on it and never answer.
            pollfd p[2] = {{stdout_, POLLIN, 0}, {stderr_open_ ? stderr_ : -1, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left.count())) <= 0) return std::nullopt;
            if (p[1].revents & POLLIN) error_text();
            else if (p[1].revents) stderr_open_ = false;
            if (!p[0].revents) continue;
            char buf[65536];
            auto n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The text after "value": up to the closing brace of the line.
    static std::string raw_value(const std::string& line) {
        auto at = line.find(",\"value\":");
        if (at == std::string::npos) return {};
        return line.substr(at + 9, line.size() - at - 10);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool stderr_open_ = true;
    int next_id_ = 1;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
    std::string err_;
    std::map<int, Answer> answers_;
    std::vector<nlohmann::json> order_;
};

}  // namespace desktop::app::commands::testing
