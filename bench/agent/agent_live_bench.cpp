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

#include "../support.hpp"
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

// A page's HTML as get-html prints it: markup with quoted attributes, line breaks and tabs,
// inline script, and text in several scripts, so the result's JSON escapes about one byte in
// twenty, as real pages do. Sized so that the result message is just under the 8 MiB limit.
std::string page_html(std::size_t wire_budget) {
    const std::string block =
        "<div class=\"paper-card\" data-id=\"10.1000/xyz-123\">\n"
        "\t<h2 class=\"title\"><a href=\"/papers/10.1000/xyz-123?ref=list&amp;page=2\">Über die Elektrodynamik bewegter "
        "Körper — a re-reading</a></h2>\n"
        "\t<p class=\"authors\">A. Einstein, M. Planck, 李明, José Álvarez</p>\n"
        "\t<p class=\"abstract\">We revisit the \"relativity of simultaneity\" with modern notation: "
        "the Lorentz factor γ = 1/√(1 − v²/c²) and its consequences for clocks, rods and light signals.</p>\n"
        "\t<script>window.__state = {\"id\": \"xyz-123\", \"cited\": 4211, \"tags\": [\"physics\", \"history\"]};</script>\n"
        "</div>\n";
    const std::string head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Library</title></head><body>\n";
    const std::string tail = "</body></html>\n";
    auto escaped = [](const std::string& s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += c == '"' || c == '\\' || c == '\n' || c == '\t' ? 2 : c < 0x20 ? 6 : 1;
        return n;
    };
    std::string html = head;
    std::size_t used = escaped(head) + escaped(tail), per_block = escaped(block);
    while (used + per_block <= wire_budget) {
        html += block;
        used += per_block;
    }
    return html + tail;
}

// ---- the service (child process) ----

struct Plan {
    int small_calls = 0;
    int big_calls = 0;
};

// The service's two pipes to the bench: a byte on `go` starts the next planned call, and each
// call's line ("small|big <microseconds> <bytes>") comes back on `report`.
struct Pipes {
    int go = -1;
    int report = -1;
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

// One connection: the control channel (handshake, then the planned calls, each when the bench
// says so, their times to the report pipe), or an echo or sink connection of the baselines.
void serve_one(tcp::socket sock, asio::ssl::context& tls, Plan plan, Pipes pipes) {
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
            for (int i = 0; i < plan.small_calls + plan.big_calls; ++i) {
                char go;
                if (::read(pipes.go, &go, 1) != 1) return;
                bool small = i < plan.small_calls;
                auto cmd = small ? command("n" + std::to_string(i), {"navigate", "--session", "s-1", "https://example.org/"})
                                 : command("b" + std::to_string(i), {"get-html", "--session", "s-1"});
                auto [us, size] = one_call(s, cmd);
                std::string line = std::string(small ? "small " : "big ") + std::to_string(us) + " " + std::to_string(size) + "\n";
                (void)!::write(pipes.report, line.data(), line.size());
            }
            // Stays open until the application goes.
            for (;;) {
                beast::flat_buffer buf;
                s.read(buf);
            }
        } catch (const std::exception&) {
        }
    }
}

