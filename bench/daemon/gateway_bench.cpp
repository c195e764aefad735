// The remote gateway, each figure against a baseline measured in the same run.
//
//   gateway_bench            full run
//   gateway_bench --smoke    few repetitions and links (CI)
//   gateway_bench --office   only section 5
//   gateway_bench --prefixes only section 6
//   gateway_bench --waiters  only section 7
//   gateway_bench --holders  only section 8
//   gateway_bench --hellos   only section 3
//
// 1. One tool.click end to end (request line on a fresh connection -> daemon -> extension ->
//    back) where the extension is a remote browser on the authenticated WSS link of a server-mode
//    daemon, against the same call through a local daemon whose extension uses the plain
//    loopback link. Target: at most 1.5x.
// 2. 1,000 idle authenticated device links held by one server-mode daemon: the daemon's resident
//    memory per link.
// 3. What one TLS hello costs the gateway: hellos recorded once from a client offering one
//    key-exchange group each and replayed, as an attacker does, and hellos built byte by byte (a
//    browser's; shares of costlier groups first; thousands of groups and shares; certificate-
//    authority names; a retry whose second hello is long; a hello at every bound the gateway
//    keeps), against a server-mode daemon with an RSA-4096 certificate and one with an ECDSA
//    P-256 key, and against a bare OpenSSL server with OpenSSL's defaults and the same
//    certificate, in processor time of the server per hello. Targets: no hello costs the daemon
//    more than 1.5 times its X25519 hello, with either key; none it answers with a handshake more
//    than twice what an X25519 handshake costs the bare server (RSA-4096).
// 4. One other caller replaying X25519 hellos on 64 connections as fast as it can: a device's
//    pairing time and the ping round trip of a link opened before the flood, against the same
//    without the flood. Targets: pairing median at most 3x; pings at most 20 ms (99th percentile).
// 5. An office behind one address after a restart: N paired devices of one caller, P-256
//    certificate, starting at the same instant, each connecting its extension link (TLS, the
//    WebSocket upgrade, the link's handshake) once, against one device connecting alone. Targets:
//    20 and 100 devices all in on the first try; 200 devices: the first try lets in the 128 the
//    caller's handshake budget allows at once, the rest get in on retries one second apart, all
//    within 3 s; no device's connection is reset once the gateway has answered it.
// 6. Callers of many addresses, in a network of the bench's own (as root; without it only the
//    rows of one address run), against a server-mode daemon listening on every address: a
//    device of another prefix connecting its link one try after another while one IPv6 /56
//    (its 256 /64s, 2 silent connections each) or one IPv4 /24 (254 addresses, one silent
//    connection each) fills the gateway and its waiting room, against the same without a
//    flood; connections of the device's own address that are silent, send one byte 0x00, five
//    bytes that are no TLS record, or a whole hello and then end; 8 offices of 100 devices
//    behind an address each connecting at once. Targets: the device in on every first try;
//    its p50 past connections that show no hello at most twice its p50 past silent ones; the
//    8 offices all in within 3 s retrying a second apart, none reset.
// 7. Waiters of one address while its places are held (8 connections whose grant checks wait on
//    the authorization store): 120 that sent a hello and 22,600 bytes more, past what a waiter
//    keeps, against 120 that sent a bare hello, each replaced at the pace bare ones turn over; an
//    open link pinging every 20 ms beside them; and 120 that send a hello and then a byte a
//    segment as fast as four processes can. Targets: the daemon's processor time at most 1.5x
//    the bare waiters' for the first, at most 25 % of a core for the tricklers (shown beside the
//    bare waiters'); the link's ping p99 at most twice its p99 without waiters for both.
// 8. Connections that hold every place (in the bench's own network 8 addresses of one /24, 8
//    each; without it the 8 of one address) and trickle into their hello's first record: a
//    record header that announces 16 KiB, then a byte a segment as fast as four processes can,
//    plainly or as urgent data, each connection coming again once the hello's 5 s close it; an
//    open link pinging beside them; then the same places fed TLS records no client cuts so (a
//    hello in one-byte records after a 256-byte first, a hello in 4-byte records, a request head
//    in one-byte records, key updates one and 32 a segment, with and without asking for one back),
//    each connection the gateway ends coming again a second after it was opened, beside as many
//    bare handshakes as often. Targets: the daemon at most 25 % of a core, the link's ping p99 at
//    most twice its p99 without them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "bench/support.hpp"
#include "common/random/random.hpp"
#include "common/testing/tcp_table.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/remote/authorization_store.hpp"
#include "tolva/daemon/tests/peers/client_hello.hpp"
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

// `args` with TOLVA_HOME set to `home`; its standard output goes to `out` when given, else
// nowhere.
pid_t spawn(std::vector<std::string> args, const std::string& home, int out = -1) {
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
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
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

// Where the bench's server-mode daemons tell devices to connect: a public URL names no port, as
// behind a proxy on 443, so that each daemon binds a port of its own choosing (`--port 0`) and
// nothing can take it between a choice and the bind. The bench's devices connect to the port its
// daemon.json names.
constexpr const char* PUBLIC_URL = "wss://localhost/extension";

// A server-mode daemon in `home` with `args` after its own: its pid and the port it bound.
std::pair<pid_t, std::uint16_t> start_server(const std::string& home, std::vector<std::string> args) {
    std::vector<std::string> all{TOLVA_EXE, "daemon", "start", "--mode", "server", "--port", "0", "--public-url", PUBLIC_URL};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, home);
    auto info = wait_info(home);
    if (!info) die("no daemon.json in " + home);
    return {pid, info->ws_port};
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

// The benchmark's clients connect from 127.0.0.2, never from 127.0.0.1: the default port 52800
// lies in the range the kernel hands out to the ends of outgoing connections, and while a
// client's end on 127.0.0.1 holds it (a minute more in TIME-WAIT) no listener can bind
// 127.0.0.1:52800, as the tests that run beside the smoke run do. An end on another loopback
// address blocks no such bind, and the gateway counts a peer of any 127/8 address as the local
// user it is.
constexpr const char* CLIENT_ADDRESS = "127.0.0.2";

// `fd`, not yet connected, given its end on CLIENT_ADDRESS, its port chosen at the connect.
bool bind_client_end(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, CLIENT_ADDRESS, &from.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

// `socket` connected to `to`, from CLIENT_ADDRESS when `to` is on 127.0.0.1.
void connect_client(tcp::socket& socket, const tcp::endpoint& to, boost::system::error_code& ec) {
    socket.open(to.protocol(), ec);
    if (!ec && to.address() == asio::ip::make_address("127.0.0.1") && !bind_client_end(socket.native_handle()))
        ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec) socket.connect(to, ec);
}

void connect_client(tcp::socket& socket, const tcp::endpoint& to) {
    boost::system::error_code ec;
    connect_client(socket, to, ec);
    if (ec) throw boost::system::system_error(ec, "connect");
}

void plain_extension(std::uint16_t port, std::atomic<bool>* ready) {
    try {
        asio::io_context io;
        PlainWs ws(io);
        connect_client(ws.next_layer(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
    connect_client(beast::get_lowest_layer(*ws), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
         "-out", in("leaf.pem"), "-days", "2", "-extfile", in("leaf.ext")},
        // The handshake sections' leaf: every handshake costs its server a 4096-bit signature.
        {"openssl", "req", "-newkey", "rsa:4096", "-nodes", "-keyout", in("rsa4096.key"), "-out", in("rsa4096.csr"), "-subj",
         "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", in("rsa4096.csr"), "-CA", in("ca.pem"), "-CAkey", in("ca.key"), "-CAcreateserial",
         "-out", in("rsa4096.pem"), "-days", "2", "-extfile", in("leaf.ext")}};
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


// ---- what a hello costs ----

// The first flight of an OpenSSL client offering `groups` alone: recorded once, replayed at will.
std::string record_hello(const char* groups) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_set1_groups_list(ctx, groups) != 1) die(fmt::format("group {}", groups));
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(std::max(0L, n)));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (hello.empty()) die(fmt::format("no hello for {}", groups));
    return hello;
}

int connect_loopback(std::uint16_t port, bool blocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    if (!bind_client_end(fd)) {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `hello` on a new connection: the first byte of the server's answer (0x16 its own hello, 0x15 an
// alert), or 0 when it closed without one.
int replay(std::uint16_t port, const std::string& hello) {
    int fd = connect_loopback(port, true);
    if (fd < 0) return 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char first = 0;
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
        ::recv(fd, &first, 1, 0) != 1)
        first = 0;
    ::close(fd);
    return first;
}

// `first` on a new connection, then once the server has answered it with a whole record (its
// request to retry), `second`: the first byte of the server's answer to that, or 0.
int replay_retry(std::uint16_t port, const std::string& first, const std::string& second) {
    int fd = connect_loopback(port, true);
    if (fd < 0) return 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int answer = 0;
    std::string got;
    if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        char buf[4096];
        while (got.size() < 5 || got.size() < 5 + ((static_cast<unsigned char>(got[3]) << 8) | static_cast<unsigned char>(got[4]))) {
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        unsigned char next = 0;
        if (got.size() >= 5 && got[0] == 0x16 &&
            ::send(fd, second.data(), second.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(second.size())) {
            // Past the rest of the retry's bytes (a change of cipher spec) to the answer.
            std::size_t at = 5 + ((static_cast<unsigned char>(got[3]) << 8) | static_cast<unsigned char>(got[4]));
            for (;;) {
                if (at < got.size() && static_cast<unsigned char>(got[at]) != 0x14) {
                    next = static_cast<unsigned char>(got[at]);
                    break;
                }
                if (at + 5 <= got.size()) {
                    at += 5 + ((static_cast<unsigned char>(got[at + 3]) << 8) | static_cast<unsigned char>(got[at + 4]));
                    continue;
                }
                auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            answer = next;
        }
    }
    ::close(fd);
    return answer;
}

double cpu_seconds(pid_t pid);

// The scheduler's own count, in nanoseconds, of the time of each thread `pid` has now (a thread
// that ended is not counted): a hello costs the ECDSA key's daemon a fraction of a clock tick.
double precise_cpu_seconds(pid_t pid) {
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream stat(it->path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) {
            total += static_cast<double>(ns) / 1e9;
            any = true;
        }
    }
    return any ? total : cpu_seconds(pid);
}

double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream split(fields);
    std::vector<std::string> f;
    for (std::string w; split >> w;) f.push_back(w);
    if (f.size() < 13) return 0;
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A TLS server with OpenSSL's own defaults (the finite-field groups included) and `cert`/`key`,
// in a process of its own so its processor time can be read: one connection at a time, each
// ended at the end of its first flight or the peer's close.
pid_t bare_tls_server(std::uint16_t& port, const std::string& cert, const std::string& key) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("bare server listen");
    port = ntohs(addr.sin_port);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(listener);
        return pid;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        ::_exit(1);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        (void)SSL_accept(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
}

struct HelloCost {
    int answer = 0;
    double ms_per_hello = 0;
};

// Replays `hello` for about `seconds` (at least `least`, at most `most` times) and reads what the
// server at `pid` spent on each.
// With `second`, each connection sends it once asked to retry.
HelloCost hello_cost(pid_t pid, std::uint16_t port, const std::string& hello, double seconds, int least, int most,
                     const std::string& second = {}) {
    HelloCost out;
    double before = precise_cpu_seconds(pid);
    auto start = Clock::now();
    int n = 0;
    for (; n < most && (n < least || std::chrono::duration<double>(Clock::now() - start).count() < seconds); ++n) {
        int a = second.empty() ? replay(port, hello) : replay_retry(port, hello, second);
        if (n == 0) out.answer = a;
        if (a != out.answer) out.answer = -1;
    }
    out.ms_per_hello = (precise_cpu_seconds(pid) - before) * 1000 / n;
    return out;
}

const char* answer_text(int a) {
    switch (a) {
        case 0x16: return "handshake";
        case 0x15: return "alert";
        case 0: return "closed";
        default: return "mixed";
    }
}

// ---- one caller flooding ----

// A process of another user (nobody, when this one may become it) holding 64 connections, each
// replaying `hello` and replaced once the server answers or closes it, as fast as it can.
// `counts` (shared) gets the answers seen: [0] the server's hellos, [1] everything else.
pid_t hello_flood(std::uint16_t port, const std::string& hello, std::atomic<std::uint64_t>* counts) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::geteuid() == 0) {
        if (const passwd* nobody = ::getpwnam("nobody"); nobody && ::setuid(nobody->pw_uid) != 0) ::_exit(1);
    }
    std::vector<pollfd> fds(64, pollfd{-1, 0, 0});
    std::vector<bool> sent(64, false);
    for (;;) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) continue;
            fds[i] = pollfd{connect_loopback(port, false), POLLOUT, 0};
            sent[i] = false;
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            auto& p = fds[i];
            if (p.fd < 0 || !p.revents) continue;
            if (!sent[i] && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
                sent[i] = ::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
                p.events = POLLIN;
                if (sent[i]) continue;
            }
            unsigned char first = 0;
            bool answered = sent[i] && ::recv(p.fd, &first, 1, MSG_DONTWAIT) == 1 && first == 0x16;
            counts[answered ? 0 : 1].fetch_add(1);
            ::close(p.fd);
            p.fd = -1;
        }
    }
}

