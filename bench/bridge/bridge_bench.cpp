// Round trips desktop client -> quillary-browser-host -> scripted extension -> back, against a
// bare relay measured in the same run: a process that moves the same frames socket in, pipe out,
// pipe in, socket out, without looking at them. The client is the desktop's own request path
// (bridge::connection::request on the connection that holds the lease); the extension parses
// every request and answers with its params, as an extension's script does.
//
//   bridge_bench            figures and ratios (targets: small <= 2x, 60 KB <= 3x)
//   bridge_bench --smoke    a few round trips of each kind, to notice when it stops working
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "browser_host/client.hpp"
#include "browser_host/config.hpp"
#include "browser_host/connection.hpp"
#include "browser_host/discovery.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// --- blocking frame I/O on descriptors --------------------------------------------------------

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::optional<std::string> read_frame(int fd) {
    unsigned char prefix[4];
    if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
    std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t(prefix[3]) << 24);
    if (n == 0 || n > 65536) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact(fd, body.data(), n)) return std::nullopt;
    return body;
}

bool write_frame(int fd, const std::string& body) {
    std::string bytes(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    bytes += body;
    return write_all(fd, bytes.data(), bytes.size());
}

// --- the bare relay (a mode of this program, so it runs as its own process like the host) ----

int bare_relay() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(listener, 16)) return 1;
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    if (!write_frame(1, json{{"port", ntohs(addr.sin_port)}}.dump())) return 1;
    for (;;) {
        // Between clients it watches its input too, which ends as a host's does: no answer is due
        // then, so whatever is there is that end.
        pollfd ready[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (ready[1].revents != 0) return 0;
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return 1;
        for (;;) {
            auto request = read_frame(c);
            if (!request || !write_frame(1, *request)) break;
            auto answer = read_frame(0);
            if (!answer) return 0;
            if (!write_frame(c, *answer)) break;
        }
        ::close(c);
    }
}

// --- processes ---------------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    std::string what;
    // Ends it as a browser ends its host, by the end of its input (the extension's, once it
    // holds it), and reaps it; one still there past the bound is killed.
    void end() {
        if (in >= 0) ::close(in);
        in = -1;
        if (pid > 0) bench::end_process(pid, 0, what);
        pid = -1;
    }
    ~Child() {
        end();
        if (out >= 0) ::close(out);
    }
};