void serve(tcp::acceptor& acceptor, asio::ssl::context& tls, Plan plan, Pipes pipes) {
    for (;;) {
        tcp::socket sock(acceptor.get_executor());
        acceptor.accept(sock);
        std::thread([&tls, plan, pipes](tcp::socket c) {
            try {
                serve_one(std::move(c), tls, plan, pipes);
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
    // The raw send masks through the same buffer size as the application's socket.
    s.write_buffer_bytes(65536);
    s.handshake("127.0.0.1", target);
    s.text(true);
    return s;
}

double exchange_us(Wss& s, std::string_view message) {
    auto start = std::chrono::steady_clock::now();
    s.write(asio::buffer(message.data(), message.size()));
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
    bench::answer_help(argc, argv,
                       "usage: agent_live_bench [--smoke]\n"
                       "  Remote calls from a TLS WebSocket service in a child process through the runner's live\n"
                       "  path (fake tolva): a small call against a bare spawn + one WSS echo + one checkpoint\n"
                       "  write, and an 8 MiB result against a raw WSS send, with the peak memory growth.\n"
                       "  --smoke  10 calls and one 8 MiB result (CI)");
    ::signal(SIGPIPE, SIG_IGN);
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    Plan plan{smoke ? 10 : 400, smoke ? 1 : 5};

    fs::path root = fs::canonical(bench::scratch_dir("agent-live-bench"));
    make_certificates(root);

    // The service, in its own process.
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    int report_fds[2], go_fds[2];
    must(::pipe2(report_fds, O_CLOEXEC) == 0 && ::pipe2(go_fds, O_CLOEXEC) == 0, "pipe");
    pid_t service = ::fork();
    if (service == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file((root / "leaf.pem").string());
        tls.use_private_key_file((root / "leaf.key").string(), asio::ssl::context::pem);
        serve(acceptor, tls, plan, Pipes{go_fds[0], report_fds[1]});
        ::_exit(0);
    }
    acceptor.close();
    ::close(report_fds[1]);
    ::close(go_fds[0]);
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
                   {"get-html", {{"stdout_file", (root / "page.html").string()}}}};
    const std::string html = page_html(kBig - 1024);
    std::ofstream(root / "page.html", std::ios::binary) << html;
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
    // The daemon's port, held for as long as the daemon runs: bound with SO_REUSEADDR and never
    // listened on, the kernel gives it to no outgoing connection and no bind to port 0 meanwhile,
    // while the application's probe and the daemon, which set SO_REUSEADDR too, may still bind it.
    tcp::acceptor held_port(server_io);
    held_port.open(tcp::v4());
    held_port.set_option(asio::socket_base::reuse_address(true));
    held_port.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    ::fcntl(held_port.native_handle(), F_SETFD, FD_CLOEXEC);
    {
        auto daemon_port = held_port.local_endpoint().port();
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
    // The baselines' peers and inputs, ready before the memory is first read.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file((root / "ca.pem").string());
    auto echo = client(io, tls, port, "/echo");
    auto sink = client(io, tls, port, "/sink");
    // The raw send carries the same bytes as the result's bulk: the page as a JSON string.
    const std::string big_message = json(html).dump();
    std::string checkpoint = *common::fs::read_file(paths->home / "quillary-sessions.json");
    std::vector<std::string> child_args{paths->executable.string(), "navigate", "--session", "s-1", "https://example.org/"};
    std::vector<std::string> child_env{"FAKE_TOLVA_SCRIPT=" + (root / "fake.json").string(), "TOLVA_HOME=" + paths->home.string()};

    long rss_before = status_kib("VmRSS:");
    auto supervised = asio::co_spawn(state.executor(), am::agent::supervise(state, s, inputs), asio::use_future);
    std::ofstream(("/proc/self/clear_refs")) << "5";

    // One call at a time, each followed by one sample of each of its baselines, so that both
    // see the same machine: on a shared machine the load drifts within a run.
    std::string pending;
    auto next_line = [&] {
        char buf[4096];
        for (std::size_t nl; (nl = pending.find('\n')) == std::string::npos;) {
            auto n = ::read(report_fds[0], buf, sizeof buf);
            must(n > 0, "the service ended early");
            pending.append(buf, static_cast<std::size_t>(n));
        }
        auto nl = pending.find('\n');
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
    };
    std::vector<double> small, big, spawn, round_trip, write, raw;
    std::size_t small_size = 0, big_size = 0;
    long small_peak = 0, rss_big_before = 0;
    for (int i = 0; i < plan.small_calls + plan.big_calls; ++i) {
        if (i == plan.small_calls) {
            // The 8 MiB calls' own growth is measured from here, once the session and the small
            // calls have warmed the process up.
            small_peak = status_kib("VmHWM:");
            rss_big_before = status_kib("VmRSS:");
            std::ofstream("/proc/self/clear_refs") << "5";
        }
        must(::write(go_fds[1], "g", 1) == 1, "go");
        std::istringstream line(next_line());
        std::string kind;
        double us = 0;
        std::size_t size = 0;
        line >> kind >> us >> size;
        if (kind == "small") {
            small.push_back(us);
            small_size = size;
            spawn.push_back(bench::run_child_us(child_args, child_env));
            round_trip.push_back(exchange_us(echo, std::string(size, 'x')));
            write.push_back(bench::time_ms([&] { must(common::fs::atomic_write(root / "checkpoint-copy.json", checkpoint).has_value(), "write"); }) * 1000);
        } else {
            big.push_back(us);
            big_size = size;
            raw.push_back(exchange_us(sink, big_message));
        }
    }
    long peak = status_kib("VmHWM:");

    double base = bench::median(spawn) + bench::median(round_trip) + bench::median(write);
    double p50 = percentile(small, 0.5), p99 = percentile(small, 0.99);
    std::printf("live call (%zu-byte result): p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us; baseline spawn %.0f + echo %.0f + checkpoint write %.0f = %.0f us; "
                "p50 %.2fx (target <= 2x), p99 %.2fx (target <= 3x)\n",
                small_size, p50, percentile(small, 0.9), p99, percentile(small, 1.0), bench::median(spawn), bench::median(round_trip), bench::median(write), base, p50 / base, p99 / base);
    double big_us = bench::median(big), raw_us = bench::median(raw);
    double growth_mib = static_cast<double>(peak - rss_big_before) / 1024.0;
    double run_growth_mib = static_cast<double>(std::max(peak, small_peak) - rss_before) / 1024.0;
    std::printf("8 MiB result (%zu bytes): %.1f ms; raw WSS send %.1f ms; speed %.2fx of raw (target >= 0.5x); peak memory growth "
                "over the 8 MiB calls %.1f MiB = %.2fx the result (target <= 4x); over the whole run %.1f MiB\n",
                big_size, big_us / 1000, raw_us / 1000, raw_us / big_us, growth_mib, growth_mib * 1048576.0 / static_cast<double>(big_size),
                run_growth_mib);

    runner->request_stop_as("finished");
    supervised.wait_for(std::chrono::seconds(30));
    {
        auto killed = asio::co_spawn(state.executor(), am::kill_daemon(state.runtime), asio::use_future).get();
        (void)killed;
    }
    state.stop();
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    bench::Targets targets;
    targets.at_most("live call p50 / baseline", p50 / base, 2);
    targets.at_most("live call p99 / baseline", p99 / base, 3);
    targets.at_least("8 MiB result speed / raw WSS", raw_us / big_us, 0.5);
    targets.at_most("peak memory growth / result size", growth_mib * 1048576.0 / static_cast<double>(big_size), 4);
    targets.print();
    return 0;
}
