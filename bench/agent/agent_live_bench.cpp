// A remote call's round trip through the application, against baselines from the same run:
// - a live call (the service's command over loopback WSS, admission, the runtime lock, the live
//   path with its tolva child that exits at once, the checkpoint write, the result back): p50
//   at most 2x and p99 at most 3x the sum of a bare spawn+wait of the same child, one WSS echo
//   of the result's size and one atomic write of the checkpoint's size;
// - an 8 MiB result: at least 0.5x the speed of a raw 8 MiB WSS send, and the application's
//   peak memory grows by at most 4x the result's size while it runs.
// The service is a TLS WebSocket server in a child process, so the application's memory and
// the service's are measured apart. tolva is the scriptable fake.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "../timing.hpp"
#include "common/fs/fs.hpp"
#include "common/http/http.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/supervise.hpp"

namespace {

namespace am = desktop::automation;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace fs = std::filesystem;
using nlohmann::json;
using tcp = asio::ip::tcp;
using Wss = ws::stream<asio::ssl::stream<tcp::socket>>;

constexpr std::size_t kBig = 8u << 20;
constexpr const char* kTask = "task-1";

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

// A CA and a leaf for 127.0.0.1, as the tests' fake services make them.
void make_certificates(const fs::path& d) {
    std::ofstream(d / "leaf.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::string cd = "cd '" + d.string() + "' && ";
    const char* steps[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1",
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext"};
    for (const char* s : steps) must(std::system((cd + s + " >/dev/null 2>&1").c_str()) == 0, s);
}

// ---- the service (child process) ----

struct Plan {
    int small_calls = 0;
    int big_calls = 0;
};

json read_json(Wss& s) {
    beast::flat_buffer buf;
    s.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
}

void write_json(Wss& s, const json& m) {
    s.text(true);
    s.write(asio::buffer(m.dump()));
}

json command(const std::string& id, std::vector<std::string> argv) {
    return {{"type", "command"}, {"callId", id}, {"runId", "run-1"}, {"argv", std::move(argv)}, {"deadlineAt", "2999-01-01T00:00:00Z"}};
}

// Sends the command, waits for its result, acknowledges it: microseconds and the result's size.
std::pair<double, std::size_t> one_call(Wss& s, const json& cmd) {
    auto start = std::chrono::steady_clock::now();
    write_json(s, cmd);
    for (;;) {
        beast::flat_buffer buf;
        s.read(buf);
        // The clock stops when the message is in; parsing it is the service's own work.
        auto end = std::chrono::steady_clock::now();
        auto text = beast::buffers_to_string(buf.data());
        auto m = json::parse(text);
        if (m.value("type", "") != "result" || m.value("callId", "") != cmd["callId"]) continue;
        double us = std::chrono::duration<double, std::micro>(end - start).count();
        if (m.value("status", "") != "completed") {
            std::fprintf(stderr, "call failed: %.300s\n", text.c_str());
            std::exit(1);
        }
        write_json(s, {{"type", "ack"}, {"callId", cmd["callId"]}});
        return {us, text.size()};
    }
}

// One connection: the control channel (handshake, then the planned calls, whose times go to
// `report`), or an echo or sink connection of the baselines.
void serve_one(tcp::socket sock, asio::ssl::context& tls, Plan plan, int report) {
    {
        // As WebSocket servers do: an ack followed at once by the next command must not wait
        // for the application's delayed acknowledgement (Nagle's algorithm, up to 40 ms).
        sock.set_option(tcp::no_delay(true));
        Wss s(std::move(sock), tls);
        s.next_layer().handshake(asio::ssl::stream_base::server);
        beast::http::request<beast::http::string_body> req;
        beast::flat_buffer head;
        beast::http::read(s.next_layer(), head, req);
        std::string target(req.target());
        s.read_message_max(16u << 20);
        s.set_option(ws::stream_base::decorator([](ws::response_type& r) {
            r.set(beast::http::field::sec_websocket_protocol, "quillary.browser.v1");
        }));
        s.accept(req);
        try {
            if (target == "/echo" || target == "/sink") {
                for (;;) {
                    beast::flat_buffer buf;
                    s.read(buf);
                    s.text(true);
                    if (target == "/echo") s.write(buf.data());
                    else s.write(asio::buffer(std::string("ok")));
                }
            }
            // The control channel of the task.
            must(read_json(s)["type"] == "hello", "hello");
            write_json(s, {{"type", "requirements"}, {"protocolVersion", 1}, {"commands", {"navigate", "get-html"}}});
            must(read_json(s)["type"] == "requirements_ack", "requirements_ack");
            write_json(s, {{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "conn-1"}, {"commands", {"navigate", "get-html"}}});
            std::string out;
            for (int i = 0; i < plan.small_calls; ++i) {
                auto [us, size] = one_call(s, command("n" + std::to_string(i), {"navigate", "--session", "s-1", "https://example.org/"}));
                out += "small " + std::to_string(us) + " " + std::to_string(size) + "\n";
            }
            for (int i = 0; i < plan.big_calls; ++i) {
                auto [us, size] = one_call(s, command("b" + std::to_string(i), {"get-html", "--session", "s-1"}));
                out += "big " + std::to_string(us) + " " + std::to_string(size) + "\n";
            }
            out += "done\n";
            (void)!::write(report, out.data(), out.size());
            // Stays open until the application goes.
            for (;;) {
                beast::flat_buffer buf;
                s.read(buf);
            }
        } catch (const std::exception&) {
        }
    }
}

void serve(tcp::acceptor& acceptor, asio::ssl::context& tls, Plan plan, int report) {
    for (;;) {
        tcp::socket sock(acceptor.get_executor());
        acceptor.accept(sock);
        std::thread([&tls, plan, report](tcp::socket c) {
            try {
                serve_one(std::move(c), tls, plan, report);
            } catch (const std::exception&) {
            }
        }, std::move(sock)).detach();
    }
}

// ---- the baselines' client ----

Wss client(asio::io_context& io, asio::ssl::context& tls, std::uint16_t port, const std::string& target) {
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    Wss s(std::move(sock), tls);
    s.next_layer().handshake(asio::ssl::stream_base::client);
    s.read_message_max(16u << 20);
    s.handshake("127.0.0.1", target);
    s.text(true);
    return s;
}

double exchange_us(Wss& s, const std::string& message) {
    auto start = std::chrono::steady_clock::now();
    s.write(asio::buffer(message));
    beast::flat_buffer buf;
    s.read(buf);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

asio::awaitable<std::expected<std::string, am::SkillError>> version() { co_return std::string(am::kRequiredVersion); }
asio::awaitable<std::expected<json, am::SkillError>> paired(std::optional<std::string>, std::shared_ptr<am::agent::Runner>,
                                                            std::uint64_t) {
    co_return json{{"profile_id", "Default"}};
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    Plan plan{smoke ? 10 : 400, smoke ? 1 : 5};

    std::string tmpl = (fs::temp_directory_path() / "agent-live-bench-XXXXXX").string();
    fs::path root = fs::canonical(::mkdtemp(tmpl.data()));
    make_certificates(root);

    // The service, in its own process.
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    int pipe_fds[2];
    must(::pipe2(pipe_fds, O_CLOEXEC) == 0, "pipe");
    pid_t service = ::fork();
    if (service == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file((root / "leaf.pem").string());
        tls.use_private_key_file((root / "leaf.key").string(), asio::ssl::context::pem);
        serve(acceptor, tls, plan, pipe_fds[1]);
        ::_exit(0);
    }
    acceptor.close();
    ::close(pipe_fds[1]);
    common::http::set_test_overrides({(root / "ca.pem").string(), {}});

    // The application: an owned daemon, a paired browser, the task's active session in the
    // checkpoint, and a runner that owns it.
    fs::create_directories(root / "app");
    fs::create_symlink(FAKE_TOLVA_EXE, root / "app" / "tolva");
    const std::string navigate_out = R"({"tab_id":3,"title":"Paper","final_url":"https://example.org/"})";
    json script = {{"daemon start", {{"daemon", true}}},
                   {"--json session list", {{"stdout", R"([{"session_id":"s-1","browser_instance_id":"b-1"}])"}}},
                   {"--json browsers", {{"stdout", R"([{"instance_id":"b-1"}])"}}},
                   {"navigate", {{"stdout", navigate_out}}},
                   {"get-html", {{"flood_out", kBig - 1024}}}};
    std::ofstream(root / "fake.json") << script.dump();
    ::setenv("FAKE_TOLVA_SCRIPT", (root / "fake.json").c_str(), 1);
    am::Host host;
    host.current_exe = [root]() -> std::expected<fs::path, std::error_code> { return root / "app" / "quillary"; };
    host.data_dir = [root]() -> std::expected<fs::path, std::string> { return root / "data"; };
    host.asset_scheme = "quillary";
    am::FerruleState state(host);
    auto paths = state.paths();
    must(paths.has_value(), "paths");
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    auto runner = std::make_shared<am::agent::Runner>(kTask, "acct-1", origin);
    runner->status.run_id = "run-1";
    {
        tcp::acceptor probe(server_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        auto daemon_port = probe.local_endpoint().port();
        probe.close();
        auto started = asio::co_spawn(state.executor(), am::connect_at(state.runtime, *paths, daemon_port, false, state.token()),
                                      asio::use_future)
                           .get();
        must(started.has_value(), "daemon");
        auto& rt = state.runtime;
        am::Connection conn;
        conn.profile_id = "Default";
        conn.browser_id = "b-1";
        conn.account_id = "acct-1";
        conn.api_origin = origin;
        conn.ready = std::make_shared<std::atomic<bool>>(true);
        rt.connection = std::move(conn);
        rt.recovery = am::Recovery::make("acct-1", origin, "Default");
        am::Session session;
        session.request_id = "q-1";
        session.browser_id = "b-1";
        session.name = "Agent task-1";
        session.id = "s-1";
        session.active = true;
        session.agent_owner = am::SessionOwner{kTask, "run-1"};
        rt.sessions.push_back(session);
        must(am::save_recovery(rt, *paths).has_value(), "checkpoint");
        std::lock_guard lock(runner->claims_mutex);
        runner->session_claims["s-1"] = "q-1";
        std::lock_guard bound(runner->bound_mutex);
        runner->bound_connection = rt.connection->ready;
    }
    must(state.agent.insert_current(kTask, runner, state.agent.stop_epoch(), state.agent.task_generation(kTask)).has_value(), "runner");

    // The runner's own supervision with the application's call execution.
    auto steps = am::agent::default_steps(state);
    am::agent::AttemptSteps s;
    s.tolva_version = [] { return version(); };
    s.connect_extension = [](std::optional<std::string> p, std::shared_ptr<am::agent::Runner> r, std::uint64_t g) {
        return paired(p, r, g);
    };
    s.connection_serves = [](const am::agent::Runner&) { return true; };
    s.execute = steps.execute;
    auto activation = std::make_shared<am::agent::Readiness>();
    am::agent::SupervisionInputs inputs{runner, "bench-token", std::nullopt, std::nullopt,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60), activation};
    long rss_before = status_kib("VmRSS:");
    auto supervised = asio::co_spawn(state.executor(), am::agent::supervise(state, s, inputs), asio::use_future);

    // The service reports once every planned call is done; the peak memory is read then.
    std::ofstream(("/proc/self/clear_refs")) << "5";
    std::string report;
    char buf[4096];
    while (report.find("done\n") == std::string::npos) {
        auto n = ::read(pipe_fds[0], buf, sizeof buf);
        must(n > 0, "the service ended early");
        report.append(buf, static_cast<std::size_t>(n));
    }
    long peak = status_kib("VmHWM:");
    std::vector<double> small, big;
    std::size_t small_size = 0, big_size = 0;
    std::istringstream lines(report);
    for (std::string kind; lines >> kind && kind != "done";) {
        double us;
        std::size_t size;
        lines >> us >> size;
        (kind == "small" ? small : big).push_back(us);
        (kind == "small" ? small_size : big_size) = size;
    }

    // Baselines, measured now in the same run.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file((root / "ca.pem").string());
    auto echo = client(io, tls, port, "/echo");
    auto sink = client(io, tls, port, "/sink");
    std::string small_message(small_size, 'x'), big_message(big_size, 'x');
    std::string checkpoint = *common::fs::read_file(paths->home / "quillary-sessions.json");
    std::vector<std::string> child_args{paths->executable.string(), "navigate", "--session", "s-1", "https://example.org/"};
    std::vector<std::string> child_env{"FAKE_TOLVA_SCRIPT=" + (root / "fake.json").string(), "TOLVA_HOME=" + paths->home.string()};
    std::vector<double> spawn, round_trip, write, raw;
    for (int i = 0; i < plan.small_calls; ++i) {
        spawn.push_back(bench::run_child_us(child_args, child_env));
        round_trip.push_back(exchange_us(echo, small_message));
        write.push_back(bench::time_ms([&] { must(common::fs::atomic_write(root / "checkpoint-copy.json", checkpoint).has_value(), "write"); }) * 1000);
    }
    for (int i = 0; i < plan.big_calls; ++i) raw.push_back(exchange_us(sink, big_message));

    double base = bench::median(spawn) + bench::median(round_trip) + bench::median(write);
    double p50 = percentile(small, 0.5), p99 = percentile(small, 0.99);
    std::printf("live call (%zu-byte result): p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us; baseline spawn %.0f + echo %.0f + checkpoint write %.0f = %.0f us; "
                "p50 %.2fx (target <= 2x), p99 %.2fx (target <= 3x)\n",
                small_size, p50, percentile(small, 0.9), p99, percentile(small, 1.0), bench::median(spawn), bench::median(round_trip), bench::median(write), base, p50 / base, p99 / base);
    double big_us = bench::median(big), raw_us = bench::median(raw);
    double growth_mib = static_cast<double>(peak - rss_before) / 1024.0;
    std::printf("8 MiB result (%zu bytes): %.1f ms; raw WSS send %.1f ms; speed %.2fx of raw (target >= 0.5x); peak memory growth "
                "%.1f MiB = %.2fx the result (target <= 4x)\n",
                big_size, big_us / 1000, raw_us / 1000, raw_us / big_us, growth_mib, growth_mib * 1048576.0 / static_cast<double>(big_size));

    runner->request_stop_as("finished");
    supervised.wait_for(std::chrono::seconds(30));
    {
        auto killed = asio::co_spawn(state.executor(), am::kill_daemon(state.runtime), asio::use_future).get();
        (void)killed;
    }
    state.stop();
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    fs::remove_all(root);
    return 0;
}