// A pairing through the gateway, from asking the daemon for a link to the grant: its seconds,
// counted from the TLS connection's start; negative when the gateway let it down.
double pair_once(ssl::context& ctx, std::uint16_t port, const std::string& home) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = spawn({TOLVA_EXE, "daemon", "pair"}, home, out[1]);
    ::close(out[1]);
    std::string link;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) link.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    auto hash = link.find('#');
    if (hash == std::string::npos) die("daemon pair: " + link);
    std::string pairing = link.substr(hash + 1);
    while (!pairing.empty() && (pairing.back() == '\n' || pairing.back() == '\r')) pairing.pop_back();
    auto body = nlohmann::json{{"action", "pair"}, {"next_token", "bench" + common::random::random_hex(38)}, {"label", "bench"}}
                    .dump();
    auto request = fmt::format("POST /extension/authorize HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer {}\r\n"
                               "content-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
                               pairing, body.size(), body);
    auto start = Clock::now();
    try {
        asio::io_context io;
        beast::ssl_stream<tcp::socket> tls(io, ctx);
        SSL_set1_host(tls.native_handle(), "localhost");
        SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
        connect_client(beast::get_lowest_layer(tls), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        tls.handshake(ssl::stream_base::client);
        asio::write(tls, asio::buffer(request));
        std::string reply;
        boost::system::error_code ec;
        char chunk[4096];
        while (reply.find("\r\n\r\n") == std::string::npos || reply.find("service_name") == std::string::npos) {
            auto n = tls.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            reply.append(chunk, n);
        }
        if (!reply.starts_with("HTTP/1.1 200 ")) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A device's link that pings the daemon every 20 ms and keeps each round trip, on a thread of
// its own.
class Pinger {
public:
    Pinger(ssl::context& ctx, std::uint16_t port, const std::string& token) {
        ws_ = tls_connect(io_, ctx, port, token, "/extension");
        do_handshake(*ws_, "bench-pinger");
        ws_->control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
            if (kind != beast::websocket::frame_type::pong) return;
            std::lock_guard lock(mutex_);
            trips_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_).count());
        });
        read();
        ping();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Pinger() {
        io_.stop();
        thread_.join();
    }
    // The round trips (ms) since the last call.
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(trips_, {});
    }

private:
    void read() {
        ws_->async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            buffer_.consume(buffer_.size());
            read();
        });
    }
    void ping() {
        {
            std::lock_guard lock(mutex_);
            sent_ = Clock::now();
        }
        ws_->async_ping({}, [this](boost::system::error_code ec) {
            if (ec) return;
            timer_.expires_after(20ms);
            timer_.async_wait([this](boost::system::error_code e) {
                if (!e) ping();
            });
        });
    }
    asio::io_context io_;
    std::unique_ptr<TlsWs> ws_;
    beast::flat_buffer buffer_;
    asio::steady_timer timer_{io_};
    std::mutex mutex_;
    Clock::time_point sent_;
    std::vector<double> trips_;
    std::thread thread_;
};

// ---- an office behind one address ----

// One device's extension link, connected or not: `heard` when the gateway had answered some of
// its TLS handshake before the connection failed (a reset in the middle of its progress, not a
// refusal at the door).
struct DeviceLink {
    asio::io_context io;
    std::unique_ptr<TlsWs> ws;
    bool in = false;
    bool heard = false;
};

// The gateway's address `host` is reached from `source` (any loopback address when empty).
void connect_device(DeviceLink& d, ssl::context& ctx, std::uint16_t port, const std::string& token,
                    const std::string& instance, const std::string& host = "127.0.0.1",
                    const std::string& source = {}) {
    d.ws = std::make_unique<TlsWs>(d.io, ctx);
    auto& tls = d.ws->next_layer();
    SSL_set1_host(tls.native_handle(), "localhost");
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    boost::system::error_code ec;
    auto& raw = beast::get_lowest_layer(*d.ws);
    auto to = tcp::endpoint(asio::ip::make_address(host), port);
    if (!source.empty()) {
        raw.open(to.protocol(), ec);
        if (!ec) raw.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
        if (!ec) raw.connect(to, ec);
    } else {
        connect_client(raw, to, ec);
    }
    if (!ec) tls.handshake(ssl::stream_base::client, ec);
    if (!ec) {
        d.ws->set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
            req.set(beast::http::field::origin, ORIGIN);
            req.set(beast::http::field::sec_websocket_protocol, "tolva-auth." + token);
        }));
        d.ws->handshake("localhost", "/extension", ec);
    }
    if (!ec) {
        d.ws->text(true);
        d.ws->write(asio::buffer(handshake(instance).dump()), ec);
    }
    beast::flat_buffer buf;
    if (!ec) d.ws->read(buf, ec);
    d.in = !ec && beast::buffers_to_string(buf.data()).find("\"result\"") != std::string::npos;
    // What the TLS engine has read of the gateway's bytes.
    d.heard = BIO_number_read(SSL_get_rbio(tls.native_handle())) > 0;
    if (!d.in) d.ws.reset();
}

