// The real daemon and the scripted extension on the loopback WebSocket: the upgrade checks, the
// handshake, the browser list, sessions and the tool path.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/tcp_table.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tests/extension_support.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/daemon/ws/link_stream.hpp"
#include "tolva/daemon/ws/peer_owner.hpp"
#include "tolva/daemon/ws/peer_warning.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace tolva::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Extension;
using testing::ExtensionLink;

// Everything the daemon writes until it closes the connection (or the limit passes).
std::string exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 3000ms) {
    int fd = testing::connect_loopback(port);
    if (fd < 0) return "<connect failed>";
    (void)::write(fd, request.data(), request.size());
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            got += "<open>";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string upgrade_request(const std::string& origin, bool with_key = true, const std::string& path = "/") {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (with_key) r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    r += "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

TEST_F(ExtensionLink, HandshakeRegistersTheBrowserWithItsSkewAndTheReplyComesFirst) {
    Extension ext(port(), "inst-a", "1.7");
    auto hs = ext.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    ASSERT_FALSE(hs.is_null());
    EXPECT_EQ(hs["reply"]["id"], "hs-1");
    EXPECT_EQ(hs["reply"]["result"],
              (json{{"server", "ferrule-daemon"}, {"version", "0.4.1"}, {"protocol_version", "1.8"},
                    {"min_compatible_peer", "0.0.0"}, {"min_compatible_protocol", "1.0"}, {"audit_version", 1},
                    {"audit_ready", true}}));
    auto list = call("l1", "browser.list", json{{"wait_for_browser_ms", 3000}});
    ASSERT_EQ(list["result"]["browsers"].size(), 1u) << list.dump();
    auto b = list["result"]["browsers"][0];
    EXPECT_EQ(b["instance_id"], "inst-a");
    EXPECT_EQ(b["version_skew"], true);
    EXPECT_EQ(b["extension_protocol_version"], "1.7");
    EXPECT_EQ(b["browser_name"], "Chrome");
    // An extension request other than the audit is answered, and the connection stays.
    auto own = ext.round_trip("own-1");
    EXPECT_EQ(own, (json{{"id", "own-1"},
                         {"error", {{"code", "unknown_method"}, {"message", "Unsupported extension request"}}}}));
    EXPECT_EQ(call("l2", "browser.list", nullptr)["result"]["browsers"].size(), 1u);
    // Closed, it leaves the list.
    ext.send({{"cmd", "close"}});
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "closed"; }).is_null());
    EXPECT_TRUE(testing::eventually([&] {
        list = call("l3", "browser.list", nullptr);
        return list["result"]["browsers"].empty();
    })) << list.dump();
}

TEST_F(ExtensionLink, AnIncompatibleProtocolIsRefusedWithItsDataAndNothingRegisters) {
    Extension ext(port(), "inst-old", "2.0");
    auto hs = ext.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    ASSERT_FALSE(hs.is_null());
    EXPECT_EQ(hs["reply"]["error"]["code"], "version_too_old");
    EXPECT_EQ(hs["reply"]["error"]["data"]["peer_protocol_version"], "2.0");
    EXPECT_EQ(hs["reply"]["error"]["data"]["daemon_version"], "0.4.1");
    EXPECT_TRUE(call("l", "browser.list", nullptr)["result"]["browsers"].empty());
}

TEST_F(ExtensionLink, RawClientsGetTheExact403OrNoBytesAtAll) {
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not in chrome-extension allow-list";
    for (std::string origin : {"chrome-extension://abcdefghijklmnopabcdefghijklmnoz", "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP",
                               "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "https://example.com",
                               "moz-extension://abcdefghijklmnopabcdefghijklmnop", "", "chrome-extension://\xc3\xa9"})
        EXPECT_EQ(exchange(port(), upgrade_request(origin)), refusal) << origin;
    // Not an upgrade, or an upgrade without its key: closed without a byte, whatever the origin.
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_EQ(exchange(port(), upgrade_request("chrome-extension://abcdefghijklmnopabcdefghijklmnop", false)), "");
    // An accepted origin on any path upgrades with our header.
    auto ok = exchange(port(), upgrade_request("chrome-extension://abcdefghijklmnopabcdefghijklmnop", true, "/anything"), 300ms);
    // Exactly the upgrade headers and ours: no Server header of the WebSocket layer.
    EXPECT_EQ(ok,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nx-tolva-server: ferrule-daemon\r\n\r\n<open>");  // still open after the reply
}

TEST_F(ExtensionLink, AnotherUsersConnectionIsClosedWithNothingWritten) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setuid(65534) != 0) ::_exit(3);
        auto got = exchange(port(), upgrade_request("chrome-extension://abcdefghijklmnopabcdefghijklmnop"), 2000ms);
        (void)::write(fds[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "");
}

