// `tolva logs`: the tail by backward scan, and following a file that a writer thread appends to,
// rotates and truncates.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tolva/cli/commands/logs.hpp"
#include "tolva/cli/tests/run_tolva.hpp"

namespace fs = std::filesystem;
using namespace tolva::cli;

namespace {

void write_file(const fs::path& p, const std::string& content, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream f(p, std::ios::binary | std::ios::out | mode);
    f << content;
}

std::string read_all(std::FILE* f) {
    std::string s;
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

std::string tail(const fs::path& home, std::uint64_t lines) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto r = logs::run_in(home, lines, false, logs::RunOptions{out, err, std::chrono::milliseconds(1), {}});
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    std::string s = read_all(out);
    std::fclose(out);
    std::fclose(err);
    return s;
}

class Logs : public ::testing::Test {
protected:
    void SetUp() override { home_ = tolva_test::make_temp_dir("tolva-logs"); }
    void TearDown() override { fs::remove_all(home_); }
    fs::path home_;
};

}  // namespace

TEST_F(Logs, TailPrintsTheLastLines) {
    write_file(home_ / "daemon.log", "a\nb\nc\n");
    EXPECT_EQ(tail(home_, 2), "b\nc\n");
    EXPECT_EQ(tail(home_, 5), "a\nb\nc\n");
    EXPECT_EQ(tail(home_, 0), "");
    write_file(home_ / "daemon.log", "a\nb");
    EXPECT_EQ(tail(home_, 1), "b\n");
    write_file(home_ / "daemon.log", "one\r\ntwo\rthree\n\xff\xfe ok\n");
    EXPECT_EQ(tail(home_, 3), "one\ntwo\rthree\n\xEF\xBF\xBD\xEF\xBF\xBD ok\n");
    // A "\r" that no "\n" follows is text, also at the very end.
    write_file(home_ / "daemon.log", "a\r\nb\r");
    EXPECT_EQ(tail(home_, 2), "a\nb\r\n");
    // Lines that span several 8 KiB chunks.
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + std::string(20, 'x') + "\n";
    write_file(home_ / "daemon.log", big);
    std::string expected;
    for (int i = 4000; i < 5000; ++i) expected += "line " + std::to_string(i) + std::string(20, 'x') + "\n";
    EXPECT_EQ(tail(home_, 1000), expected);
}

TEST_F(Logs, NewestFileWinsAndOthersAreSkipped) {
    write_file(home_ / "daemon.log", "plain\n");
    write_file(home_ / "daemon.log.2026-12-14", "old\n");
    write_file(home_ / "daemon.log.2026-12-15", "new\n");
    fs::create_directory(home_ / "daemon.log.9");
    fs::create_symlink(home_ / "daemon.log", home_ / "daemon.log.99");
    write_file(home_ / "other.log", "x\n");
    auto latest = logs::latest_log_file(home_);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, home_ / "daemon.log.2026-12-15");
    EXPECT_EQ(tail(home_, 10), "new\n");
    // A name that is not UTF-8 is opened as it is on disk, not as its converted text.
    write_file(home_ / "daemon.log.2026-12-16-\xff", "bytes\n");
    latest = logs::latest_log_file(home_);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ(**latest, home_ / "daemon.log.2026-12-16-\xff");
    EXPECT_EQ(tail(home_, 10), "bytes\n");
    auto none = logs::latest_log_file(home_ / "missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Logs, FollowAcrossAppendTruncateAndRotation) {
    fs::path first = home_ / "daemon.log.2026-12-15";
    write_file(first, "old1\nold2\n");
    // The follower writes into a pipe, read here as it goes: each step waits until what it
    // changed has come out.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::FILE* out = ::fdopen(pipe_fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::FILE* err = std::tmpfile();
    std::atomic<bool> stop{false};
    std::thread follower([&] {
        auto r = logs::run_in(home_, 1, true, logs::RunOptions{out, err, std::chrono::milliseconds(5), [&] { return stop.load(); }});
        EXPECT_TRUE(r);
    });
    std::string got;
    // Reads until `text` has come out, or the limit passes (or the follower has gone).
    auto printed = [&](const std::string& text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            auto n = ::read(pipe_fds[0], chunk, sizeof chunk);
            if (n <= 0) return false;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    };
    EXPECT_TRUE(printed("old2\n")) << got;
    write_file(first, "appended\n", std::ios::app);
    EXPECT_TRUE(printed("appended\n")) << got;
    write_file(first, "cut\n");  // truncated to a shorter content
    EXPECT_TRUE(printed("cut\n")) << got;
    fs::path second = home_ / "daemon.log.2026-12-16";
    write_file(first, "last of old\n", std::ios::app);
    write_file(second, "rotated\n");
    EXPECT_TRUE(printed("rotated\n")) << got;
    write_file(second, "more\n", std::ios::app);
    EXPECT_TRUE(printed("more\n")) << got;
    stop = true;
    follower.join();
    std::fclose(out);
    std::fclose(err);
    // Whatever else came out, to its end.
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // "last of old" may or may not be read before the switch; everything else arrives in order.
    std::string without_old = got;
    if (auto p = without_old.find("last of old\n"); p != std::string::npos) without_old.erase(p, 12);
    EXPECT_EQ(without_old, "old2\nappended\ncut\nrotated\nmore\n") << got;
}

TEST_F(Logs, BinaryFollowsAndExitsZeroWithoutFiles) {
    fs::create_directories(home_ / "tolva");
    write_file(home_ / "tolva" / "daemon.log", "x\ny\n");
    auto o = tolva_test::run_tolva({"logs", "-n", "1"}, home_);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "y\n");
    EXPECT_EQ(o.err, "");
    auto json = tolva_test::run_tolva({"--json", "logs", "--lines=2"}, home_);
    EXPECT_EQ(json.out, "x\ny\n");
}