struct OfficeRow {
    std::size_t devices = 0;
    std::size_t first_try = 0;     // in on the first try
    std::size_t in = 0;            // in at the end
    std::size_t tries = 0;         // connections opened
    std::size_t resets = 0;        // failed after the gateway had answered
    double all_in = -1;            // seconds from the start to the last device's link, when all got in
    std::vector<std::size_t> first_try_by_source;  // of each source's devices, in on the first try
};

// `n` devices (`tokens`) start at the same instant; each tries once, or, with `retries`, again at
// each whole second after the start until it is in. With `sources`, device i is behind the
// address sources[i * sources.size() / n], and reaches the gateway at `host`.
OfficeRow office(ssl::context& ctx, std::uint16_t port, const std::vector<std::string>& tokens, std::size_t n,
                 int retries, const std::vector<std::string>& sources = {}, const std::string& host = "127.0.0.1") {
    struct Device {
        std::unique_ptr<DeviceLink> link;
        double in_at = -1;
        int tries = 0;
        int resets = 0;
    };
    std::vector<Device> devices(n);
    std::latch set(static_cast<std::ptrdiff_t>(n) + 1);
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> over{false};
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            auto& d = devices[i];
            set.arrive_and_wait();
            for (int attempt = 0; attempt <= retries; ++attempt) {
                std::this_thread::sleep_until(start + attempt * 1s);
                d.link = std::make_unique<DeviceLink>();
                ++d.tries;
                connect_device(*d.link, ctx, port, tokens[i], fmt::format("office-{}", i), host,
                               sources.empty() ? std::string() : sources[i * sources.size() / n]);
                if (d.link->in) {
                    d.in_at = std::chrono::duration<double>(Clock::now() - start).count();
                    break;
                }
                d.resets += d.link->heard;
            }
            finished.fetch_add(1);
            // The link stays up until every device of the row is done, as an office's would.
            while (!over.load()) std::this_thread::sleep_for(10ms);
            d.link.reset();
        });
    // The instant every thread waits for, a little ahead so that all of them are waiting.
    start = Clock::now() + 200ms;
    set.arrive_and_wait();
    while (finished.load() < n) std::this_thread::sleep_for(10ms);
    over.store(true);
    for (auto& t : threads) t.join();
    OfficeRow row;
    row.devices = n;
    row.first_try_by_source.resize(sources.size());
    double last = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& d = devices[i];
        row.tries += static_cast<std::size_t>(d.tries);
        row.resets += static_cast<std::size_t>(d.resets);
        if (d.in_at < 0) continue;
        ++row.in;
        if (d.tries == 1) {
            ++row.first_try;
            if (!sources.empty()) ++row.first_try_by_source[i * sources.size() / n];
        }
        last = std::max(last, d.in_at);
    }
    if (row.in == n) row.all_in = last;
    return row;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}
// Section 5: the office rows, with a server-mode daemon of their own.
void run_office(const std::filesystem::path& dir, ssl::context& device, bool smoke, bench::Targets& targets) {
    auto office_home = (dir / "office").string();
    std::vector<std::string> office_browsers;
    auto office_tokens = seed_grants(office_home, PUBLIC_URL, 200, office_browsers);
    pid_t office_daemon = 0;
    std::uint16_t office_port = 0;
    std::tie(office_daemon, office_port) = start_server(
        office_home, {"--tls-cert", (dir / "leaf.pem").string(), "--tls-key", (dir / "leaf.key").string(),
                      "--max-connections", "1000"});
    std::vector<double> alone;
    for (int i = 0; i < (smoke ? 3 : 20); ++i) {
        DeviceLink d;
        auto t0 = Clock::now();
        connect_device(d, device, office_port, office_tokens[0], "office-alone");
        if (!d.in) die("a device alone did not get in");
        alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    double alone_p50 = percentile(alone, 0.5);
    fmt::print("\nan office behind one address, P-256 certificate (one device alone connects in {:.1f} ms):\n",
               alone_p50 * 1000);
    for (auto [n, retries] : {std::pair<std::size_t, int>{20, 0}, {100, 0}, {200, 9}}) {
        // The caller's budget of handshakes whole again before each row.
        std::this_thread::sleep_for(2500ms);
        auto row = office(device, office_port, office_tokens, n, retries);
        fmt::print("  {:3} devices at once, {}: {} in on the first try, {} in after {} connections, {} reset after the "
                   "gateway answered; all in after {}\n",
                   n, retries ? "retrying a second apart" : "no retry", row.first_try, row.in, row.tries, row.resets,
                   row.all_in < 0 ? std::string("never") :
                                    fmt::format("{:.2f} s ({:.0f}x one alone)", row.all_in, row.all_in / alone_p50));
        if (retries == 0) {
            targets.at_least(fmt::format("office of {}: share in on the first try", n),
                             static_cast<double>(row.first_try) / static_cast<double>(n), 1);
        } else {
            targets.at_least(fmt::format("office of {}: in on the first try", n), static_cast<double>(row.first_try), 128);
            targets.at_most(fmt::format("office of {}: until all in, retrying a second apart", n),
                            row.all_in < 0 ? 99 : row.all_in, 3, " s");
        }
        targets.at_most(fmt::format("office of {}: devices reset after the gateway answered", n),
                        static_cast<double>(row.resets), 0);
    }
    bench::end_process(office_daemon, SIGTERM, "the office's daemon");
}


// ---- callers of many addresses ----

// Moves this process into a network of its own, where 198.18.0.0/15 and fd81::/16 are local and
// any of their addresses may be bound: callers of many prefixes on one machine. False when it may
// not (that takes root); then only the rows of one address run. Called before any thread starts,
// for the namespace is the calling thread's.
bool own_network(const std::string& dir) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    for (auto cmd : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                          {"ip", "route", "add", "local", "198.18.0.0/15", "dev", "lo"},
                                                          {"ip", "-6", "route", "add", "local", "fd81::/16", "dev", "lo"}})
        if (run(std::move(cmd), dir) != 0) die("could not set up the bench's own network");
    for (const char* knob : {"/proc/sys/net/ipv4/ip_nonlocal_bind", "/proc/sys/net/ipv6/ip_nonlocal_bind"})
        std::ofstream(knob) << "1";
    return true;
}

// What a flood's connections are: from `source(n)` (the n-th), to `host`, each sending `send`
// once connected and, with `end`, then ending its side of the stream. After a pause it opens up
// to `burst` at once (all it holds, when 0), as many as it could have opened meanwhile.
struct FloodSpec {
    std::string host;
    std::function<std::string(std::size_t)> source;
    std::size_t held = 0;
    double per_second = 0;
    std::string send;
    bool end = false;
    double burst = 0;
};