// Makes the socket's close, by the test or by its process's end, a reset, which leaves the
// connection in TIME-WAIT at neither end. A client that closes first keeps its own port in
// TIME-WAIT for a minute, and a flood's clients take every port of the ephemeral range in turn,
// the daemon's default one among them: a flood closing so would keep the tests that need that
// port from it long after the flood has ended.
void reset_on_close(int fd) {
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// The connections to the port that linger in TIME-WAIT at their client's end: those their client
// closed first, each holding its own port, one of the ephemeral range.
std::expected<std::size_t, std::string> client_time_waits_to(std::uint16_t port) {
    auto sockets = common::testing::tcp_sockets();
    if (!sockets) return std::unexpected(sockets.error());
    std::size_t n = 0;
    for (const auto& socket : *sockets) n += socket.state == "06" && socket.remote_port == port;
    return n;
}

// Processes of another uid against the link's port: `held` connections opened at once and kept,
// and `workers` processes that each connect and close again every `pause`. They die with the test;
// every connection of theirs ends with a reset.
class ForeignFlood {
public:
    ForeignFlood(std::uint16_t port, int held, int workers, std::chrono::milliseconds pause) {
        // How many of their connections were made, in memory the processes share.
        void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(shared, MAP_FAILED);
        if (shared != MAP_FAILED) made_ = new (shared) std::atomic<std::uint64_t>(0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t self = ::getpid();
        timespec gap{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
        for (int w = 0; w <= workers; ++w) {
            pid_t child = ::fork();
            if (child != 0) {
                children_.push_back(child);
                continue;
            }
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Only the holder may keep the ready pipe open, so that its failure ends the wait.
            ::close(ready[0]);
            if (w != workers) ::close(ready[1]);
            if (::getppid() != self || ::setuid(65534) != 0) ::_exit(3);
            if (w == workers) {
                for (int i = 0; i < held; ++i) {
                    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                    if (fd < 0) continue;
                    reset_on_close(fd);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && made_) made_->fetch_add(1);
                }
                (void)::write(ready[1], "r", 1);
                for (;;) ::pause();
            }
            for (;;) {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd >= 0) {
                    reset_on_close(fd);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && made_) made_->fetch_add(1);
                    ::close(fd);
                }
                ::nanosleep(&gap, nullptr);
            }
        }
        ::close(ready[1]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
    }
    ~ForeignFlood() {
        for (auto pid : children_) ::kill(pid, SIGKILL);
        for (auto pid : children_) ::waitpid(pid, nullptr, 0);
        if (made_) ::munmap(made_, sizeof *made_);
    }
    ForeignFlood(const ForeignFlood&) = delete;
    ForeignFlood& operator=(const ForeignFlood&) = delete;
    // The connections they have made so far.
    std::uint64_t made() const { return made_ ? made_->load() : 0; }

private:
    std::vector<pid_t> children_;
    std::atomic<std::uint64_t>* made_ = nullptr;
};

// The processor time process `pid` has spent, in user and kernel mode.
double processor_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = all.rfind(')');
    if (paren == std::string::npos) return 0;
    // After the name: the state, then ten fields before the user and the kernel time.
    std::istringstream fields(all.substr(paren + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    unsigned long long user = 0, kernel = 0;
    fields >> user >> kernel;
    return static_cast<double>(user + kernel) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Another local user cannot shut the extension out: while a burst of their connections waits to
// be refused and more keep coming, the extension still gets through, every time. Each of their
// connections costs the daemon its accept, one question to the kernel about that connection and
// its close, beside the accept loop: whatever else the machine holds, far less processor time
// than a look through its whole table of connections, which a thousand of them make long (a
// read of its first hundred rows took 2 ms a connection).
TEST_F(ExtensionLink, AnotherUsersConnectionFloodDoesNotShutTheExtensionOut) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    // From the extension's start to its handshake's reply; nothing when no reply came.
    auto connect_ms = [&](const std::string& instance) -> std::optional<int> {
        Extension ext(port(), instance);
        auto hs = ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }, 20s);
        if (hs.is_null()) return std::nullopt;
        EXPECT_TRUE(hs["reply"].contains("result")) << hs.dump();
        return hs["connect_ms"].get<int>();
    };
    int unflooded = 0;
    for (int i = 0; i < 3; ++i) {
        auto took = connect_ms("inst-alone-" + std::to_string(i));
        ASSERT_TRUE(took) << "without the flood, attempt " << i;
        unflooded = std::max(unflooded, *took);
    }
    const auto daemon = static_cast<pid_t>(record_.pid);
    int flooded = 0;
    double spent = 0;
    std::uint64_t refused = 0;
    {
        const double before = processor_seconds(daemon);
        ForeignFlood flood(port(), 1000, 16, 66ms);
        for (int i = 0; i < 10; ++i) {
            auto took = connect_ms("inst-flood-" + std::to_string(i));
            ASSERT_TRUE(took) << "attempt " << i;
            // Past any delay of a busy machine's: shut out.
            EXPECT_LT(*took, 10000) << "attempt " << i;
            flooded = std::max(flooded, *took);
        }
        spent = processor_seconds(daemon) - before;
        refused = flood.made();
    }
    std::fprintf(stderr, "the extension connected in %d ms at most without the flood, %d ms at most beside it; the "
                 "daemon spent %.0f ms on %llu connections of the flood\n", unflooded, flooded, spent * 1000,
                 static_cast<unsigned long long>(refused));
    ASSERT_GE(refused, 1000u);
    // The extension's ten links, their handshakes and what the daemon does meanwhile are in the
    // figure too.
    EXPECT_LT(spent / static_cast<double>(refused), 0.0005)
        << spent * 1000 << " ms of the daemon's processor time for " << refused << " connections of another user";
    // The flood left no connection in TIME-WAIT; the extension's own thirteen may be.
    auto lingering = client_time_waits_to(port());
    ASSERT_TRUE(lingering) << lingering.error();
    EXPECT_LT(*lingering, 20u);
}

// The bytes of the daemon's log files in `home`, less those of the lines that mention `except`
// (when given).
std::uintmax_t log_bytes(const std::filesystem::path& home, const std::string& except = {}) {
    std::uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
        if (!e.path().filename().string().starts_with("daemon.log")) continue;
        n += e.file_size();
        if (except.empty()) continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(except) != std::string::npos) n -= line.size() + 1;
    }
    return n;
}

// Reads from the connection until the daemon has written `until` or closed it (or has been
// silent for longer than its own limit on an upgrade).
void read_until(int fd, std::string_view until) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char chunk[512];
    for (ssize_t n; got.find(until) == std::string::npos && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<std::size_t>(n));
}

// Connections refused or dropped in a loop, by another user and by this one (connect and close,
// a refused origin, an upgrade dropped before its handshake), cost the log a few lines a minute,
// not one line each. Each ends with a reset (see reset_on_close), this user's once the daemon has
// answered: the refusal read, the upgrade accepted.
TEST_F(ExtensionLink, ConnectionFloodsBarelyGrowTheLog) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    const auto before = log_bytes(home_.path());
    std::atomic<bool> stop{false};
    std::atomic<int> own{0};
    // Each connection sends `request`, reads the daemon's answer up to `answer` (none when empty)
    // and is closed.
    auto same_user = [&](std::string request, std::string answer) {
        while (!stop.load()) {
            int fd = testing::connect_loopback(port());
            if (fd < 0) continue;
            if (!request.empty()) (void)::write(fd, request.data(), request.size());
            if (!answer.empty()) read_until(fd, answer);
            reset_on_close(fd);
            ::close(fd);
            own.fetch_add(1);
        }
    };
    {
        ForeignFlood flood(port(), 0, 4, 0ms);
        std::thread closing(same_user, std::string(), std::string());
        std::thread refused(same_user, upgrade_request("https://example.com"), "allow-list");
        std::thread dropped(same_user, upgrade_request("chrome-extension://abcdefghijklmnopabcdefghijklmnop") + "\x81",
                            "\r\n\r\n");
        std::this_thread::sleep_for(5s);
        stop = true;
        closing.join();
        refused.join();
        dropped.join();
    }
    auto lingering = client_time_waits_to(port());
    ASSERT_TRUE(lingering) << lingering.error();
    EXPECT_LT(*lingering, 20u) << "connections the floods left in TIME-WAIT";
    EXPECT_GT(own.load(), 1000);
    // The daemon still serves its extension. The lines of its link go through the log's one
    // queue behind those of the floods, so once its last line is in the file the floods' lines
    // are too; its own lines are not counted.
    Extension ext(port(), "inst-after-flood");
    EXPECT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    ext.send({{"cmd", "quit"}, {"code", 1001}});
    EXPECT_FALSE(testing::logged_fields(home_.path(), "browser disconnected", 1, 30000ms).empty());
    EXPECT_LT(log_bytes(home_.path(), "\"inst-after-flood\"") - before, 64u * 1024) << own.load() << " connections of this user";
}

TEST(PeerWarning, OneWarningPerSpacingWithTheNumberHeldBack) {
    using Clock = ws::PeerWarning::Clock;
    ws::PeerWarning w("test warning", 60s);
    const Clock::time_point t0{std::chrono::hours(1)};
    struct Step {
        Clock::duration at;
        std::optional<std::uint64_t> due;
    };
    for (const Step& step : {Step{0s, 0}, Step{1s, std::nullopt}, Step{59s, std::nullopt}, Step{60s, 2},
                             Step{61s, std::nullopt}, Step{30s, std::nullopt},  // a clock that went back holds it
                             Step{125s, 2}, Step{300s, 0}})
        EXPECT_EQ(w.due(t0 + step.at), step.due) << std::chrono::duration_cast<std::chrono::seconds>(step.at).count();
}

// A request written on its own connection, read later.
struct HeldCall {
    std::unique_ptr<ipc_client::IpcConnection> conn;
    json read(std::chrono::milliseconds limit = 8000ms) {
        auto line = conn->read_line(limit);
        if (!line || line->empty()) return json{{"read_failed", true}};
        return json::parse(*line);
    }
};