void spawn(Child& child, std::vector<std::string> args, const std::string& home, std::string what) {
    child.what = std::move(what);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::exit(1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home_env = "HOME=" + home;
    char* envp[] = {home_env.data(), nullptr};
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    child.in = in[1];
    child.out = out[0];
}

// The scripted extension: every request is parsed and answered with its own params. It alone
// writes to the host's input, and ends it once `stop` can be read: the host ends with its input,
// and its output is read to its end.
void extension(int from_host, int to_host, int stop) {
    for (;;) {
        pollfd ready[2] = {{from_host, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready[1].revents != 0) break;
        auto frame = read_frame(from_host);
        if (!frame) break;
        json request = json::parse(*frame, nullptr, false);
        if (!request.is_object() || !request.contains("method")) continue;
        json answer = {{"version", 1}, {"id", request["id"]}, {"result", request["params"]}};
        if (!write_frame(to_host, answer.dump())) break;
    }
    ::close(to_host);
    while (read_frame(from_host)) {
    }
}

// --- payloads ----------------------------------------------------------------------------------

json lease_params() { return {{"ownerId", "owner-1"}, {"accountId", "account-1"}, {"profileId", "Default"}}; }

json small_params() {
    json p = lease_params();
    p["ttlMs"] = 90000;
    return p;
}

// A renew carrying about 60 KB of tab records, the shape a browser reports its tabs in.
json large_params() {
    json p = small_params();
    json tabs = json::array();
    for (int i = 0; tabs.dump().size() < 60000; ++i) {
        tabs.push_back({{"active", i == 3},
                        {"favIconUrl", "https://www.example-journal.org/favicon-32x32.png"},
                        {"id", 1849 + i},
                        {"index", i},
                        {"pinned", false},
                        {"status", "complete"},
                        {"title", "Attention-based models of reading behaviour in scholarly search, part " +
                                      std::to_string(i)},
                        {"url", "https://www.example-journal.org/articles/10.1234/ejs." + std::to_string(20240000 + i) +
                                    "?utm_source=alerts&ref=toc"},
                        {"windowId", 1848}});
    }
    p["tabs"] = std::move(tabs);
    return p;
}

// --- the client side -----------------------------------------------------------------------------

template <class T>
T run_co(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
    ctx.restart();
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    ctx.run();
    return std::move(*out);
}

boost::asio::awaitable<std::expected<bridge::Client, bridge::IoError>> connect(bridge::Bridge record) {
    co_return co_await bridge::Client::connect(std::move(record));
}

boost::asio::awaitable<std::expected<json, bridge::CodedError>> call(bridge::Client* client, std::string method,
                                                                     json params) {
    co_return co_await bridge::connection::request(*client, std::move(method), std::move(params));
}

struct Peer {
    Child child;
    std::thread ext;
    boost::asio::io_context ctx;
    bridge::Client client;

    int stop[2] = {-1, -1};  // tells the extension to end the host's input

    // The extension, which then owns the host's input.
    void start_extension() {
        if (::pipe2(stop, O_CLOEXEC) != 0) std::exit(2);
        int to_host = child.in;
        child.in = -1;
        ext = std::thread(extension, child.out, to_host, stop[0]);
    }

    ~Peer() {
        // The host ends when its input ends; its extension then sees the end of its output.
        client = bridge::Client();
        if (stop[1] >= 0) (void)!::write(stop[1], "x", 1);
        child.end();
        if (ext.joinable()) ext.join();
        for (int fd : stop)
            if (fd >= 0) ::close(fd);
    }

    bool connect_client(bridge::Bridge record) {
        auto c = run_co(ctx, connect(std::move(record)));
        if (!c) {
            std::fprintf(stderr, "bridge bench: connect: %s\n", c.error().message.c_str());
            return false;
        }
        client = std::move(*c);
        json connect_params = small_params();
        connect_params["pairingUrl"] = "ws://127.0.0.1:52800/extension#bench";
        auto r = run_co(ctx, call(&client, "browser.connect", connect_params));
        if (!r) std::fprintf(stderr, "bridge bench: browser.connect: %s\n", r.error().message.c_str());
        return r.has_value();
    }

    // One round trip on the desktop's own request path, in microseconds; negative on failure.
    double round_trip(const json& params) {
        auto start = Clock::now();
        auto r = run_co(ctx, call(&client, "browser.renew", params));
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        return r ? us : -1;
    }
};

bool start_host(Peer& peer, const std::string& home) {
    spawn(peer.child, {BRIDGE_HOST_EXE, bridge::extension_hosts().front().origin}, home, "the host");
    json hello = {{"version", 1},
                  {"id", "hello-1"},
                  {"method", "bridge.hello"},
                  {"params", {{"profileId", "Default"}, {"browserName", "Chrome"}, {"extensionVersion", "1.2.3"}}}};
    if (!write_frame(peer.child.in, hello.dump()) || !read_frame(peer.child.out)) return false;

    ::setenv("HOME", home.c_str(), 1);
    auto found = bridge::discover();
    if (!found || found->size() != 1) return false;
    peer.start_extension();
    return peer.connect_client(found->front());
}

bool start_bare(Peer& peer, const std::string& home) {
    spawn(peer.child, {"/proc/self/exe", "--bare-relay"}, home, "the bare relay");
    auto first = read_frame(peer.child.out);
    if (!first) return false;
    bridge::Bridge record;
    record.port = json::parse(*first)["port"].get<std::uint16_t>();
    record.secret = "not-checked-by-the-bare-relay";
    peer.start_extension();
    return peer.connect_client(record);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "--bare-relay") == 0) return bare_relay();
    bench::answer_help(argc, argv,
                       "usage: bridge_bench [--smoke]\n"
                       "  Round trips desktop client -> quillary-browser-host -> scripted extension and back,\n"
                       "  against a bare relay of the same frames (targets: small <= 2x, 60 KB <= 3x).\n"
                       "  --smoke  a few round trips of each kind (CI)");
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;

    auto home = bench::scratch_dir("bridge-bench");
    int status = 0;
    bench::Targets targets;
    {
        Peer host, bare;
        if (!start_host(host, home.string()) || !start_bare(bare, home.string())) {
            std::fprintf(stderr, "bridge bench: could not start the host or the bare relay\n");
            status = 1;
        } else {
            struct Kind {
                const char* name;
                json params;
                int rounds;
                double target;
            } kinds[] = {{"small request", small_params(), smoke ? 5 : 4000, 2.0},
                         {"60 KB request", large_params(), smoke ? 3 : 600, 3.0}};
            std::printf("%-14s %8s %12s %12s %8s %8s\n", "", "bytes", "host us", "bare us", "ratio", "target");
            for (auto& k : kinds) {
                std::vector<double> with_host, with_bare;
                // Warm both paths, then alternate so drift on a shared machine hits both alike.
                for (int i = 0; i < 3; ++i) host.round_trip(k.params), bare.round_trip(k.params);
                for (int i = 0; i < k.rounds; ++i) {
                    double h = host.round_trip(k.params);
                    double b = bare.round_trip(k.params);
                    if (h < 0 || b < 0) {
                        std::fprintf(stderr, "bridge bench: a round trip failed\n");
                        status = 1;
                        break;
                    }
                    with_host.push_back(h);
                    with_bare.push_back(b);
                }
                const double h = median(with_host), b = median(with_bare);
                std::printf("%-14s %8zu %12.1f %12.1f %7.2fx %7.1fx%s\n", k.name, k.params.dump().size(), h, b,
                            b > 0 ? h / b : 0, k.target, smoke ? " (smoke run: figures not meaningful)" : "");
                targets.at_most(std::string(k.name) + " / bare relay", b > 0 ? h / b : 0, k.target);
            }
        }
    }
    if (status == 0) targets.print();
    return status;
}