int connect_from(const std::string& source, const std::string& host, std::uint16_t port) {
    auto to = tcp::endpoint(asio::ip::make_address(host), port);
    int fd = ::socket(to.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto from = tcp::endpoint(asio::ip::make_address(source), 0);
    if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0 ||
        ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process holding `spec.held` connections to the gateway, each replaced once the gateway ends
// it, at most `spec.per_second` new ones a second; `opened` (shared) counts them.
pid_t flood(std::uint16_t port, const FloodSpec& spec, std::atomic<std::uint64_t>* opened) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<pollfd> fds;
    const double bucket = spec.burst > 0 ? spec.burst : static_cast<double>(spec.held);
    double tokens = bucket;
    auto last = Clock::now();
    for (std::size_t n = 0;;) {
        auto now = Clock::now();
        tokens = std::min(bucket, tokens + std::chrono::duration<double>(now - last).count() * spec.per_second);
        last = now;
        while (fds.size() < spec.held && tokens >= 1) {
            tokens -= 1;
            int fd = connect_from(spec.source(n++), spec.host, port);
            if (fd < 0) break;
            opened->fetch_add(1);
            if (!spec.send.empty()) (void)::send(fd, spec.send.data(), spec.send.size(), MSG_NOSIGNAL);
            if (spec.end) ::shutdown(fd, SHUT_WR);
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(1000 / spec.per_second) + 1) <= 0) continue;
        std::erase_if(fds, [](const pollfd& p) {
            if (!p.revents) return false;
            ::close(p.fd);
            return true;
        });
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct DeviceRow {
    std::size_t in = 0;        // of the tries
    std::size_t tries = 0;
    double p50 = 0;            // seconds, of those in
};

// A device connects its link `tries` times, one after the other, from `source` to `host`.
DeviceRow device_tries(ssl::context& ctx, std::uint16_t port, const std::string& token, std::size_t tries,
                       const std::string& host, const std::string& source) {
    DeviceRow row;
    std::vector<double> times;
    for (std::size_t i = 0; i < tries; ++i) {
        DeviceLink d;
        auto t0 = Clock::now();
        connect_device(d, ctx, port, token, fmt::format("device-{}", i), host, source);
        ++row.tries;
        if (!d.in) continue;
        ++row.in;
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // At most 20 connects a second: a device never meets its own budget of handshakes.
        std::this_thread::sleep_until(t0 + 50ms);
    }
    row.p50 = percentile(times, 0.5);
    return row;
}

// Until the floods have opened `least` connections in all.
void wait_opened(const std::vector<std::atomic<std::uint64_t>*>& counts, std::uint64_t least) {
    for (;;) {
        std::uint64_t sum = 0;
        for (auto* c : counts) sum += c->load();
        if (sum >= least) return;
        std::this_thread::sleep_for(10ms);
    }
}

std::atomic<std::uint64_t>* shared_counter() {
    auto* c = static_cast<std::atomic<std::uint64_t>*>(
        ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return new (c) std::atomic<std::uint64_t>(0);
}

// Section 6: callers of one customer's prefix filling the gateway and its waiting room, with a
// device of another prefix coming; connections of the device's own address that show no hello;
// several offices at once. With a network of its own (`many`), the daemon listens on every
// address and the callers come from many; without, only the rows of one address run.
void run_prefixes(const std::filesystem::path& dir, ssl::context& device, bool smoke, bool many,
                  bench::Targets& targets) {
    constexpr std::size_t OFFICES = 8, OFFICE = 100;
    auto home = (dir / "prefixes").string();
    std::vector<std::string> browsers;
    auto tokens = seed_grants(home, PUBLIC_URL, OFFICES * OFFICE + 1, browsers);
    const auto& token = tokens.back();
    std::vector<std::string> args{"--tls-cert", (dir / "leaf.pem").string(), "--tls-key", (dir / "leaf.key").string(),
                                  "--max-connections", "1000"};
    if (many) args.insert(args.end(), {"--listen", "::"});
    pid_t daemon = 0;
    std::uint16_t port = 0;
    std::tie(daemon, port) = start_server(home, args);
    const std::string v6 = "fd81:ffff::1", v4 = "198.19.255.1", device_v6 = "fd81:1:0:1::5", device_v4 = "198.19.1.5";
    const std::size_t tries = smoke ? 5 : 40;
    fmt::print("\ncallers of one prefix filling the gateway, P-256 certificate; a device of another prefix "
               "connecting its link {} times, one after the other:\n",
               tries);
    auto quiet = device_tries(device, port, token, tries, many ? v4 : "127.0.0.1", many ? device_v4 : "");
    fmt::print("  without a flood: {} of {} in, p50 {:.1f} ms\n", quiet.in, quiet.tries, quiet.p50 * 1000);
    auto pause = [&] { std::this_thread::sleep_for(smoke ? 1s : 2500ms); };
    struct Row {
        const char* name;
        FloodSpec flood;
        std::string host, source;
    };
    std::vector<Row> rows;
    if (many) {
        rows.push_back({"one IPv6 /56: its 256 /64s, 2 silent connections each",
                        {v6, [](std::size_t n) { return fmt::format("fd81:0:0:ff{:02x}::{:x}", n % 256, 1 + n / 256 % 2); },
                         512, 500, "", false},
                        v6, device_v6});
        rows.push_back({"one IPv4 /24: 254 addresses, one silent connection each",
                        {v4, [](std::size_t n) { return fmt::format("198.18.0.{}", 1 + n % 254); }, 254, 500, "", false},
                        v4, device_v4});
    } else {
        fmt::print("  (not root: no network of the bench's own, so no rows of many addresses)\n");
    }
    for (auto& row : rows) {
        pause();
        auto* opened = shared_counter();
        pid_t f = flood(port, row.flood, opened);
        wait_opened({opened}, row.flood.held * 2);
        auto r = device_tries(device, port, token, tries, row.host, row.source);
        auto flooded = opened->load();
        stop(f);
        fmt::print("  {}: {} of {} in on the first try, p50 {:.1f} ms ({:.2f}x without the flood); the flood opened {} "
                   "connections\n",
                   row.name, r.in, r.tries, r.p50 * 1000, quiet.p50 > 0 ? r.p50 / quiet.p50 : 0.0, flooded);
        targets.at_least(fmt::format("{}: device in on the first try", row.name),
                         static_cast<double>(r.in) / static_cast<double>(r.tries), 1);
    }

    // The device's own address: 200 connections, 200 new ones a second, silent or showing no
    // hello to wait behind.
    auto own = many ? device_v4 : std::string("127.0.0.1");
    auto to = many ? v4 : std::string("127.0.0.1");
    auto hello = record_hello("X25519");
    struct OwnRow {
        const char* name;
        std::string send;
        bool end;
    };
    double silent_p50 = 0;
    for (const auto& row : {OwnRow{"silent", "", false}, OwnRow{"one byte 0x00", std::string(1, '\0'), false},
                            OwnRow{"five bytes that are no TLS record", std::string("\x16\x03\x01\x00\x00", 5), false},
                            OwnRow{"a whole hello, then their end", hello, true}}) {
        pause();
        auto* opened = shared_counter();
        pid_t f = flood(port, {to, [own](std::size_t) { return own; }, 200, 200, row.send, row.end}, opened);
        wait_opened({opened}, 400);
        auto r = device_tries(device, port, token, tries, to, own);
        stop(f);
        if (silent_p50 == 0) silent_p50 = r.p50;
        fmt::print("  the device's own address, 200 connections {}: {} of {} in on the first try, p50 {:.1f} ms "
                   "({:.2f}x past silent ones)\n",
                   row.name, r.in, r.tries, r.p50 * 1000, silent_p50 > 0 ? r.p50 / silent_p50 : 0.0);
        targets.at_least(fmt::format("own address, {}: device in on the first try", row.name),
                         static_cast<double>(r.in) / static_cast<double>(r.tries), 1);
        if (row.send.empty() && !row.end) continue;
        // What a few milliseconds of a loaded machine add to a p50 of a few is no delay of the
        // gateway's: judged from 5 ms up.
        targets.at_most(fmt::format("own address, {}: device p50 / past silent ones", row.name),
                        std::max(r.p50, 0.005) / std::max(silent_p50, 0.005), 2);
    }

    if (many) {
        // Several offices at once, each behind an address of its own /24.
        std::vector<std::string> sources;
        for (std::size_t k = 0; k < OFFICES; ++k) sources.push_back(fmt::format("198.19.{}.10", 10 + k));
        pause();
        auto row = office(device, port, tokens, OFFICES * OFFICE, 9, sources, v4);
        std::string each;
        for (auto n : row.first_try_by_source) each += fmt::format("{}{}", each.empty() ? "" : ", ", n);
        fmt::print("  {} offices of {} devices at once, an address each, retrying a second apart: in on the first try "
                   "{} of {} each; {} reset; all in after {}\n",
                   OFFICES, OFFICE, each, OFFICE, row.resets,
                   row.all_in < 0 ? std::string("never") : fmt::format("{:.2f} s", row.all_in));
        targets.at_most("8 offices of 100 at once: until all in, retrying a second apart", row.all_in < 0 ? 99 : row.all_in,
                        3, " s");
        targets.at_most("8 offices of 100 at once: devices reset after the gateway answered",
                        static_cast<double>(row.resets), 0);
    }
    bench::end_process(daemon, SIGTERM, "the daemon");
}
// ---- waiters that sent more than a waiter keeps ----

// What a trickle flood's connections are: `held` of them in all to `host`, the n-th from
// `source(n)`, each sending `first` and then one byte a segment (TCP_NODELAY; urgent data with
// `urgent`) as fast as its socket takes them, `limit` bytes at most; each connection the gateway
// ends is replaced, at most `per_second` new ones a second in all (as fast as they go when 0).
// With `low`, the senders run at the lowest priority: an attacker's processor is not the
// gateway's.
struct Trickle {
    std::string host = "127.0.0.1";
    std::function<std::string(std::size_t)> source;
    std::size_t held = 0;
    double per_second = 0;
    std::string first;
    std::size_t limit = 0;
    bool urgent = false;
    bool low = false;
};

// Processes sending `spec`'s connections; `opened` and `segments` (shared) count them.
std::vector<pid_t> trickle_flood(std::uint16_t port, const Trickle& spec, std::size_t processes,
                                 std::atomic<std::uint64_t>* opened, std::atomic<std::uint64_t>* segments) {
    std::vector<pid_t> pids;
    for (std::size_t p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid != 0) {
            pids.push_back(pid);
            continue;
        }
        if (spec.low) (void)::nice(19);
        const std::size_t mine = spec.held / processes + (p < spec.held % processes ? 1 : 0);
        const double pace = spec.per_second / static_cast<double>(processes);
        const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (spec.urgent ? MSG_OOB : 0);
        struct Conn {
            int fd;
            std::size_t sent;
        };
        std::vector<Conn> conns;
        std::vector<pollfd> fds;
        double tokens = static_cast<double>(mine);
        auto last = Clock::now();
        for (std::size_t n = p;;) {
            auto now = Clock::now();
            if (pace > 0)
                tokens = std::min(static_cast<double>(mine), tokens + std::chrono::duration<double>(now - last).count() * pace);
            last = now;
            while (conns.size() < mine && (pace <= 0 || tokens >= 1)) {
                int fd = connect_from(spec.source(n), spec.host, port);
                n += processes;
                if (fd < 0) break;
                tokens -= 1;
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                opened->fetch_add(1);
                (void)::send(fd, spec.first.data(), spec.first.size(), MSG_NOSIGNAL);
                conns.push_back({fd, 0});
            }
            std::uint64_t sent = 0;
            for (auto& c : conns)
                if (c.sent < spec.limit && ::send(c.fd, "", 1, flags) == 1) {
                    ++c.sent;
                    ++sent;
                }
            segments->fetch_add(sent);
            // The gateway's end of a connection: it closed it.
            fds.clear();
            for (const auto& c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), sent == 0 ? 10 : 0) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 0;)
                if (fds[i].revents) {
                    ::close(conns[i].fd);
                    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
                }
        }
    }
    return pids;
}

