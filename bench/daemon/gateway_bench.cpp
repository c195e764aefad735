// The remote gateway, each figure against a baseline measured in the same run.
//
//   gateway_bench            full run
//   gateway_bench --smoke    few repetitions and links (CI)
//
// 1. One tool.click end to end (request line on a fresh connection -> daemon -> extension ->
//    back) where the extension is a remote browser on the authenticated WSS link of a server-mode
//    daemon, against the same call through a local daemon whose extension uses the plain
//    loopback link. Target: at most 1.5x.
// 2. 1,000 idle authenticated device links held by one server-mode daemon: the daemon's resident
//    memory per link.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/remote/authorization_store.hpp"
#include "tolva/ipc_client/connection.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainWs = beast::websocket::stream<tcp::socket>;
using TlsWs = beast::websocket::stream<beast::ssl_stream<tcp::socket>>;
using namespace std::chrono_literals;

constexpr const char* ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "gateway_bench: %s\n", m.c_str());
    std::exit(1);
}

pid_t spawn(std::vector<std::string> args, const std::string& home) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("TOLVA_HOME=")) env_text.emplace_back(*e);
    env_text.push_back("TOLVA_HOME=" + home);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int run(std::vector<std::string> args, const std::string& home) {
    int status = 0;
    ::waitpid(spawn(std::move(args), home), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<tolva::daemon::DaemonInfo> wait_info(const std::string& home) {
    ::setenv("TOLVA_HOME", home.c_str(), 1);
    for (int i = 0; i < 400; ++i) {
        auto r = tolva::daemon::info::read();
        if (r && *r) return **r;
        std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
}

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

nlohmann::json handshake(const std::string& instance) {
    return {{"id", "hs"}, {"method", "system.handshake"},
            {"params", {{"client", "bench"}, {"version", "1.0.0"}, {"protocol_version", "1.8"}, {"instance_id", instance},
                        {"browser", {{"name", "Chrome"}, {"version", "120"}}}, {"label", ""}}}};
}

template <class Ws>
void serve_calls(Ws& ws) {
    beast::flat_buffer buf;
    int window = 1;
    for (;;) {
        ws.read(buf);
        auto msg = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
        if (!msg.contains("method")) continue;
        nlohmann::json reply{{"id", msg["id"]}};
        if (msg["method"] == "tool.session_start")
            reply["result"] = {{"agent_window_id", ++window}};
        else
            reply["result"] = {{"ok", true}};
        ws.write(asio::buffer(reply.dump()));
    }
}

template <class Ws>
void do_handshake(Ws& ws, const std::string& instance) {
    ws.text(true);
    ws.write(asio::buffer(handshake(instance).dump()));
    beast::flat_buffer buf;
    ws.read(buf);
    if (beast::buffers_to_string(buf.data()).find("\"result\"") == std::string::npos) die("handshake refused");
}

void plain_extension(std::uint16_t port, std::atomic<bool>* ready) {
    try {
        asio::io_context io;
        PlainWs ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.set_option(beast::websocket::stream_base::decorator(
            [](beast::websocket::request_type& req) { req.set(beast::http::field::origin, ORIGIN); }));
        ws.handshake("127.0.0.1", "/");
        do_handshake(ws, "bench-local");
        ready->store(true);
        serve_calls(ws);
    } catch (...) {
    }
}

// A verifying TLS client: the bench CA, the host name checked, SNI for the name.
std::unique_ptr<TlsWs> tls_connect(asio::io_context& io, ssl::context& ctx, std::uint16_t port, const std::string& token,
                                   const std::string& path) {
    auto ws = std::make_unique<TlsWs>(io, ctx);
    auto& tls = ws->next_layer();
    SSL_set1_host(tls.native_handle(), "localhost");
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    tls.handshake(ssl::stream_base::client);
    ws->set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
        req.set(beast::http::field::origin, ORIGIN);
        req.set(beast::http::field::sec_websocket_protocol, "tolva-auth." + token);
    }));
    ws->handshake("localhost", path);
    return ws;
}

void remote_extension(ssl::context* ctx, std::uint16_t port, std::string token, std::atomic<bool>* ready) {
    try {
        asio::io_context io;
        auto ws = tls_connect(io, *ctx, port, token, "/extension");
        do_handshake(*ws, "bench-remote");
        ready->store(true);
        serve_calls(*ws);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "remote extension: %s\n", e.what());
    }
}