class ToolPath : public ExtensionLink {
protected:
    HeldCall start_call(const std::string& id, const std::string& method, json params) {
        auto conn = ipc_client::connect_socket(record_.sock_path);
        EXPECT_TRUE(conn);
        json frame{{"id", id}, {"method", method}, {"params", params}};
        EXPECT_TRUE(conn->write_all(frame.dump() + "\n", 2000ms));
        return HeldCall{std::make_unique<ipc_client::IpcConnection>(std::move(*conn))};
    }
    std::string start_session(Extension& ext) {
        EXPECT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
        auto r = call("s1", "session.start", json::object());
        EXPECT_TRUE(r.contains("result")) << r.dump();
        auto id = r["result"].value("session_id", "");
        EXPECT_EQ(r["result"]["agent_window_id"], 101);
        EXPECT_EQ(r["result"]["browser_instance_id"], "inst-t");
        return id;
    }
    void silent(Extension& ext, const std::string& method) {
        ext.send({{"cmd", "mode"}, {"method", method}, {"mode", "silent"}});
        ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });
    }
};

TEST_F(ToolPath, AClickGoesThroughTheQueueAndASecondCallGetsTheBusyRecord) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    ASSERT_EQ(session.size(), 4u);
    for (char c : session) EXPECT_TRUE(c >= 'a' && c <= 'z') << session;
    auto sent = ext.received("tool.session_start");
    EXPECT_EQ(sent["frame"]["params"]["session_id"], session);
    EXPECT_TRUE(sent["frame"]["id"].get<std::string>().starts_with("sess-start-"));

    silent(ext, "tool.click");
    auto first = start_call("c1", "tool.click", json{{"session_id", session}, {"ref", "e1"}});
    auto held = ext.received("tool.click");
    ASSERT_FALSE(held.is_null());
    auto call_id = held["frame"]["id"].get<std::string>();
    EXPECT_TRUE(call_id.starts_with("tool-")) << call_id;
    EXPECT_EQ(held["frame"]["params"]["ref"], "e1");

    auto busy = call("c2", "tool.click", json{{"session_id", session}, {"ref", "e2"}});
    EXPECT_EQ(busy["error"]["code"], "timeout") << busy.dump();
    EXPECT_EQ(busy["error"]["message"], "session already has an unfinished command");
    EXPECT_EQ(busy["error"]["data"]["reason"], "session_busy");
    EXPECT_EQ(busy["error"]["data"]["dispatched"], false);
    EXPECT_EQ(busy["error"]["data"]["activity"]["method"], "tool.click");
    EXPECT_EQ(busy["error"]["data"]["activity"]["command_id"], "c1");

    // Acknowledged before the mode change below, so that change's wait cannot take this
    // acknowledgement for its own.
    ext.command({{"cmd", "answer"}, {"id", call_id}, {"result", {{"clicked", true}}}});
    auto done = first.read();
    EXPECT_EQ(done["id"], "c1");
    EXPECT_EQ(done["result"]["clicked"], true) << done.dump();
    // The queue is free again.
    ext.send({{"cmd", "mode"}, {"method", "tool.click"}, {"mode", "answer"}, {"result", {{"again", true}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });
    EXPECT_EQ(call("c3", "tool.click", json{{"session_id", session}})["result"]["again"], true);
    // An unknown session is refused before anything is sent.
    EXPECT_EQ(call("c4", "tool.click", json{{"session_id", "zzzz"}})["error"]["code"], "not_found");
}

// The real command line, through the real daemon, to the extension and back.
TEST_F(ToolPath, TheCommandLineClickReachesTheExtensionThroughTheDaemon) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    ext.send({{"cmd", "mode"}, {"method", "tool.click"}, {"mode", "answer"},
              {"result", {{"tab_id", 7}, {"used_ref", "e3"}, {"x", 120.0}, {"y", 33.5}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args{TOLVA_EXE, "click", "e3", "--session", session, "--json"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string printed;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << printed;
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed;

    auto sent = ext.received("tool.click");
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["frame"]["params"]["ref"], "e3");
    EXPECT_EQ(sent["frame"]["params"]["session_id"], session);
    auto shown = json::parse(printed);
    EXPECT_EQ(shown["tab_id"], 7) << printed;
    EXPECT_EQ(shown["used_ref"], "e3") << printed;
}

TEST_F(ToolPath, CancelReachesTheExtensionAndTheCallEndsCancelled) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    silent(ext, "tool.click");
    auto first = start_call("c1", "tool.click", json{{"session_id", session}});
    auto held = ext.received("tool.click");
    auto call_id = held["frame"]["id"].get<std::string>();
    EXPECT_EQ(call("x1", "cancel", json{{"rpc_id", "c1"}})["result"]["cancelled"], true);
    auto cancel = ext.received("cancel");
    ASSERT_FALSE(cancel.is_null());
    EXPECT_EQ(cancel["frame"]["id"], "cancel-" + call_id);
    EXPECT_EQ(cancel["frame"]["params"]["rpc_id"], call_id);
    ext.send({{"cmd", "answer"}, {"id", call_id}, {"error", {{"code", "cancelled"}, {"message", "stopped"}}}});
    // The canceller forwarded the cancel; the call ends with the extension's own answer.
    auto done = first.read();
    EXPECT_EQ(done["error"]["code"], "cancelled") << done.dump();
    EXPECT_EQ(done["error"]["message"], "stopped");
}

TEST_F(ToolPath, ASilentNavigateEndsAfterItsTimeoutAndTheCleanupGrace) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    silent(ext, "tool.navigate");
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("n1", "tool.navigate", json{{"session_id", session}, {"url", "https://example.com"}, {"timeout_ms", 100}},
                  10000ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r["error"]["code"], "timeout") << r.dump();
    EXPECT_EQ(r["error"]["message"],
              "page operation timed out and extension cleanup could not be confirmed; page effects may have occurred");
    EXPECT_GE(took, 4000ms);  // 100 ms + 2 s navigation margin + 2 s grace
    auto cancel = ext.received("cancel");
    EXPECT_TRUE(cancel["frame"]["id"].get<std::string>().starts_with("deadline-cancel-tool-")) << cancel.dump();
}

// A page dialog suspends the click: the caller hears dialog_pending at once, the click keeps its
// deadline stretched by the dialog, and its result comes back through the retained operation.
TEST_F(ToolPath, ADialogAnswersPendingAndTheResultComesThroughTheRetainedOperation) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    silent(ext, "tool.click");
    auto first = start_call("d1", "tool.click", json{{"session_id", session}, {"timeout_ms", 300}, {"_operation_id", "forged"}});
    auto held = ext.received("tool.click");
    auto operation_id = held["frame"]["params"].value("_operation_id", "");
    ASSERT_TRUE(operation_id.starts_with("op-")) << held.dump();
    EXPECT_EQ(operation_id.size(), 39u);
    ext.send({{"cmd", "event"}, {"event", "dialog.changed"},
              {"payload", {{"session_id", session}, {"operation_id", operation_id}, {"dialog", {{"type", "alert"}}}}}});
    auto pending = first.read();
    EXPECT_EQ(pending["error"]["code"], "dialog_pending") << pending.dump();
    EXPECT_EQ(pending["error"]["message"], "Original operation is suspended for a dialog decision; do not repeat it");
    EXPECT_EQ(pending["error"]["data"],
              (json{{"dialog", {{"type", "alert"}}}, {"dispatched", true}, {"method", "tool.click"}, {"operation_id", operation_id},
                    {"reason", "dialog_pending"}, {"session_id", session}, {"state", "waiting_for_dialog"}}));
    // While the dialog is up the operation reads as pending, also to an await.
    auto await = call("a1", "tool.operation_await", json{{"session_id", session}, {"operation_id", operation_id}, {"wait_ms", 0}});
    EXPECT_EQ(await["error"]["code"], "dialog_pending") << await.dump();
    // The dialog-handling call goes beside the queue although the click holds the session.
    EXPECT_TRUE(call("a2", "tool.dialog_accept", json{{"session_id", session}}).contains("result"));
    std::this_thread::sleep_for(2500ms);  // past the deadline and grace the click would have had without the dialog
    ext.send({{"cmd", "answer"}, {"id", held["frame"]["id"]}, {"result", {{"late", true}}}});
    ext.send({{"cmd", "event"}, {"event", "dialog.changed"},
              {"payload", {{"session_id", session}, {"operation_id", operation_id}, {"dialog", nullptr}}}});
    // An await answers at once while the dialog still holds the operation; the answer and the
    // dialog's end reach the daemon shortly.
    json done;
    testing::eventually([&] {
        done = call("a3", "tool.operation_await", json{{"session_id", session}, {"operation_id", operation_id}, {"wait_ms", 5000}});
        return !done.contains("error") || done["error"].is_null();
    });
    EXPECT_EQ(done["result"], (json{{"method", "tool.click"}, {"operation_id", operation_id}, {"result", {{"late", true}}},
                                    {"state", "completed"}}))
        << done.dump();
    // Another session's id does not reach the operation.
    EXPECT_EQ(call("a4", "tool.operation_await", json{{"session_id", "zzzz"}, {"operation_id", operation_id}})["error"]["code"],
              "not_found");
}

TEST_F(ToolPath, AUserInterruptRefusesExactlyOneGatedCall) {
    Extension ext(port(), "inst-t");
    auto session = start_session(ext);
    for (int i = 0; i < 2; ++i) {
        ext.send({{"cmd", "event"}, {"event", "session.user_interrupt"}, {"payload", {{"session_id", session}}}});
        ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] == "event"; }).is_null());
    }
    // Both interrupts have been acted on.
    ASSERT_FALSE(ext.round_trip("after-interrupts").is_null());
    auto refused = call("i1", "tool.click", json{{"session_id", session}});
    EXPECT_EQ(refused["error"]["code"], "user_aborted") << refused.dump();
    EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("tool dispatch rejected: pending user interrupt."));
    EXPECT_EQ(call("i2", "tool.click", json{{"session_id", session}})["result"]["ok"], true);
}