// The gateway's sockets of process `pid` on `port`, by the peer's port: the bytes each has
// received that the daemon has not read yet.
std::map<std::uint16_t, std::size_t> unread_bytes(pid_t pid, std::uint16_t port) {
    const auto held = common::testing::socket_inodes_of(pid);
    auto sockets = common::testing::tcp_sockets();
    if (!sockets) die("the kernel's TCP table: " + sockets.error());
    std::map<std::uint16_t, std::size_t> out;
    for (const auto& socket : *sockets)
        if (socket.local_port == port && held.contains(socket.inode)) out[socket.remote_port] = socket.receive_queue;
    return out;
}

// How many of process `pid`'s descriptors name `path`.
std::size_t opened(pid_t pid, const std::string& path) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
         it.increment(ec))
        n += std::filesystem::read_symlink(it->path(), ec) == path;
    return n;
}

// Section 7: waiters of one address, while 8 connections of that address hold its places: its
// authorization store a FIFO that nobody writes, so that their grant checks wait with their
// requests read, and a connection past its request is never let go. 120 waiters that sent a
// bare hello against 120 that sent a hello and 22,600 bytes more, each replaced one at a time at
// the pace bare ones turn over (each waits its 5 s): the daemon's processor time, and the ping
// round trips of a link opened before, against the same link without waiters.
void run_waiters(const std::filesystem::path& dir, ssl::context& device, bool smoke, bench::Targets& targets) {
    auto home = (dir / "waiters").string();
    std::vector<std::string> browsers;
    auto tokens = seed_grants(home, PUBLIC_URL, 1, browsers);
    pid_t daemon = 0;
    std::uint16_t port = 0;
    std::tie(daemon, port) =
        start_server(home, {"--tls-cert", (dir / "leaf.pem").string(), "--tls-key", (dir / "leaf.key").string()});
    const auto seconds = smoke ? 3s : 10s;
    Pinger pinger(device, port, tokens[0]);
    std::this_thread::sleep_for(seconds);
    auto quiet = pinger.take();

    auto store = (std::filesystem::path(home) / "remote-authorization.json").string();
    auto original = [&] {
        std::ifstream in(store, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    if (::mkfifo((store + ".fifo").c_str(), 0600) != 0 || ::rename((store + ".fifo").c_str(), store.c_str()) != 0)
        die("store FIFO");
    // Its one writer: a read of it waits for bytes that never come.
    int fifo = ::open(store.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) die("open the store FIFO");
    asio::io_context io;
    std::vector<std::unique_ptr<beast::ssl_stream<tcp::socket>>> holders;
    std::vector<std::uint16_t> holder_ports;
    const std::string upgrade = fmt::format(
        "GET /extension HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\norigin: {}\r\n"
        "sec-websocket-protocol: tolva-auth.{}\r\n\r\n",
        ORIGIN, std::string(43, 'h'));
    for (int i = 0; i < 8; ++i) {
        auto h = std::make_unique<beast::ssl_stream<tcp::socket>>(io, device);
        SSL_set1_host(h->native_handle(), "localhost");
        SSL_set_tlsext_host_name(h->native_handle(), "localhost");
        connect_client(beast::get_lowest_layer(*h), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        h->handshake(ssl::stream_base::client);
        asio::write(*h, asio::buffer(upgrade));
        holder_ports.push_back(beast::get_lowest_layer(*h).local_endpoint().port());
        holders.push_back(std::move(h));
    }
    // Held once the daemon has read every holder's request and its four store threads wait.
    for (auto until = Clock::now() + 30s;; std::this_thread::sleep_for(10ms)) {
        if (Clock::now() > until) die("the holders' requests were not read");
        if (opened(daemon, store) < 4) continue;
        auto unread = unread_bytes(daemon, port);
        if (std::all_of(holder_ports.begin(), holder_ports.end(),
                        [&](std::uint16_t p) { return unread.contains(p) && unread[p] == 0; }))
            break;
    }
    auto hello = record_hello("X25519");
    struct Row {
        const char* name;
        std::string send;
        double share = 0;
        std::vector<double> pings;
        std::uint64_t opened = 0;
    };
    std::vector<Row> rows{{"a bare hello", hello}, {"a hello and 22,600 bytes", hello + std::string(22600, '\0')}};
    for (auto& row : rows) {
        auto* count = shared_counter();
        // One at a time, so that bare waiters, coming as others leave, come as those closed at once do.
        pid_t f = flood(port, {"127.0.0.1", [](std::size_t) { return std::string("127.0.0.3"); }, 120, 24, row.send, false, 1},
                        count);
        wait_opened({count}, 130);
        pinger.take();
        auto cpu = cpu_seconds(daemon);
        auto from = count->load();
        auto start = Clock::now();
        std::this_thread::sleep_for(seconds);
        row.share = (cpu_seconds(daemon) - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
        row.pings = pinger.take();
        row.opened = count->load() - from;
        stop(f);
    }
    // One-byte tricklers: as many waiters of that address, each sending a hello and then a byte a
    // segment as fast as its socket takes them, from four processes.
    Row tricklers{"a hello, then a byte a segment, as fast as the socket takes them", hello};
    std::uint64_t segments = 0;
    {
        auto* count = shared_counter();
        auto* sent = shared_counter();
        // Short of what a waiter keeps (22,533 bytes).
        Trickle spec{"127.0.0.1", [](std::size_t) { return std::string("127.0.0.3"); }, 120, 24, hello,
                     22533 - hello.size() - 1};
        auto floods = trickle_flood(port, spec, 4, count, sent);
        // All of them in; they trickle from the first.
        wait_opened({count}, 120);
        pinger.take();
        auto cpu = cpu_seconds(daemon);
        auto from = count->load();
        auto segments_from = sent->load();
        auto start = Clock::now();
        std::this_thread::sleep_for(seconds);
        tricklers.share = (cpu_seconds(daemon) - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
        tricklers.pings = pinger.take();
        tricklers.opened = count->load() - from;
        segments = sent->load() - segments_from;
        for (auto f : floods) stop(f);
    }
    fmt::print("\n120 waiters of one address while 8 of its connections hold its places, each replaced at 24 a second; "
               "an open link pinging every 20 ms (without waiters: p50 {:.2f} ms, p99 {:.2f} ms):\n",
               percentile(quiet, 0.5), percentile(quiet, 0.99));
    for (const auto& row : rows)
        fmt::print("  {}: the daemon at {:.2f}% of a core, {:.0f} new connections a second; pings p50 {:.2f} ms, p99 "
                   "{:.2f} ms, max {:.2f} ms\n",
                   row.name, row.share * 100, static_cast<double>(row.opened) / std::chrono::duration<double>(seconds).count(),
                   percentile(row.pings, 0.5), percentile(row.pings, 0.99), percentile(row.pings, 1.0));
    fmt::print("  {}: the daemon at {:.2f}% of a core ({:.1f} times the bare-hello waiters'), {:.0f} new connections and "
               "{:.0f} segments a second; pings p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
               tricklers.name, tricklers.share * 100, std::max(tricklers.share, 0.005) / std::max(rows[0].share, 0.005),
               static_cast<double>(tricklers.opened) / std::chrono::duration<double>(seconds).count(),
               static_cast<double>(segments) / std::chrono::duration<double>(seconds).count(),
               percentile(tricklers.pings, 0.5), percentile(tricklers.pings, 0.99), percentile(tricklers.pings, 1.0));
    // What a few ticks of the process clock read over the window is no cost of the waiters': judged
    // from 0.5 % of a core up.
    targets.at_most("waiters that sent a hello and 22,600 bytes: daemon CPU / bare-hello waiters",
                    std::max(rows[1].share, 0.005) / std::max(rows[0].share, 0.005), 1.5);
    targets.at_most("waiters that sent a hello and 22,600 bytes: link ping p99 / without waiters",
                    percentile(rows[1].pings, 0.99) / percentile(quiet, 0.99), 2);
    targets.at_most("one-byte tricklers: daemon CPU", tricklers.share * 100, 25, " %");
    targets.at_most("one-byte tricklers: link ping p99 / without waiters",
                    percentile(tricklers.pings, 0.99) / percentile(quiet, 0.99), 2);
    // The store a file again: the checks waiting on the FIFO read its end, the rest the file.
    std::ofstream(store + ".tmp", std::ios::binary) << original;
    ::chmod((store + ".tmp").c_str(), 0600);
    std::filesystem::rename(store + ".tmp", store);
    ::close(fifo);
    holders.clear();
    bench::end_process(daemon, SIGTERM, "the daemon");
}
// ---- connections that hold every place, trickling ----

// Processes keeping `held` connections to `host` in all, the n-th from `source(n)`: with `dribble`,
// each sends the first nine bytes of a hello one a millisecond, then resets its connection and
// comes again; without, each sends one byte that begins no TLS record, is closed by the gateway
// and comes again, at most `per_second` new connections a second in all. `opened` counts them.
std::vector<pid_t> reconnect_flood(std::uint16_t port, const std::string& host,
                                   std::function<std::string(std::size_t)> source, std::size_t held, bool dribble,
                                   double per_second, std::size_t processes, std::atomic<std::uint64_t>* opened) {
    static const std::string first("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9);
    std::vector<pid_t> pids;
    for (std::size_t p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid != 0) {
            pids.push_back(pid);
            continue;
        }
        ::nice(19);
        const std::size_t mine = held / processes + (p < held % processes ? 1 : 0);
        const double pace = per_second / static_cast<double>(processes);
        struct Conn {
            int fd;
            std::size_t sent;
            Clock::time_point next;
        };
        std::vector<Conn> conns;
        std::vector<pollfd> fds;
        double tokens = static_cast<double>(mine);
        auto last = Clock::now();
        for (std::size_t n = p;;) {
            auto now = Clock::now();
            if (!dribble) {
                tokens = std::min(static_cast<double>(mine), tokens + std::chrono::duration<double>(now - last).count() * pace);
                last = now;
            }
            while (conns.size() < mine && (dribble || tokens >= 1)) {
                int fd = connect_from(source(n), host, port);
                n += processes;
                if (fd < 0) break;
                tokens -= 1;
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                opened->fetch_add(1);
                if (!dribble) (void)::send(fd, "", 1, MSG_NOSIGNAL);
                conns.push_back({fd, dribble ? 0u : 1u, now});
            }
            if (dribble) {
                for (std::size_t i = conns.size(); i-- > 0;) {
                    auto& c = conns[i];
                    if (now < c.next) continue;
                    if (c.sent == first.size()) {
                        linger reset{1, 0};
                        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        ::close(c.fd);
                        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
                        continue;
                    }
                    (void)::send(c.fd, first.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++c.sent;
                    c.next = now + 1ms;
                }
            }
            fds.clear();
            for (const auto& c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 0;)
                if (fds[i].revents) {
                    ::close(conns[i].fd);
                    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
                }
        }
    }
    return pids;
}

// The record-shapes peer holding `held` connections to the gateway from `sources`, each fed
// `shape` (see tolva_record_shapes): its process and the counts it keeps (connections opened,
// segments and records sent, connections the gateway ended).
struct ShapesPeer {
    pid_t pid = 0;
    std::string counts_path;
    std::array<std::uint64_t, 4> counts() const {
        std::array<std::uint64_t, 4> out{};
        std::ifstream in(counts_path, std::ios::binary);
        in.read(reinterpret_cast<char*>(out.data()), sizeof out);
        if (!in) out = {};
        return out;
    }
};

ShapesPeer start_shapes(const std::filesystem::path& dir, std::uint16_t port, const std::string& host,
                        const std::vector<std::string>& sources, std::size_t held, const std::string& shape) {
    ShapesPeer peer;
    peer.counts_path = (dir / fmt::format("{}.counts", shape)).string();
    std::vector<std::string> args{TOLVA_RECORD_SHAPES, "--host", host, "--port", std::to_string(port), "--ca",
                                  (dir / "ca.pem").string(), "--shape", shape, "--connections", std::to_string(held),
                                  "--counters", peer.counts_path, "--processes", "4"};
    for (const auto& s : sources) args.insert(args.end(), {"--source", s});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&peer.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("start the record-shapes peer");
    return peer;
}

// Section 8: the places held by connections trickling into their hello, plainly and as urgent
// data, against the daemon with nothing but the link.
void run_holders(const std::filesystem::path& dir, ssl::context& device, bool smoke, bool many, bench::Targets& targets) {
    auto home = (dir / "holders").string();
    std::vector<std::string> browsers;
    auto tokens = seed_grants(home, PUBLIC_URL, 1, browsers);
    std::vector<std::string> args{"--tls-cert", (dir / "leaf.pem").string(), "--tls-key", (dir / "leaf.key").string()};
    if (many) args.insert(args.end(), {"--listen", "::"});
    pid_t daemon = 0;
    std::uint16_t port = 0;
    std::tie(daemon, port) = start_server(home, args);
    const auto seconds = smoke ? 1s : 4s;
    const std::size_t held = many ? 64 : 8;
    const std::string host = many ? "198.19.255.1" : "127.0.0.1";
    auto source = [many](std::size_t n) { return many ? fmt::format("198.18.200.{}", 1 + n % 8) : std::string("127.0.0.3"); };
    Pinger pinger(device, port, tokens[0]);
    std::this_thread::sleep_for(seconds);
    auto quiet = pinger.take();
    fmt::print("\n{} connections of {} holding every place they may, each a hello's record header announcing 16 KiB and "
               "then a byte a segment, coming again as they are closed; an open link pinging every 20 ms (without them: "
               "p50 {:.2f} ms, p99 {:.2f} ms):\n",
               held, many ? "8 addresses of one /24" : "one address", percentile(quiet, 0.5), percentile(quiet, 0.99));
    for (bool urgent : {false, true}) {
        auto* count = shared_counter();
        auto* sent = shared_counter();
        // The headers of a hello whose record announces 16 KiB, then a byte of it a segment, short
        // of the whole record; each connection closed comes again at once.
        Trickle spec{host, source, held, 0, std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc", 9), 16384 - 4 - 1,
                     urgent, true};
        auto floods = trickle_flood(port, spec, 4, count, sent);
        wait_opened({count}, held);
        pinger.take();
        auto cpu = cpu_seconds(daemon);
        auto from = count->load();
        auto segments_from = sent->load();
        auto start = Clock::now();
        // Over a stage's limit, so that every connection is closed and comes again within it (but
        // for a smoke run).
        std::this_thread::sleep_for(smoke ? seconds : seconds + 5s);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double share = (cpu_seconds(daemon) - cpu) / elapsed;
        auto pings = pinger.take();
        auto again = count->load() - from;
        auto segments = sent->load() - segments_from;
        for (auto f : floods) stop(f);
        const char* row = urgent ? "urgent bytes" : "bytes";
        fmt::print("  {}: the daemon at {:.2f}% of a core, {:.0f} segments and {:.1f} new connections a second; pings "
                   "p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
                   row, share * 100, static_cast<double>(segments) / elapsed, static_cast<double>(again) / elapsed,
                   percentile(pings, 0.5), percentile(pings, 0.99), percentile(pings, 1.0));
        targets.at_most(fmt::format("holders trickling {}: daemon CPU", row), share * 100, 25, " %");
        targets.at_most(fmt::format("holders trickling {}: link ping p99 / without them", row),
                        percentile(pings, 0.99) / percentile(quiet, 0.99), 2);
    }
    // The same places fed TLS records no client cuts so, each connection the gateway ends coming
    // again a second after it was opened: against as many bare handshakes as often, and as many
    // handshakes each with a whole request the gateway refuses.
    fmt::print("\n{} connections of {} feeding the gateway TLS records before any credential, each the gateway ends "
               "coming again a second after it was opened:\n",
               held, many ? "8 addresses of one /24" : "one address");
    std::vector<std::string> sources;
    for (std::size_t n = 0; n < (many ? 8 : 1); ++n) sources.push_back(source(n));
    double handshakes = 0, requests = 0;
    for (std::string shape : {"handshakes", "requests", "upgrades", "hello-one-byte-records", "hello-small-records",
                              "head-one-byte-records", "key-updates", "key-updates-32", "key-updates-32-requested",
                              "head-one-byte-records-padded", "head-one-byte-records-padded-2048",
                              "head-padding-only-records", "head-whole-records-padded", "body-one-byte-records-padded",
                              "body-one-byte-records-padded-2048", "body-padding-only-records", "body-chunk-size-lines",
                              "body-chunk-extensions", "head-many-fields", "head-most-fields", "head-folded-lines"}) {
        auto peer = start_shapes(dir, port, host, sources, held, shape);
        for (auto until = Clock::now() + 60s; peer.counts()[0] < held; std::this_thread::sleep_for(10ms))
            if (Clock::now() > until) die("the record-shapes peer never opened its connections: " + shape);
        pinger.take();
        auto cpu = cpu_seconds(daemon);
        auto before = peer.counts();
        auto start = Clock::now();
        std::this_thread::sleep_for(seconds);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double share = (cpu_seconds(daemon) - cpu) / elapsed;
        auto pings = pinger.take();
        auto after = peer.counts();
        bench::end_process(peer.pid, SIGTERM, "the record-shapes peer");
        auto rate = [&](int i) { return static_cast<double>(after[i] - before[i]) / elapsed; };
        if (shape == "handshakes") handshakes = share;
        if (shape == "requests") requests = share;
        const auto times = [&](double baseline) { return std::max(share, 0.005) / std::max(baseline, 0.005); };
        fmt::print("  {}: the daemon at {:.2f}% of a core ({:.2f} times bare handshakes as often{}), {:.0f} connections "
                   "opened, {:.0f} records in {:.0f} segments sent and {:.0f} connections ended by the gateway a second; "
                   "pings p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
                   shape, share * 100, times(handshakes),
                   shape == "handshakes" ? std::string() : fmt::format(", {:.2f} times requests", times(requests)), rate(0),
                   rate(2), rate(1), rate(3), percentile(pings, 0.5), percentile(pings, 0.99), percentile(pings, 1.0));
        if (shape == "handshakes" || shape == "requests" || shape == "upgrades") continue;
        targets.at_most(fmt::format("records fed before a credential, {}: daemon CPU", shape), share * 100, 25, " %");
        targets.at_most(fmt::format("records fed before a credential, {}: link ping p99 / without them", shape),
                        percentile(pings, 0.99) / percentile(quiet, 0.99), 2);
    }
    if (many && !smoke) {
        // Reconnecting floods of 256 connections from 128 /24s: each sending a hello's first nine
        // bytes a millisecond apart, the looks that decide something, then resetting and coming
        // again; against a flood refused at its first byte at the same rate of new connections.
        auto spread = [](std::size_t n) { return fmt::format("198.18.{}.{}", n % 128, 1 + n / 128 % 2); };
        double rate = 0, shares[2]{}, p99s[2]{};
        for (bool dribble : {true, false}) {
            auto* count = shared_counter();
            auto floods = reconnect_flood(port, host, spread, 256, dribble, dribble ? 0 : rate, 4, count);
            wait_opened({count}, 512);
            pinger.take();
            auto cpu = cpu_seconds(daemon);
            auto from = count->load();
            auto start = Clock::now();
            std::this_thread::sleep_for(seconds);
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            shares[dribble ? 0 : 1] = (cpu_seconds(daemon) - cpu) / elapsed;
            p99s[dribble ? 0 : 1] = percentile(pinger.take(), 0.99);
            double opened = static_cast<double>(count->load() - from) / elapsed;
            if (dribble) rate = opened;
            for (auto f : floods) stop(f);
            fmt::print("  256 connections of 128 /24s, {}: the daemon at {:.2f}% of a core, {:.0f} new connections a "
                       "second; pings p99 {:.2f} ms\n",
                       dribble ? "each a hello's first nine bytes a millisecond apart, then a reset, again"
                               : "each a byte that begins no TLS record, closed by the gateway, again",
                       shares[dribble ? 0 : 1] * 100, opened, p99s[dribble ? 0 : 1]);
        }
        fmt::print("  the first nine bytes against a byte refused: {:.2f} times the processor time, {:.2f} times the "
                   "pings' p99\n",
                   shares[0] / std::max(shares[1], 0.005), p99s[0] / p99s[1]);
    }
    bench::end_process(daemon, SIGTERM, "the daemon");
}
}  // namespace

// What each hello costs the daemon at `pid` (and a bare OpenSSL server with the same certificate):
// hellos recorded from a client library offering one group each, and hellos built byte by byte, a
// browser's and an attacker's, some of them sent again when asked to retry. Targets: no hello costs
// the daemon more than 1.5 times its plain X25519 one, and (as RSA-4096 signs) none it answers
// with a handshake more than twice what an X25519 handshake costs the bare server.
void run_hello_costs(const char* key_name, pid_t gateway, std::uint16_t port, const std::string& cert,
                     const std::string& key, bool smoke, bench::Targets& targets) {
    namespace hello = tolva_test::hello;
    auto text = [](const hello::Spec& spec) {
        auto bytes = hello::records(hello::message(spec));
        return std::string(bytes.begin(), bytes.end());
    };
    struct Row {
        std::string name;
        std::string first, second;
    };
    std::vector<Row> rows;
    for (const char* group : {"X25519", "P-256", "P-384", "X448", "ffdhe2048", "ffdhe4096", "ffdhe8192"})
        rows.push_back({group, record_hello(group), {}});
    hello::Spec p384_shares;
    p384_shares.groups = {hello::P384, hello::P521, hello::P256, hello::X25519};
    for (auto g : p384_shares.groups) p384_shares.shares.emplace_back(g, hello::share_of(g));
    hello::Spec p384_first;
    p384_first.groups = {hello::P384, hello::X25519};
    hello::Spec p384_then = p384_first;
    p384_then.shares = {{hello::X25519, hello::share_of(hello::X25519)}};
    hello::Spec no_share;
    no_share.groups = {hello::X25519};
    no_share.no_shares = true;
    auto names = hello::authorities(44000);
    names.groups = {hello::X25519};
    rows.push_back({"built: a browser's", text(hello::browser()), {}});
    rows.push_back({"built: P-384, P-521, P-256, X25519 shares", text(p384_shares), {}});
    rows.push_back({"built: P-384 share, retried with X25519", text(p384_first), text(p384_then)});
    rows.push_back({"built: 490 shares behind 4,900 groups", text(hello::key_shares_behind_groups()), {}});
    rows.push_back({"built: 1,300 authority names", text(hello::authorities()), {}});
    rows.push_back({"built: retried with 44,000 bytes of names", text(no_share), text(names)});
    rows.push_back({"built: at every bound", text(hello::at_every_bound()), {}});
    std::uint16_t bare_port = 0;
    pid_t bare = bare_tls_server(bare_port, cert, key);
    fmt::print("\nserver processor time per replayed hello, {} certificate:\n", key_name);
    double daemon_x25519 = 0, bare_x25519 = 0, costliest = 0, costliest_accepted = 0;
    std::string dearest;
    for (const auto& row : rows) {
        // A burst of the caller's handshakes at a time, the budget refilled before each.
        std::this_thread::sleep_for(smoke ? 500ms : 2s);
        auto daemon_cost =
            hello_cost(gateway, port, row.first, smoke ? 0.3 : 1.5, smoke ? 5 : 20, smoke ? 30 : 120, row.second);
        auto bare_cost = hello_cost(bare, bare_port, row.first, smoke ? 0.3 : 2.0, smoke ? 2 : 5, smoke ? 30 : 300, row.second);
        if (row.name == "X25519") {
            daemon_x25519 = daemon_cost.ms_per_hello;
            bare_x25519 = bare_cost.ms_per_hello;
        }
        if (daemon_cost.ms_per_hello > costliest) {
            costliest = daemon_cost.ms_per_hello;
            dearest = row.name;
        }
        if (daemon_cost.answer == 0x16) costliest_accepted = std::max(costliest_accepted, daemon_cost.ms_per_hello);
        fmt::print("  {:<44} daemon: {:<9} {:7.3f} ms ({:5.2f} x its X25519);  bare: {:<9} {:7.3f} ms;  daemon / bare {:.3f}\n",
                   row.name, answer_text(daemon_cost.answer), daemon_cost.ms_per_hello,
                   daemon_x25519 > 0 ? daemon_cost.ms_per_hello / daemon_x25519 : 0.0, answer_text(bare_cost.answer),
                   bare_cost.ms_per_hello,
                   bare_cost.ms_per_hello > 0 ? daemon_cost.ms_per_hello / bare_cost.ms_per_hello : 0.0);
    }
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
    fmt::print("  costliest to the daemon: {} ({:.2f} x its X25519 hello); at 64 handshakes a second, {:.0f}% of a core\n",
               dearest, costliest / daemon_x25519, costliest * 64 / 10);
    targets.at_most(fmt::format("costliest hello to the daemon / its X25519 hello, {}", key_name), costliest / daemon_x25519,
                    1.5);
    if (std::string_view(key_name) == "RSA-4096")
        // P-384 costs somewhat more than X25519 by nature; nothing the daemon answers may cost more than that.
        targets.at_most("costliest accepted hello to the daemon / X25519 handshake of the bare server, RSA-4096",
                        costliest_accepted / bare_x25519, 2);
}

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: gateway_bench [--smoke] [--office] [--prefixes] [--waiters] [--holders]\n"
                       "  tool.click over a server-mode daemon's authenticated WSS link against the same call over\n"
                       "  a local daemon's plain link (target <= 1.5x), the daemon's memory per idle link, what\n"
                       "  replayed hellos cost it, and an office of devices of one address connecting at once.\n"
                       "  --smoke   few repetitions and links (CI)\n"
                       "  --office  only the office rows: devices of one address connecting at once\n"
                       "  --prefixes  only the rows of callers of many addresses (a network of its own, as root)\n"
                       "  --waiters   only the rows of waiters that sent more than a waiter keeps\n"
                       "  --holders   only the rows of connections holding every place, trickling\n"
                       "  --hellos    only what each hello costs, with an RSA-4096 and an ECDSA P-256 key");
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: the namespace is the calling thread's, and what it starts inherits it.
    bool many = own_network("/");
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    if (argc > 1 && std::string_view(argv[1]) == "--hellos") {
        std::filesystem::path dir = bench::scratch_dir("tvgw");
        make_certificates(dir);
        bench::Targets targets;
        for (auto [name, cert, key] : {std::tuple{"RSA-4096", "rsa4096.pem", "rsa4096.key"},
                                       std::tuple{"ECDSA P-256", "leaf.pem", "leaf.key"}}) {
            auto home = (dir / fmt::format("hellos-{}", key)).string();
            std::vector<std::string> browsers;
            (void)seed_grants(home, PUBLIC_URL, 1, browsers);
            auto [pid, port] = start_server(home, {"--tls-cert", (dir / cert).string(), "--tls-key", (dir / key).string(),
                                                   "--authorize-rate-limit", "60000"});
            run_hello_costs(name, pid, port, (dir / cert).string(), (dir / key).string(), false, targets);
            bench::end_process(pid, SIGTERM, "the daemon");
        }
        targets.print();
        return 0;
    }
    if (argc > 1 && (std::string_view(argv[1]) == "--office" || std::string_view(argv[1]) == "--prefixes" ||
                     std::string_view(argv[1]) == "--waiters" || std::string_view(argv[1]) == "--holders")) {
        std::filesystem::path dir = bench::scratch_dir("tvgw");
        make_certificates(dir);
        ssl::context device(ssl::context::tls_client);
        device.set_verify_mode(ssl::verify_peer);
        device.load_verify_file((dir / "ca.pem").string());
        bench::Targets targets;
        if (std::string_view(argv[1]) == "--office")
            run_office(dir, device, false, targets);
        else if (std::string_view(argv[1]) == "--waiters")
            run_waiters(dir, device, false, targets);
        else if (std::string_view(argv[1]) == "--holders")
            run_holders(dir, device, false, many, targets);
        else
            run_prefixes(dir, device, false, many, targets);
        targets.print();
        return 0;
    }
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

    std::vector<std::string> browsers;
    auto tokens = seed_grants(remote_home, PUBLIC_URL, idle_links + 1, browsers);
    pid_t server = 0;
    std::uint16_t port = 0;
    std::tie(server, port) = start_server(remote_home, {"--tls-cert", (dir / "leaf.pem").string(), "--tls-key",
                                                        (dir / "leaf.key").string(), "--max-connections", "1000"});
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
        // One caller opening a thousand links at once meets its budget of handshakes a second: as
        // an extension does, it tries again a little later.
        for (int attempt = 0;; ++attempt) {
            try {
                auto ws = tls_connect(io, ctx, port, tokens[i], "/extension");
                do_handshake(*ws, fmt::format("idle-{}", i));
                links.push_back(std::move(ws));
                break;
            } catch (const std::exception& e) {
                if (attempt == 200) die(fmt::format("idle link {}: {}", i, e.what()));
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    std::this_thread::sleep_for(smoke ? 500ms : 3s);
    auto after = rss_kib(server);
    fmt::print("{} device links held ({} idle): daemon RSS {} KiB -> {} KiB, {:.1f} KiB per idle link\n", links.size() + 1,
               links.size(), before, after,
               static_cast<double>(after - before) / static_cast<double>(links.size()));
    links.clear();

    bench::end_process(server, SIGTERM, "the daemon");
    run({TOLVA_EXE, "daemon", "stop"}, local_home);
    bench::Targets targets;
    targets.at_most("tool.click WSS link / plain link", rm / lm, 1.5);

    // What a hello costs, by group: a server-mode daemon with an RSA-4096 certificate, and a bare
    // OpenSSL server with the same certificate.
    auto cost_home = (dir / "handshakes").string();
    std::vector<std::string> cost_browsers;
    auto cost_tokens = seed_grants(cost_home, PUBLIC_URL, 1, cost_browsers);
    auto cert4096 = (dir / "rsa4096.pem").string(), key4096 = (dir / "rsa4096.key").string();
    pid_t gateway = 0;
    std::uint16_t cost_port = 0;
    std::tie(gateway, cost_port) = start_server(
        cost_home, {"--tls-cert", cert4096, "--tls-key", key4096, "--authorize-rate-limit", "60000"});
    run_hello_costs("RSA-4096", gateway, cost_port, cert4096, key4096, smoke, targets);
    {
        // The same hellos against a daemon with an ECDSA P-256 key, whose signature costs little
        // beside the key exchange: what a hello's own choices cost shows.
        auto ec_home = (dir / "handshakes-ec").string();
        std::vector<std::string> ec_browsers;
        (void)seed_grants(ec_home, PUBLIC_URL, 1, ec_browsers);
        auto [ec_gateway, ec_port] = start_server(ec_home, {"--tls-cert", (dir / "leaf.pem").string(), "--tls-key",
                                                            (dir / "leaf.key").string(), "--authorize-rate-limit", "60000"});
        run_hello_costs("ECDSA P-256", ec_gateway, ec_port, (dir / "leaf.pem").string(), (dir / "leaf.key").string(), smoke,
                        targets);
        bench::end_process(ec_gateway, SIGTERM, "the daemon");
    }

    // One other caller flooding: a device's pairings and an open link's pings beside it.
    ssl::context device(ssl::context::tls_client);
    device.set_verify_mode(ssl::verify_peer);
    device.load_verify_file((dir / "ca.pem").string());
    const int pairings = smoke ? 5 : 30;
    const auto at_least = smoke ? 2s : 10s;
    int attempted = 0;
    auto measure = [&](std::vector<double>& times, std::vector<double>& pings, Pinger& pinger) {
        pinger.take();
        int failed = 0;
        attempted = 0;
        // At most 20 pairings a second, a third of what one caller may begin, so the device never
        // meets its own budget; and no more than the daemon keeps grants for.
        for (auto start = Clock::now(); attempted < 400 && (attempted < pairings || Clock::now() - start < at_least);
             ++attempted) {
            std::this_thread::sleep_until(start + attempted * 50ms);
            double t = pair_once(device, cost_port, cost_home);
            if (t < 0)
                ++failed;
            else
                times.push_back(t);
        }
        pings = pinger.take();
        return failed;
    };
    Pinger pinger(device, cost_port, cost_tokens[0]);
    std::vector<double> quiet_times, quiet_pings, flood_times, flood_pings;
    int quiet_failed = measure(quiet_times, quiet_pings, pinger);
    int quiet_attempts = attempted;
    auto* counts = static_cast<std::atomic<std::uint64_t>*>(
        ::mmap(nullptr, 2 * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (&counts[0]) std::atomic<std::uint64_t>(0);
    new (&counts[1]) std::atomic<std::uint64_t>(0);
    pid_t flood = hello_flood(cost_port, record_hello("X25519"), counts);
    // Past the burst of handshakes the caller may begin at once, into the pace it keeps.
    while (counts[0].load() < 128 || counts[1].load() == 0) std::this_thread::sleep_for(10ms);
    auto cpu_before = cpu_seconds(gateway);
    auto answered_before = counts[0].load(), refused_before = counts[1].load();
    auto flood_start = Clock::now();
    int flood_failed = measure(flood_times, flood_pings, pinger);
    double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
    double daemon_share = (cpu_seconds(gateway) - cpu_before) / flood_seconds;
    auto answered = counts[0].load() - answered_before, refused = counts[1].load() - refused_before;
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    double quiet_p50 = percentile(quiet_times, 0.5), flood_p50 = percentile(flood_times, 0.5);
    fmt::print("\none {}caller replaying X25519 hellos on 64 connections: {:.0f} handshakes a second answered, {:.0f} "
               "connections a second closed unanswered; the daemon used {:.0f}% of a core\n",
               ::geteuid() == 0 ? "other " : "(same user: not root) ", answered / flood_seconds, refused / flood_seconds,
               daemon_share * 100);
    fmt::print("  device pairing: p50 {:.1f} ms, p90 {:.1f} ms, {} of {} failed (without the flood: p50 {:.1f} ms, p90 "
               "{:.1f} ms, {} of {} failed); ratio {:.2f} (target <= 3)\n",
               flood_p50 * 1000, percentile(flood_times, 0.9) * 1000, flood_failed, attempted, quiet_p50 * 1000,
               percentile(quiet_times, 0.9) * 1000, quiet_failed, quiet_attempts, flood_p50 / quiet_p50);
    fmt::print("  open link's pings: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms over {} (without the flood: p50 {:.2f} "
               "ms, p99 {:.2f} ms)\n",
               percentile(flood_pings, 0.5), percentile(flood_pings, 0.99), percentile(flood_pings, 1.0),
               flood_pings.size(), percentile(quiet_pings, 0.5), percentile(quiet_pings, 0.99));
    bench::end_process(gateway, SIGTERM, "the daemon");
    targets.at_most("device pairing p50 under a hello flood / without", flood_p50 / quiet_p50, 3);
    targets.at_most("open link's ping p99 under a hello flood", percentile(flood_pings, 0.99), 20, " ms");

    run_office(dir, device, smoke, targets);
    run_prefixes(dir, device, smoke, many, targets);
    run_waiters(dir, device, smoke, targets);
    run_holders(dir, device, smoke, many, targets);
    targets.print();
    return 0;
}