double tool_round_trip(const std::string& sock, const std::string& session) {
    auto start = Clock::now();
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect: " + conn.error().chain());
    nlohmann::json req{{"id", "click-1a2b3c4d"}, {"method", "tool.click"}, {"params", {{"session_id", session}, {"ref", "e12"}}}};
    if (!conn->write_all(req.dump() + "\n", 5s)) die("tool write");
    auto line = conn->read_line(10s);
    if (!line || line->find("\"result\"") == std::string::npos) die("tool call failed: " + line.value_or("<none>"));
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string start_session(const std::string& sock, const std::string& browser) {
    auto conn = tolva::ipc_client::connect_socket(sock);
    if (!conn) die("connect");
    nlohmann::json req{{"id", "s"}, {"method", "session.start"}, {"params", {{"browser_instance_id", browser}}}};
    if (!conn->write_all(req.dump() + "\n", 5s)) die("write");
    auto line = conn->read_line(20s);
    if (!line) die("session.start");
    auto j = nlohmann::json::parse(*line);
    if (!j.contains("result")) die("session.start: " + *line);
    return j["result"]["session_id"];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void make_certificates(const std::filesystem::path& dir) {
    auto in = [&](const char* f) { return (dir / f).string(); };
    std::ofstream(in("leaf.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::vector<std::vector<std::string>> steps{
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         in("ca.key"), "-out", in("ca.pem"), "-days", "2", "-subj", "/CN=bench CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", in("leaf.key"),
         "-out", in("leaf.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", in("leaf.csr"), "-CA", in("ca.pem"), "-CAkey", in("ca.key"), "-CAcreateserial",
         "-out", in("leaf.pem"), "-days", "2", "-extfile", in("leaf.ext")}};
    for (auto& s : steps)
        if (run(s, dir.string()) != 0) die("openssl failed");
}

// Grants written straight into the authorization file: the set-up, not what is measured.
std::vector<std::string> seed_grants(const std::filesystem::path& home, const std::string& url, std::size_t n,
                                     std::vector<std::string>& browsers) {
    tolva::daemon::remote::State s;
    s.version = 1;
    s.public_url = url;
    s.pairing_ttl = 300;
    s.device_ttl = 7776000;
    s.renew_after = 2592000;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < n; ++i) {
        auto token = fmt::format("bench{:038}", i);
        tokens.push_back(token);
        auto browser = fmt::format("{:08x}", 0x10000000 + i);
        browsers.push_back(browser);
        s.devices[fmt::format("{:032x}", i + 1)] =
            tolva::daemon::remote::Device{browser, tolva::daemon::remote::token_hash(token), std::nullopt, "bench", now + 86400, now + 3600};
    }
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::ofstream(home / "remote-authorization.json") << tolva::daemon::remote::write_state(s);
    return tokens;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: gateway_bench [--smoke]\n"
                       "  tool.click over a server-mode daemon's authenticated WSS link against the same call over\n"
                       "  a local daemon's plain link (target <= 1.5x), and the daemon's memory per idle link.\n"
                       "  --smoke  few repetitions and links (CI)");
    std::signal(SIGPIPE, SIG_IGN);
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int rounds = smoke ? 3 : 15;
    int per_round = smoke ? 10 : 200;
    // With the benchmarked extension's own link, the daemon holds 1,000 device links.
    std::size_t idle_links = smoke ? 50 : 999;

    std::filesystem::path dir = bench::scratch_dir("tvgw");
    make_certificates(dir);
    auto local_home = (dir / "local").string();
    auto remote_home = (dir / "remote").string();

    if (run({TOLVA_EXE, "daemon", "start", "--port", "0"}, local_home) != 0) die("local daemon start failed");
    auto local = wait_info(local_home);
    if (!local) die("no local daemon.json");

    auto port = free_port();
    auto url = fmt::format("wss://localhost:{}/extension", port);
    std::vector<std::string> browsers;
    auto tokens = seed_grants(remote_home, url, idle_links + 1, browsers);
    pid_t server = spawn({TOLVA_EXE, "daemon", "start", "--mode", "server", "--port", std::to_string(port), "--public-url", url,
                          "--tls-cert", (dir / "leaf.pem").string(), "--tls-key", (dir / "leaf.key").string(),
                          "--max-connections", "1000"},
                         remote_home);
    auto remote = wait_info(remote_home);
    if (!remote) die("no server daemon.json");

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file((dir / "ca.pem").string());

    std::atomic<bool> local_ready{false}, remote_ready{false};
    std::thread(plain_extension, local->ws_port, &local_ready).detach();
    std::thread(remote_extension, &ctx, port, tokens[0], &remote_ready).detach();
    for (int i = 0; i < 2000 && !(local_ready && remote_ready); ++i) std::this_thread::sleep_for(5ms);
    if (!local_ready || !remote_ready) die("extensions did not connect");
    auto local_session = start_session(local->sock_path, "bench-local");
    auto remote_session = start_session(remote->sock_path, browsers[0]);

    std::vector<double> local_p50, remote_p50;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> a, b;
        for (int i = 0; i < per_round; ++i) {
            a.push_back(tool_round_trip(local->sock_path, local_session));
            b.push_back(tool_round_trip(remote->sock_path, remote_session));
        }
        local_p50.push_back(median(a));
        remote_p50.push_back(median(b));
    }
    double lm = median(local_p50), rm = median(remote_p50);
    fmt::print("tool.click over the authenticated WSS link: p50 {:.1f} us; over the local plain link: p50 {:.1f} us; "
               "ratio {:.2f} (target <= 1.5)\n",
               rm, lm, rm / lm);

    // Idle device links: memory of the daemon per link.
    auto before = rss_kib(server);
    asio::io_context io;
    std::vector<std::unique_ptr<TlsWs>> links;
    for (std::size_t i = 1; i <= idle_links; ++i) {
        try {
            auto ws = tls_connect(io, ctx, port, tokens[i], "/extension");
            do_handshake(*ws, fmt::format("idle-{}", i));
            links.push_back(std::move(ws));
        } catch (const std::exception& e) {
            die(fmt::format("idle link {}: {}", i, e.what()));
        }
    }
    std::this_thread::sleep_for(smoke ? 500ms : 3s);
    auto after = rss_kib(server);
    fmt::print("{} device links held ({} idle): daemon RSS {} KiB -> {} KiB, {:.1f} KiB per idle link\n", links.size() + 1,
               links.size(), before, after,
               static_cast<double>(after - before) / static_cast<double>(links.size()));
    links.clear();

    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    run({TOLVA_EXE, "daemon", "stop"}, local_home);
    bench::Targets targets;
    targets.at_most("tool.click WSS link / plain link", rm / lm, 1.5);
    targets.print();
    return 0;
}