TEST_F(ToolPath, FeatureGatesRefuseWhatTheExtensionsProtocolLacksBeforeAnythingIsSent) {
    const std::string recovery =
        "Update the extension to use target control or action conditions. With a current CLI and an older extension, "
        "pass --policy strict on every sync/enable and step for legacy behavior. Strict policy does not make expect "
        "conditions available on old peers.";
    struct Case {
        std::string method;
        json params;
        json error;  // null: forwarded
    };
    auto cases = [&](const std::string& peer) {
        return std::vector<Case>{
            {"tool.tab_borrow", {{"confirm", "yes"}},
             {{"code", "invalid_params"}, {"message", "confirm must be a boolean"}}},
            {"tool.tab_borrow", {{"confirm", true}}, nullptr},
            {"tool.tab_borrow", {{"confirm", false}, {"tab_id", 3}}, nullptr},
            {"tool.tab_borrow", {{"confirm", nullptr}}, nullptr},
            {"tool.tab_borrow", {{"confirmation_timeout_ms", 30000}},
             {{"code", "unsupported"},
              {"message", "Custom tab-borrow confirmation waits require extension protocol 1.2; update the extension "
                          "or omit --timeout to use its default wait"},
              {"data", {{"reason", "unsupported_feature"}, {"operation", "tab borrow --timeout"},
                        {"component", "extension"}, {"required_protocol", "1.2"}, {"actual_protocol", peer}}}}},
            {"tool.drag", {{"mode", "click-move-click"}},
             {{"code", "unsupported"}, {"message", "click-move-click requires extension protocol 1.7; update the extension"},
              {"data", {{"effect_state", "none"}, {"required_protocol", "1.7"}, {"actual_protocol", peer}}}}},
            {"tool.drag", {{"mode", "press-move-release"}}, nullptr},
            {"tool.click", {{"expect", nullptr}},
             {{"code", "unsupported"},
              {"message", "Target control and action conditions require extension protocol 1.8 or a later compatible "
                          "1.x version; update the extension"},
              {"data", {{"reason", "unsupported_feature"}, {"phase", "negotiate"}, {"effect_state", "none"},
                        {"required_protocol", "1.8"}, {"actual_protocol", peer}, {"recovery", recovery}}}}},
            {"tool.drag", {{"control_policy", "target"}, {"mode", "click-move-click"}}, {{"code", "unsupported"}}},
            {"tool.click", {{"control_policy", "strict"}, {"ref", "e1"}}, nullptr},
        };
    };
    for (std::string peer : {"1.1", "1.8"}) {
        SCOPED_TRACE(peer);
        Extension ext(port(), "inst-t", peer);
        auto session = start_session(ext);
        std::vector<json> forwarded;
        int n = 0;
        for (auto& c : cases(peer)) {
            auto params = c.params;
            params["session_id"] = session;
            auto r = call("g" + std::to_string(++n), c.method, params);
            bool refused = !c.error.is_null() && peer == "1.1";
            if (c.error.is_object() && c.error["code"] == "invalid_params") refused = true;
            if (!refused) {
                EXPECT_TRUE(r.contains("result")) << c.method << " " << c.params.dump() << " " << r.dump();
                auto sent = params;
                sent.erase("confirm");
                forwarded.push_back({{"method", c.method}, {"params", sent}});
                continue;
            }
            ASSERT_TRUE(r.contains("error")) << c.method << " " << c.params.dump() << " " << r.dump();
            for (auto& [k, v] : c.error.items()) EXPECT_EQ(r["error"][k], v) << c.method << " " << c.params.dump();
            if (c.error["code"] == "invalid_params") {
                EXPECT_FALSE(r["error"].contains("data")) << r.dump();
            }
        }
        // The extension saw exactly the forwarded calls, in order, with "confirm" removed, and the
        // refusals left the session's queue free for the next call.
        for (auto& want : forwarded) {
            auto got = ext.wait_for([](const json& j) {
                return j["kind"] == "received" && j["frame"].value("method", "").starts_with("tool.") &&
                       j["frame"]["method"] != "tool.session_start";
            });
            ASSERT_FALSE(got.is_null()) << want.dump();
            EXPECT_EQ(got["frame"]["method"], want["method"]);
            auto params = got["frame"]["params"];
            EXPECT_FALSE(params.contains("confirm")) << params.dump();
            for (auto& [k, v] : want["params"].items()) EXPECT_EQ(params[k], v) << k << " in " << params.dump();
        }
    }
}

TEST_F(ToolPath, AReconnectWithTheSameInstanceEndsWaitingCallsAndPurgesSessions) {
    auto ext = std::make_unique<Extension>(port(), "inst-t");
    auto session = start_session(*ext);
    silent(*ext, "tool.click");
    auto first = start_call("r1", "tool.click", json{{"session_id", session}});
    ASSERT_FALSE(ext->received("tool.click").is_null());
    Extension again(port(), "inst-t");
    ASSERT_FALSE(again.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto done = first.read();
    EXPECT_EQ(done["error"]["code"], "protocol_error") << done.dump();
    // A click's outcome is unknown after the reconnect: the input-effect data says so.
    EXPECT_EQ(done["error"]["message"], "extension reconnected; the previous session is no longer valid");
    EXPECT_EQ(done["error"]["data"], (json{{"reason", "input_outcome_unknown"}, {"effect_state", "unknown"}}));
    auto after = call("r2", "tool.click", json{{"session_id", session}});
    EXPECT_EQ(after["error"]["code"], "not_found");
    EXPECT_EQ(after["error"]["data"]["reason"], "browser_disconnected");
    // The old connection's end leaves the new registration alone.
    ext.reset();
    EXPECT_EQ(testing::logged_fields(home_.path(), "browser disconnected; newer reconnect already owns this id, leaving sessions intact",
                                     1, 30000ms)
                  .size(),
              1u);
    auto listed = call("l", "browser.list", nullptr)["result"]["browsers"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["instance_id"], "inst-t");
    EXPECT_TRUE(call("r3", "session.start", json::object()).contains("result"));
}

// Starting a recording is a session tool call; every other video action goes straight to the
// browser that holds the recordings. Both replies name the browser.
TEST_F(ToolPath, VideoStartsThroughTheQueueAndOtherActionsGoToTheBrowser) {
    Extension a(port(), "inst-t");
    auto session = start_session(a);
    auto started = call("v1", "tool.video", json{{"action", "start"}, {"session_id", session}, {"max_duration_ms", 1000},
                                                 {"quality", "standard"}, {"request_id", "r1"}});
    EXPECT_EQ(started["result"]["browser"], "inst-t") << started.dump();
    EXPECT_TRUE(a.received("tool.video")["frame"]["id"].get<std::string>().starts_with("tool-"));
    auto listed = call("v2", "tool.video", json{{"action", "list"}});
    EXPECT_EQ(listed["result"]["browser"], "inst-t") << listed.dump();
    EXPECT_TRUE(a.received("tool.video")["frame"]["id"].get<std::string>().starts_with("video-"));
    EXPECT_EQ(call("v3", "tool.video", json{{"action", "list"}, {"session_id", "zzzz"}})["error"]["message"],
              "Video task session is no longer active");
    Extension b(port(), "inst-b");
    b.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    EXPECT_EQ(call("v4", "tool.video", json{{"action", "list"}})["error"]["message"],
              "Select a connected browser with --browser: MultipleBrowsersOnline");
    EXPECT_EQ(call("v5", "tool.video", json{{"action", "list"}, {"browser", "nope"}})["error"]["message"],
              "Select a connected browser with --browser: NotFound");
    EXPECT_EQ(call("v6", "tool.video", json{{"action", "list"}, {"browser", "Test"}})["error"]["message"],
              R"(Select a connected browser with --browser: AmbiguousLabel { label: "Test", instance_ids: ["inst-t", "inst-b"] })");
}

// The extension's activity and interaction reports reach the session only from its owner.
TEST_F(ToolPath, InteractionChangesFromTheOwningBrowserUpdateTheSession) {
    Extension a(port(), "inst-t");
    auto session = start_session(a);
    Extension other(port(), "inst-o");
    other.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    json change{{"session_id", session}, {"interaction", {{"borrow_confirmation", "never"}, {"request_help", "disabled"}}}};
    other.send({{"cmd", "event"}, {"event", "session.interaction_changed"}, {"payload", change}});
    // Acted on (and left aside) once the request behind it is answered.
    ASSERT_FALSE(other.round_trip("after-change").is_null());
    EXPECT_FALSE(call("l1", "session.list", nullptr)["result"]["sessions"][0].contains("interaction"));
    a.send({{"cmd", "event"}, {"event", "session.interaction_changed"}, {"payload", change}});
    ASSERT_FALSE(a.round_trip("after-change").is_null());
    auto listed = call("l2", "session.list", nullptr);
    EXPECT_EQ(listed["result"]["sessions"][0]["interaction"], change["interaction"]) << listed.dump();
}

TEST_F(ToolPath, SessionStartWithoutABrowserAndWithTwoBrowsers) {
    Extension a(port(), "inst-a");
    Extension b(port(), "inst-b");
    a.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    b.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    auto two = call("s", "session.start", json::object());
    EXPECT_EQ(two["error"]["code"], "multiple_browsers_online") << two.dump();
    EXPECT_EQ(two["error"]["data"]["browsers"].size(), 2u);
    auto chosen = call("s2", "session.start", json{{"browser_instance_id", "inst-b"}});
    EXPECT_EQ(chosen["result"]["browser_instance_id"], "inst-b") << chosen.dump();
    EXPECT_EQ(call("s3", "session.start", json{{"width", 10}})["error"]["message"], "width and height must be given together");
}

TEST_F(ExtensionLink, TheLargestAcceptedMessageIs64MiB) {
    Extension ext(port(), "inst-big");
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    ext.send({{"cmd", "raw"}, {"bytes", 64 << 20}});
    // Sending 64 MiB from Python takes a while on a loaded machine.
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] == "raw"; }, 120000ms).is_null());
    // Read whole, and the link still carries frames after it.
    EXPECT_FALSE(ext.round_trip("after-64-mib", nullptr, 120000ms).is_null());
    EXPECT_EQ(call("l1", "browser.list", nullptr)["result"]["browsers"].size(), 1u);
    ext.send({{"cmd", "raw"}, {"bytes", (64 << 20) + 1}});
    json list;
    EXPECT_TRUE(testing::eventually(
        [&] {
            list = call("l2", "browser.list", nullptr);
            return list["result"]["browsers"].empty();
        },
        120000ms, 50ms))
        << list.dump();
}

// The warnings the extension link has logged so far.
std::vector<json> link_warnings(const std::filesystem::path& home) {
    std::vector<json> out;
    for (auto& l : testing::daemon_log_lines(home))
        if (l.value("level", "") == "WARN" && l.value("target", "") == "tolva::daemon::ws") out.push_back(l["fields"]);
    return out;
}

// The most bytes waiting unread at the far end of a loopback connection to `port`, as the
// kernel lists its connections.
std::size_t unread_at_client_of(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    std::size_t most = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto colon = remote.find(':'), q = queues.find(':');
        if (colon == std::string::npos || q == std::string::npos) continue;
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
        most = std::max<std::size_t>(most, std::stoul(queues.substr(q + 1), nullptr, 16));
    }
    return most;
}

bool process_stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'T';
}

// However a browser goes (it quits, sending 1001 and exiting without waiting for the answer;
// it is killed while idle; it is killed while the daemon is writing it a large call), the link
// ends as links end: "browser disconnected" at info, no warning.
TEST_F(ToolPath, ABrowserThatQuitsOrIsKilledEndsItsLinkWithoutAWarning) {
    struct Row {
        const char* name;
        std::function<void(Extension&, const std::string& session, std::vector<HeldCall>& calls)> leave;
    };
    const Row rows[] = {
        {"quits with 1001",
         [](Extension& ext, const std::string&, std::vector<HeldCall>&) {
             ext.send({{"cmd", "quit"}, {"code", 1001}});
             EXPECT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "quit"; }).is_null());
         }},
        {"killed while idle", [](Extension& ext, const std::string&, std::vector<HeldCall>&) { ext.send_signal(SIGKILL); }},
        {"killed while a large call is written to it",
         [this](Extension& ext, const std::string& session, std::vector<HeldCall>& calls) {
             ext.send_signal(SIGSTOP);
             ASSERT_TRUE(testing::eventually([&] { return process_stopped(ext.pid()); }, 30000ms, 5ms));
             calls.push_back(start_call("big", "tool.evaluate",
                                        json{{"session_id", session}, {"expression", std::string(24u << 20, 'x')}}));
             // The socket buffers between the two are full: the daemon is inside its write.
             EXPECT_TRUE(testing::eventually([&] { return unread_at_client_of(port()) > 64 * 1024; }, 30000ms, 10ms));
             ext.send_signal(SIGKILL);
         }},
    };
    std::size_t ended = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Extension ext(port(), "inst-t");
        auto session = start_session(ext);
        std::vector<HeldCall> calls;
        auto warned = link_warnings(home_.path()).size();
        row.leave(ext, session, calls);
        EXPECT_EQ(testing::logged_fields(home_.path(), "browser disconnected", ++ended, 10000ms).size(), ended);
        for (auto& c : calls) EXPECT_EQ(c.read()["error"]["message"], "transport closed mid-call");
        auto warnings = link_warnings(home_.path());
        EXPECT_EQ(warnings.size(), warned) << json(warnings).dump();
    }
}

// One answer over the 64 MiB limit ends the link. Every call in flight on it hears why and what
// to do: the one whose answer it was and a click of another session alike; a click's outcome is
// still unknown, so it keeps the input-outcome data.
TEST_F(ToolPath, AnAnswerOverTheLimitEndsTheLinkAndEveryCallInFlightNamesTheLimit) {
    Extension ext(port(), "inst-t");
    auto evaluating = start_session(ext);
    auto other = call("s2", "session.start", json::object());
    ASSERT_TRUE(other.contains("result")) << other.dump();
    auto clicking = other["result"]["session_id"].get<std::string>();
    silent(ext, "tool.click");
    auto click = start_call("c", "tool.click", json{{"session_id", clicking}, {"ref", "e1"}});
    ASSERT_FALSE(ext.received("tool.click").is_null());
    ext.command({{"cmd", "mode"}, {"method", "tool.evaluate"}, {"mode", "answer"}, {"result_bytes", (64u << 20) + 1}});
    auto evaluate = start_call("e", "tool.evaluate", json{{"session_id", evaluating}, {"expression", "'x'.repeat(70000000)"}});
    const std::string said = "transport closed mid-call: a message from the extension exceeded the 64 MiB limit";
    // Writing 64 MiB from Python takes a while on a loaded machine.
    auto answered = evaluate.read(120000ms);
    EXPECT_EQ(answered["error"]["code"], "protocol_error") << answered.dump();
    EXPECT_EQ(answered["error"]["message"], said);
    EXPECT_EQ(answered["error"]["data"], (json{{"reason", "message_too_large"}, {"limit_bytes", 64u << 20}}));
    auto clicked = click.read();
    EXPECT_EQ(clicked["error"]["message"], said) << clicked.dump();
    EXPECT_EQ(clicked["error"]["data"], (json{{"reason", "input_outcome_unknown"}, {"effect_state", "unknown"}}));
    EXPECT_TRUE(call("l", "browser.list", nullptr)["result"]["browsers"].empty());
    EXPECT_EQ(call("after", "tool.click", json{{"session_id", evaluating}})["error"]["data"]["reason"], "browser_disconnected");
}

// The daemon in this process, so its time limits can be shortened.
class ShortWindows : public testing::InProcessDaemon {
protected:
    json call(const std::string& id, const std::string& method, json params) {
        auto conn = ipc_client::connect_socket(record_.sock_path);
        if (!conn) return json{{"connect_failed", true}};
        json frame{{"id", id}, {"method", method}, {"params", params}};
        if (!conn->write_all(frame.dump() + "\n", 2000ms)) return json{{"write_failed", true}};
        auto line = conn->read_line(5000ms);
        return line && !line->empty() ? json::parse(*line) : json{{"read_failed", true}};
    }
};

TEST_F(ShortWindows, TheLivenessReaperPurgesASilentBrowserAndASilentClientGetsTheHandshakeClose) {
    ForegroundOptions o;
    o.liveness_window = 400ms;
    o.liveness_interval = 100ms;
    o.ws_handshake_limit = 300ms;
    run(o);
    Extension ext(record_.ws_port, "inst-quiet");
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto started = call("s", "session.start", json::object());
    ASSERT_TRUE(started.contains("result")) << started.dump();
    auto session = started["result"]["session_id"].get<std::string>();
    // One heartbeat arms liveness; then silence.
    ext.send({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    json list;
    EXPECT_TRUE(testing::eventually([&] {
        list = call("l", "browser.list", nullptr);
        return list["result"]["browsers"].empty();
    })) << list.dump();
    auto after = call("c", "tool.click", json{{"session_id", session}});
    EXPECT_EQ(after["error"]["data"]["reason"], "browser_disconnected") << after.dump();

    // An upgraded client that never sends its handshake gets 1008 "handshake timeout".
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\n\r\n";
    auto got = exchange(record_.ws_port, request, 3000ms);
    auto frame_at = got.find("\r\n\r\n");
    ASSERT_NE(frame_at, std::string::npos) << got;
    auto frame = got.substr(frame_at + 4);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);  // close
    EXPECT_EQ(frame.substr(4), "handshake timeout");
    EXPECT_EQ(static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]), 1008);
}

// The reaper ends the link of the browser it removes: an extension that wakes up (a laptop
// resuming) finds its link closed, reconnects at once and is listed again. The closed link's
// log line says it was reaped.
TEST_F(ShortWindows, AReapedBrowsersLinkIsClosedAndItsExtensionIsListedAgainOnReconnecting) {
    ForegroundOptions o;
    o.liveness_window = 400ms;
    o.liveness_interval = 100ms;
    run(o);
    bool logged = log_to_home();
    testing::ScriptedExtension ext(
        std::vector<std::string>{testing::EXTENSION_SCRIPT, std::to_string(record_.ws_port), "inst-sleepy", "1.8", "no-audit",
                                 "reconnect"});
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto listed = [&] {
        auto browsers = call("l", "browser.list", nullptr)["result"]["browsers"];
        return browsers.size() == 1 && browsers[0]["instance_id"] == "inst-sleepy";
    };
    EXPECT_TRUE(listed());
    // One heartbeat arms liveness; then the extension sleeps.
    ext.send({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "closed"; }, 10000ms).is_null())
        << "the reaped browser's link stayed open";
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    EXPECT_TRUE(testing::eventually(listed)) << call("l", "browser.list", nullptr).dump();
    // The new link carries calls again.
    auto started = call("s", "session.start", json::object());
    EXPECT_TRUE(started.contains("result")) << started.dump();

    if (!logged) GTEST_SKIP() << "another test of this process holds the log";
    auto reaped = testing::logged_fields(home_.path(), "browser disconnected; reaped for no heartbeat within liveness window",
                                         1, 30000ms);
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0]["id"], "inst-sleepy");
    EXPECT_TRUE(testing::logged_fields(home_.path(),
                                       "browser disconnected; newer reconnect already owns this id, leaving sessions intact", 1,
                                       0ms)
                    .empty());
}

// A start the extension leaves unanswered is rolled back: the cancel goes out, and a session the
// extension opens late is closed again with tool.session_stop.
TEST_F(ShortWindows, AStartTheExtensionLeavesSilentIsRolledBack) {
    ForegroundOptions o;
    o.session_start_limit = 300ms;
    run(o);
    Extension ext(record_.ws_port, "inst-slow");
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    ext.send({{"cmd", "mode"}, {"method", "tool.session_start"}, {"mode", "silent"}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });

    // Nothing comes back: after the limit and the 2 s wait for the start's answer, a plain time-out.
    auto silent = call("s1", "session.start", json::object());
    EXPECT_EQ(silent["error"]["code"], "timeout") << silent.dump();
    EXPECT_EQ(silent["error"]["message"], "session creation timed out waiting for extension");
    auto start = ext.received("tool.session_start");
    auto cancel = ext.received("cancel");
    EXPECT_EQ(cancel["frame"]["id"], "cancel-" + start["frame"]["id"].get<std::string>());
    EXPECT_TRUE(call("l", "session.list", nullptr)["result"]["sessions"].empty());

    // The start is answered late, after the cancel: the rollback closes that session again and
    // the caller still hears the time-out.
    ext.send({{"cmd", "mode"}, {"method", "tool.session_start"}, {"mode", "answer"}, {"delay_ms", 600},
              {"result", {{"agent_window_id", 77}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });
    ext.send({{"cmd", "mode"}, {"method", "tool.session_stop"}, {"mode", "answer"}, {"result", {{"return_failures", json::array()}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });
    auto late = call("s2", "session.start", json::object());
    EXPECT_EQ(late["error"]["message"], "session creation timed out waiting for extension") << late.dump();
    auto stop = ext.received("tool.session_stop");
    ASSERT_FALSE(stop.is_null());
    EXPECT_TRUE(stop["frame"]["id"].get<std::string>().starts_with("sess-start-rollback-"));

    // A rollback whose stop reports a tab it could not give back is a cleanup failure naming the window.
    ext.send({{"cmd", "mode"}, {"method", "tool.session_stop"}, {"mode", "answer"},
              {"result", {{"return_failures", json::array({{{"tab_id", 3}, {"code", "not_found"}, {"message", "gone"}}})}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] != "event"; });
    auto failed = call("s3", "session.start", json::object());
    EXPECT_EQ(failed["error"]["code"], "protocol_error") << failed.dump();
    EXPECT_EQ(failed["error"]["data"]["reason"], "cleanup_failed");
    EXPECT_EQ(failed["error"]["data"]["agent_window_id"], 77);
    EXPECT_NE(failed["error"]["message"].get<std::string>().find("rollback reported borrowed-tab return failures"),
              std::string::npos);
}

// An armed extension that has gone quiet is refused new calls before anything is sent, and the
// browser list says so; one frame from it clears the mark.
TEST_F(ShortWindows, ASilentArmedExtensionIsUnresponsive) {
    ForegroundOptions o;
    o.unresponsive_after = 300ms;
    run(o);
    Extension ext(record_.ws_port, "inst-mute");
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto started = call("s", "session.start", json::object());
    auto session = started["result"]["session_id"].get<std::string>();
    ext.send({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] == "event"; }).is_null());
    // The heartbeat has armed the liveness watch.
    ASSERT_FALSE(ext.round_trip("armed").is_null());
    ext.send({{"cmd", "mode"}, {"method", "tool.snapshot"}, {"mode", "silent"}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack" && j["cmd"] == "mode"; });
    // The snapshot times out while the extension stays silent past the window: unresponsive.
    auto quiet = call("q", "tool.snapshot", json{{"session_id", session}, {"timeout_ms", 500}});
    EXPECT_EQ(quiet["error"]["message"], "extension is not responding") << quiet.dump();
    EXPECT_EQ(quiet["error"]["data"]["reason"], "extension_unresponsive");
    EXPECT_EQ(call("l", "browser.list", nullptr)["result"]["browsers"][0]["unresponsive"], true);
    auto refused = call("c", "tool.hover", json{{"session_id", session}});
    EXPECT_EQ(refused["error"]["data"]["reason"], "extension_unresponsive") << refused.dump();
    // One frame clears the mark.
    ext.send({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    json list;
    EXPECT_TRUE(testing::eventually([&] {
        list = call("l2", "browser.list", nullptr);
        return list["result"]["browsers"][0]["unresponsive"] == false;
    })) << list.dump();
    // The refused hover never went out: it would be on the link ahead of the daemon's answer to
    // a request made now.
    std::vector<json> passed;
    ASSERT_FALSE(ext.round_trip("after-refusal", &passed).is_null());
    EXPECT_FALSE(testing::ScriptedExtension::got_call(passed, "tool.hover")) << json(passed).dump();
    EXPECT_TRUE(call("c2", "tool.hover", json{{"session_id", session}}).contains("result"));
}

// The listener's end of an extension's connection is set for small frames written as they come:
// Nagle's algorithm is off on it. The daemon runs in this process, so its end is one of ours.
TEST_F(ShortWindows, TheListenerTurnsNaglesAlgorithmOffOnWhatItAccepts) {
    run(ForegroundOptions{});
    int client = testing::connect_loopback(record_.ws_port);
    ASSERT_GE(client, 0);
    // Past the upgrade the connection is surely set up as it stays.
    auto request = upgrade_request("chrome-extension://abcdefghijklmnopabcdefghijklmnop");
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << reply;
        auto n = ::read(client, chunk, sizeof chunk);
        ASSERT_GT(n, 0) << reply;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 101")) << reply;
    sockaddr_in mine{};
    socklen_t mine_len = sizeof mine;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len), 0);
    std::optional<int> nodelay;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t a = sizeof local, b = sizeof peer;
        if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
        if (ntohs(local.sin_port) != record_.ws_port || peer.sin_port != mine.sin_port) continue;
        int v = 0;
        socklen_t vl = sizeof v;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl) == 0) nodelay = v;
    }
    ::close(client);
    ASSERT_TRUE(nodelay) << "the daemon's end of the connection was not found";
    EXPECT_NE(*nodelay, 0);
}

std::optional<uid_t> ask_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, ws::peer_socket_owner(peer, local), boost::asio::use_future);
    io.run();
    return answer.get();
}

// A server link stream and a client over loopback, both ends' socket buffers tiny, with a
// thread running their loop.
struct LinkPair {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
    std::shared_ptr<ws::PlainWs> server = std::make_shared<ws::PlainWs>(io);
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> client{io};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread runner;
    boost::beast::flat_buffer buf;

    // The completion of one of the pair's operations, run on the pair's own thread, which the
    // pair joins before it goes; a future's completion would run on a thread of Asio's own, which
    // may still be letting go of the stream when the pair has gone.
    struct Done {
        std::shared_ptr<std::promise<boost::system::error_code>> promise =
            std::make_shared<std::promise<boost::system::error_code>>();
        std::future<boost::system::error_code> future = promise->get_future();
        Done() = default;
        // A copy is what the operation holds: it sets the value, and leaves the future here.
        Done(const Done& other) : promise(other.promise), future() {}
        void operator()(boost::system::error_code ec, std::size_t = 0) const { promise->set_value(ec); }
        boost::system::error_code get() { return future.get(); }
    };

    // Connects and upgrades; false (with a test failure) when either side fails.
    bool open() {
        namespace asio = boost::asio;
        client.next_layer().open(asio::ip::tcp::v4());
        client.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
        client.next_layer().connect(acceptor.local_endpoint());
        acceptor.accept(server->next_layer().next_layer().socket());
        server->next_layer().next_layer().socket().set_option(asio::socket_base::send_buffer_size(4096));
        Done accepted, shaken;
        server->async_accept(accepted);
        client.async_handshake("127.0.0.1", "/", shaken);
        work.emplace(io.get_executor());
        runner = std::thread([this] { io.run(); });
        EXPECT_FALSE(accepted.get());
        EXPECT_FALSE(shaken.get());
        return !::testing::Test::HasFailure();
    }
    // The messages the client reads next, each as text; a message that never comes fails the
    // test instead of hanging it.
    void expect_messages(const std::vector<std::string>& expected) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            buf.consume(buf.size());
            Done read;
            client.async_read(buf, read);
            ASSERT_EQ(read.future.wait_for(30s), std::future_status::ready) << "message " << i;
            auto ec = read.get();
            ASSERT_FALSE(ec) << "message " << i << ": " << ec.message();
            EXPECT_TRUE(client.got_text());
            EXPECT_EQ(boost::beast::buffers_to_string(buf.data()) == expected[i], true) << "message " << i;
        }
    }
    ~LinkPair() {
        work.reset();
        boost::system::error_code ignored;
        client.next_layer().close(ignored);
        server->next_layer().next_layer().close(ignored);
        io.stop();
        if (runner.joinable()) runner.join();
    }
};

std::vector<boost::asio::const_buffer> framed(const std::vector<std::string>& messages,
                                              std::vector<std::array<unsigned char, 10>>& headers) {
    headers.resize(messages.size());
    std::vector<boost::asio::const_buffer> trail;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        trail.push_back(boost::asio::buffer(headers[i].data(), ws::text_frame_header(headers[i], messages[i].size())));
        trail.push_back(boost::asio::buffer(messages[i]));
    }
    return trail;
}

// Messages queued behind one the stream writes leave framed in the same socket write. Both ends'
// buffers are tiny and the reader starts late, so the socket takes the bytes in short writes that
// end inside the message, inside a trailing frame and between frames.
TEST(GatheredFrames, QueuedMessagesFollowTheStreamsMessageInOrderThroughShortWrites) {
    namespace asio = boost::asio;
    LinkPair pair;
    ASSERT_TRUE(pair.open());
    auto text = [](std::size_t n, char c) {
        std::string s(n, c);
        if (n > 0) s.front() = '<', s.back() = '>';
        return s;
    };
    std::vector<std::string> trailing = {text(1, 'a'),      text(125, 'b'),    text(126, 'c'),   text(65535, 'd'),
                                         text(65536, 'e'),  text(300001, 'f'), text(2u << 20, 'g'), text(7, 'h')};
    std::string first = text(200000, 'm');
    std::vector<std::array<unsigned char, 10>> headers;
    auto trail = framed(trailing, headers);
    std::promise<boost::system::error_code> wrote;
    std::promise<bool> unsent;
    auto& server = pair.server;
    asio::post(server->get_executor(), [&] {
        server->text(true);
        server->next_layer().trail(first.data() + first.size(), std::move(trail));
        server->async_write(asio::buffer(first), [&](boost::system::error_code ec, std::size_t) {
            unsent.set_value(server->next_layer().disarm_trail());
            // A message after the burst goes out on its own, behind it.
            server->async_write(asio::buffer(std::string_view("after")),
                                [&, ec](boost::system::error_code ec2, std::size_t) { wrote.set_value(ec ? ec : ec2); });
        });
    });
    // The reader starts once bytes wait at both ends: the stream's write is held by full buffers.
    auto waiting = [](int fd, unsigned long request) {
        int n = 0;
        return ::ioctl(fd, request, &n) == 0 && n > 0;
    };
    EXPECT_TRUE(testing::eventually(
        [&] {
            return waiting(pair.client.next_layer().native_handle(), FIONREAD) &&
                   waiting(server->next_layer().next_layer().native_handle(), SIOCOUTQ);
        },
        30000ms, 1ms));
    std::vector<std::string> expected = {first};
    expected.insert(expected.end(), trailing.begin(), trailing.end());
    expected.push_back("after");
    pair.expect_messages(expected);
    EXPECT_FALSE(wrote.get_future().get());
    EXPECT_FALSE(unsent.get_future().get());
}

// A message with no payload ends no write where its text ends, so nothing can carry the trail:
// the stream reports it unsent, and none of it went out ahead of what the caller sends next.
TEST(GatheredFrames, ATrailNoWriteCarriedIsReportedUnsent) {
    namespace asio = boost::asio;
    LinkPair pair;
    ASSERT_TRUE(pair.open());
    std::string empty;
    std::vector<std::string> trailing = {"one", "two"};
    std::vector<std::array<unsigned char, 10>> headers;
    auto trail = framed(trailing, headers);
    std::promise<bool> unsent;
    auto& server = pair.server;
    asio::post(server->get_executor(), [&] {
        server->text(true);
        server->next_layer().trail(empty.data(), std::move(trail));
        server->async_write(asio::buffer(empty), [&](boost::system::error_code, std::size_t) {
            unsent.set_value(server->next_layer().disarm_trail());
            server->async_write(asio::buffer(std::string_view("after")), [](boost::system::error_code, std::size_t) {});
        });
    });
    pair.expect_messages({"", "after"});
    EXPECT_TRUE(unsent.get_future().get());
}

// The kernel is asked about one connection; only a live one, still held by its process, answers.
TEST(PeerOwner, OnlyALiveConnectionNamesItsOwner) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    for (asio::ip::address loopback : {asio::ip::address(asio::ip::address_v4::loopback()),
                                       asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(loopback.to_string());
        tcp::acceptor listener(io);
        boost::system::error_code ec;
        listener.open(tcp::endpoint(loopback, 0).protocol(), ec);
        if (!ec) listener.bind(tcp::endpoint(loopback, 0), ec);
        if (ec) continue;  // no IPv6 loopback on this machine
        listener.listen();
        tcp::socket client(io);
        client.connect(listener.local_endpoint());
        tcp::socket server = listener.accept();
        auto peer = server.remote_endpoint();
        auto local = server.local_endpoint();
        EXPECT_EQ(ask_owner(peer, local), ::getuid());
        // The kernel's lookup falls back to a listener on the asked address: that is no connection.
        EXPECT_EQ(ask_owner(listener.local_endpoint(), tcp::endpoint(loopback, 1)), std::nullopt);
        EXPECT_EQ(ask_owner(tcp::endpoint(loopback, 1), local), std::nullopt);
        EXPECT_EQ(ask_owner(peer, tcp::endpoint(asio::ip::address_v4::loopback(), local.port())),
                  loopback.is_v4() ? std::optional<uid_t>(::getuid()) : std::nullopt);
        // Once the caller has closed its end, nothing vouches for what it sent.
        client.close();
        char byte = 0;
        server.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(ask_owner(peer, local), std::nullopt);
    }
}

TEST(Origin, OnlyAChromeExtensionIdOfThirtyTwoLettersAToP) {
    EXPECT_TRUE(ws::origin_allowed("chrome-extension://abcdefghijklmnopabcdefghijklmnop"));
    for (std::string_view o : {"chrome-extension://abcdefghijklmnopabcdefghijklmno", "chrome-extension://abcdefghijklmnopabcdefghijklmnopa",
                               "Chrome-extension://abcdefghijklmnopabcdefghijklmnop", ""})
        EXPECT_FALSE(ws::origin_allowed(o)) << o;
}

}  // namespace
}  // namespace tolva::daemon
