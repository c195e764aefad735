// The control session against the fake maker service over real loopback TLS: the handshake and
// each of its refusals, admission and its immediate results, acks and resends, pings, cancels
// by call and by run, stops, a server that closes or stops reading, and the secrets in no log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/automation/control.hpp"
#include "desktop/automation/text_pool.hpp"
#include "desktop/automation/tests/maker_fixture.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::Call;
using agent::Readiness;
using agent::Runner;

const std::string kToken = "tok-SECRET-4242";

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture(const std::string& line) {
    if (std::getenv("CONTROL_TEST_LOG")) std::fprintf(stderr, "%s\n", line.c_str());
    std::lock_guard lock(g_log_mutex);
    g_log.push_back(line);
}
std::vector<std::string> log_lines() {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

std::string future_deadline() { return "2999-01-01T00:00:00Z"; }

json command(const std::string& id, std::vector<std::string> argv, const std::string& run = "run-1",
             const std::string& deadline = future_deadline()) {
    return {{"type", "command"}, {"callId", id}, {"runId", run}, {"argv", argv}, {"deadlineAt", deadline}};
}

json completed(const std::string& id, std::string out = "ok") {
    return {{"type", "result"},
            {"callId", id},
            {"status", "completed"},
            {"result", {{"exitCode", 0}, {"stdout", std::move(out)}, {"stderr", ""}, {"localFiles", json::array()}}}};
}

// Calls that finish at once, or that wait for their cancellation when their first word is
// "wait-ms" (so the test decides when they end); "wait-ms linger" takes two seconds more to end.
asio::awaitable<json> test_call(std::shared_ptr<Runner> runner, std::shared_ptr<std::atomic<int>> started, std::size_t result_bytes,
                                Call call, std::uint64_t generation) {
    {
        started->fetch_add(1);
        if (!call.argv.empty() && call.argv[0] == "wait-ms") {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (runner->call_generation.load() == generation) {
                t.expires_after(10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (call.argv.size() > 1 && call.argv[1] == "linger") {
                t.expires_after(2s);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return agent::result_error(call.call_id, "cancelled", "BROWSER_CANCELLED", "This run is stopping.");
        }
        co_return completed(call.call_id, std::string(result_bytes, 'x'));
    }
}

agent::CallTask test_calls(std::shared_ptr<Runner> runner, std::shared_ptr<std::atomic<int>> started,
                           std::size_t result_bytes = 2) {
    return [runner, started, result_bytes](Call call, std::uint64_t generation) {
        return test_call(runner, started, result_bytes, std::move(call), generation);
    };
}

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        set_backend_log_writer(&capture);
        {
            std::lock_guard lock(g_log_mutex);
            g_log.clear();
        }
        saved = agent::session_timings();
        auto& t = agent::session_timings();
        t.handshake = 1500ms;
        t.resend = 300ms;
        t.alive = 400ms;
        t.stop_grace = 1000ms;
        t.send = 1500ms;
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        agent::session_timings() = saved;
        set_backend_log_writer(nullptr);
    }

    struct Run {
        std::shared_ptr<Runner> runner;
        std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>();
        std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
        std::future<std::expected<void, SkillError>> outcome;
        // The session's socket, to see that nothing of the session holds it once it ended.
        std::shared_ptr<std::weak_ptr<agent::ControlSocket>> socket = std::make_shared<std::weak_ptr<agent::ControlSocket>>();

        std::expected<void, SkillError> wait() {
            if (outcome.wait_for(30s) != std::future_status::ready) return std::unexpected(SkillError::make("test", "session hung"));
            return outcome.get();
        }
        std::optional<std::expected<void, SkillError>> ready() {
            for (int i = 0; i < 2000; ++i) {
                if (auto p = readiness->poll()) return *p;
                std::this_thread::sleep_for(10ms);
            }
            return std::unexpected(SkillError::make("test", "no readiness"));
        }
    };

    static asio::awaitable<std::expected<void, SkillError>> open_and_run(std::string url, std::shared_ptr<Runner> runner,
                                                                       std::shared_ptr<Readiness> readiness, agent::CallTask calls,
                                                                       std::shared_ptr<std::weak_ptr<agent::ControlSocket>> seen) {
        agent::OpenRequest request;
        request.url = url;
        request.headers.emplace_back("Authorization", "Bearer " + kToken);
        request.headers.emplace_back("Sec-WebSocket-Protocol", std::string(agent::kSubprotocol));
        auto socket = co_await agent::ControlSocket::open(co_await asio::this_coro::executor, request);
        if (!socket) co_return std::unexpected(SkillError::make("open", socket.error().detail));
        *seen = *socket;
        agent::SessionInputs inputs;
        inputs.socket = *socket;
        inputs.runner = runner;
        inputs.tolva_version = "0.4.1";
        inputs.readiness = readiness;
        inputs.call_task = std::move(calls);
        co_return co_await agent::run_session(std::move(inputs));
    }

    Run start(std::size_t result_bytes = 2, std::shared_ptr<Runner> runner = nullptr) {
        Run r;
        r.runner = runner ? runner : std::make_shared<Runner>("task-1", "acct", fake.origin());
        r.outcome = asio::co_spawn(asio::make_strand(io),
                                   open_and_run(fake.socket_url("task-1"), r.runner, r.readiness,
                                                test_calls(r.runner, r.started, result_bytes), r.socket),
                                   asio::use_future);
        return r;
    }

    // hello → requirements → ack → ready, by hand.
    void handshake(Run& r, json commands = json::array({"status", "wait-ms", "download", "navigate"}),
                   const std::string& connection = "conn-1") {
        connected();
        auto hello = fake.recv("", 20);
        ASSERT_EQ(hello["message"]["type"], "hello") << hello.dump();
        EXPECT_EQ(hello["message"]["tolvaVersion"], "0.4.1");
        EXPECT_EQ(hello["message"]["protocolVersion"], 1);
        fake.send({{"type", "requirements"}, {"protocolVersion", 1}, {"commands", commands}});
        ASSERT_EQ(fake.recv()["message"], (json{{"type", "requirements_ack"}, {"protocolVersion", 1}}));
        fake.send({{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", connection}, {"commands", commands}});
        auto ready = r.ready();
        ASSERT_TRUE(ready && *ready) << (ready && !*ready ? ready->error().message : "dropped");
    }

    // Waits for the newest session's connection, so the next commands go to it.
    void connected() {
        auto n = fake.call({{"op", "wait_connection"}, {"count", ++connections}})["connections"].get<int>();
        ASSERT_EQ(n, connections);
    }

    std::string closes_with(Run& r) {
        auto out = r.wait();
        return out ? "success" : out.error().code + " " + out.error().message;
    }

    // Polls until `done` holds, within a time generous for a loaded machine; whether it held.
    static bool eventually(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static bool holds_result(Runner& runner, const std::string& call) {
        std::lock_guard lock(runner.results_mutex);
        return runner.pending_results.contains(call);
    }
    static std::size_t held_results(Runner& runner) {
        std::lock_guard lock(runner.results_mutex);
        return runner.pending_results.size();
    }
    static std::size_t alive_lines() {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("[browser-agent] alive task=task-1 ");
        }));
    }
    // The session's loop has gone round at least `rounds` more times: it writes its alive line
    // from a round, at most once an alive period.
    void rounds_pass(std::size_t rounds) {
        const auto before = alive_lines();
        ASSERT_TRUE(eventually([&] { return alive_lines() >= before + rounds; })) << "the session loop stopped";
    }
    // Everything the session wrote before now is in the fake's inbox: the pong to a ping sent
    // now follows it on the same connection.
    void flushed() { ASSERT_EQ(fake.call({{"op", "ping"}, {"data", "flush"}, {"timeout", 30}}), (json{{"pong", true}})); }
    // The messages of `type` already in the fake's inbox.
    std::vector<json> drain(const std::string& type) {
        std::vector<json> out;
        for (auto m = fake.recv(type, 0.05); m.contains("message"); m = fake.recv(type, 0.05)) out.push_back(m["message"]);
        return out;
    }
    // A resend round that began after this call has ended, and what it sent is in the inbox. The
    // resend and alive periods are checked in each round, and the resend period is the shorter:
    // a round resends between the first and the third alive line from now on, and is over
    // before the third.
    void after_a_resend_round() {
        ASSERT_LT(agent::session_timings().resend, agent::session_timings().alive);
        rounds_pass(3);
        flushed();
    }

    FakeMaker fake;
    int connections = 0;
    agent::SessionTimings saved;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
};

TEST_F(Control, HandshakeRegistersThenResultsAreResentUntilAcknowledged) {
    auto r = start();
    handshake(r);
    auto snap = r.runner->snapshot();
    EXPECT_EQ(snap.transport, "registered");
    EXPECT_EQ(snap.connection_id, "conn-1");
    auto log = fake.call({{"op", "log"}})["log"];
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_EQ(log.back()["headers"]["sec-websocket-protocol"], "quillary.browser.v1");

    fake.send(command("c1", {"status"}));
    auto first = fake.recv("result");
    EXPECT_EQ(first["message"], completed("c1", "xx"));
    // Not acknowledged: sent again, and a repeated command gets the held result at once.
    EXPECT_EQ(fake.recv("result")["message"], completed("c1", "xx"));
    fake.send(command("c1", {"status"}));
    EXPECT_EQ(fake.recv("result")["message"]["callId"], "c1");
    EXPECT_EQ(held_results(*r.runner), 1u);
    fake.send({{"type", "ack"}, {"callId", "c1"}});
    ASSERT_TRUE(eventually([&] { return !holds_result(*r.runner, "c1"); }));
    // Resends written before the ack was taken may still be on their way.
    flushed();
    for (const auto& m : drain("result")) EXPECT_EQ(m["callId"], "c1");
    after_a_resend_round();
    EXPECT_TRUE(drain("result").empty()) << "resent after its ack";
    EXPECT_EQ(held_results(*r.runner), 0u);
    // After the ack a repeat is ignored and the call never runs twice. The session takes
    // messages in order, so anything sent for the repeat would come before c2's answer.
    fake.send(command("c1", {"status"}));
    fake.send({{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "conn-1"}, {"commands", {"navigate"}}});
    fake.send(command("c2", {"status"}));
    auto c2 = fake.recv("result")["message"];
    EXPECT_EQ(c2["callId"], "c2");
    EXPECT_EQ(c2["error"]["message"], "Command is not enabled by this connection.");
    EXPECT_EQ(r.started->load(), 1);
    // Nothing left to resend, so the close is the only thing that can end the session.
    fake.send({{"type", "ack"}, {"callId", "c2"}});
    ASSERT_TRUE(eventually([&] { return !holds_result(*r.runner, "c2"); }));

    fake.call({{"op", "send"}, {"close", {1000, "bye"}}});
    EXPECT_EQ(closes_with(r), "success");
    EXPECT_EQ(r.started->load(), 1) << "the repeated call ran";
    EXPECT_TRUE(r.runner->server_closed.load());
    EXPECT_EQ(r.runner->snapshot().transport, "disconnected");
    bool closed_line = false;
    for (const auto& l : log_lines()) {
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;
        closed_line |= l == "[browser-agent] server close task=task-1 frame=1000 bye";
    }
    EXPECT_TRUE(closed_line);
}

// Outputs whose message text must come out as the encoder always wrote it, byte for byte: the
// largest first, so the smaller ones are written into room a larger text filled before.
std::vector<std::string> framing_outputs() {
    std::vector<std::string> outputs;
    // A page of markup and text in several scripts, sized so its message is just under the limit.
    std::string page;
    const std::string block = "<p class=\"a\">\tÜber — 李明 😀</p>\n";
    const std::size_t escaped = json(block).dump().size() - 2;
    for (std::size_t wire = 0; wire + escaped < agent::kMaxMessageBytes - 4096; wire += escaped) page += block;
    outputs.push_back(page);
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    outputs.push_back(controls + "\x7f\"\\/");
    outputs.push_back("");
    outputs.push_back("plain ascii output\n");
    // Two-, three- and four-byte sequences across every offset of a 16-byte block and the
    // edges of larger pieces (64 KiB, 256 KiB).
    std::string crossing;
    for (std::size_t pad = 0; pad < 16; ++pad)
        for (const char* seq : {"é", "€", "😀"}) crossing += std::string(pad, 'a') + seq + "\"";
    for (std::size_t edge : {std::size_t(65536), std::size_t(262144)}) {
        for (const char* seq : {"é", "€", "😀"}) {
            std::string s(edge - 1 - crossing.size() % 7, 'b');
            crossing += s + seq + "\n";
        }
    }
    outputs.push_back(crossing);
    return outputs;
}

TEST_F(Control, ResultMessagesAreTheEncodersBytesOnTheWire) {
    // Each is acknowledged: resends of 8 MiB would only slow the fake service down.
    agent::session_timings().resend = 60s;
    const auto outputs = framing_outputs();
    auto runner = std::make_shared<Runner>("task-1", "acct", fake.origin());
    auto started = std::make_shared<std::atomic<int>>(0);
    agent::CallTask calls = [outputs, started](Call call, std::uint64_t) -> asio::awaitable<json> {
        return [](std::string id, std::string out, std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<json> {
            n->fetch_add(1);
            co_return completed(id, std::move(out));
        }(call.call_id, outputs[std::stoul(call.argv.at(1))], started);
    };
    Run r;
    r.runner = runner;
    r.outcome = asio::co_spawn(asio::make_strand(io), open_and_run(fake.socket_url("task-1"), r.runner, r.readiness, calls, r.socket),
                               asio::use_future);
    handshake(r);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            std::string id = "c" + std::to_string(round) + "-" + std::to_string(i);
            fake.send(command(id, {"status", std::to_string(i)}));
            auto got = fake.recv("result", 60);
            ASSERT_TRUE(got.contains("text")) << got.dump().substr(0, 300);
            const std::string want = completed(id, outputs[i]).dump();
            const auto& text = got["text"].get_ref<const std::string&>();
            ASSERT_EQ(text.size(), want.size()) << "output " << i;
            EXPECT_TRUE(text == want) << "output " << i;
            fake.send({{"type", "ack"}, {"callId", id}});
        }
    }
    fake.call({{"op", "send"}, {"close", {1000, "bye"}}});
    EXPECT_EQ(closes_with(r), "success");
}

// The service can acknowledge anything, twice, or a call it never had, while large results in
// pooled room are being resent. The room a result held goes back once, and only once nothing
// sends or keeps it: the next result in that room goes out as its own bytes, never the last one's.
TEST_F(Control, ForgedAndRepeatedAcksNeitherFreeNorMixResultTexts) {
    const std::string outputs[] = {std::string(3u << 20, 'x'), std::string(2u << 20, 'y') + "\"\n"};
    auto runner = std::make_shared<Runner>("task-1", "acct", fake.origin());
    agent::CallTask calls = [&outputs](Call call, std::uint64_t) -> asio::awaitable<json> {
        // Written into pooled room, as the runner reads a large output.
        std::string out = text_pool().take(TextPool::kRoom);
        out.assign(outputs[std::stoul(call.argv.at(1))]);
        return [](std::string id, std::string out) -> asio::awaitable<json> {
            co_return completed(id, std::move(out));
        }(call.call_id, std::move(out));
    };
    Run r;
    r.runner = runner;
    r.outcome = asio::co_spawn(asio::make_strand(io), open_and_run(fake.socket_url("task-1"), r.runner, r.readiness, calls, r.socket),
                               asio::use_future);
    handshake(r);
    text_pool().clear();
    for (int i = 0; i < 2; ++i) {
        const std::string id = "c" + std::to_string(i);
        const std::string want = completed(id, outputs[i]).dump();
        fake.send(command(id, {"status", std::to_string(i)}));
        // Sent, then resent while the service plays with acknowledgements.
        for (int k = 0; k < 2; ++k) {
            auto got = fake.recv("result", 30);
            // A resend of the last call may have been on its way when its acks came.
            while (i > 0 && got.contains("message") && got["message"]["callId"] == "c" + std::to_string(i - 1))
                got = fake.recv("result", 30);
            ASSERT_TRUE(got.contains("text")) << got.dump().substr(0, 300);
            EXPECT_EQ(got["message"]["callId"], id);
            EXPECT_TRUE(got["text"].get_ref<const std::string&>() == want) << id << " send " << k;
            fake.send({{"type", "ack"}, {"callId", "never-asked"}});
            fake.send({{"type", "ack"}, {"callId", 7}});
            fake.send({{"type", "ack"}});
        }
        for (int k = 0; k < 3; ++k) fake.send({{"type", "ack"}, {"callId", id}});
        EXPECT_TRUE(eventually([&] { return held_results(*runner) == 0; })) << id;
        EXPECT_LE(text_pool().spares(), TextPool::kSpares);
    }
    fake.call({{"op", "send"}, {"close", {1000, "bye"}}});
    EXPECT_EQ(closes_with(r), "success");
    EXPECT_EQ(text_pool().spares(), 0u);
}

TEST_F(Control, HandshakeRefusalsEndTheSession) {
    json reqs = {{"type", "requirements"}, {"protocolVersion", 1}, {"commands", {"status"}}};
    json many = json::array();
    for (int i = 0; i < 129; ++i) many.push_back("status");
    struct Case {
        std::vector<json> before;  // sent after "hello"; strings go out raw
        std::string outcome;
    };
    std::vector<Case> cases = {
        {{json{{"type", "requirements"}, {"protocolVersion", 1.0}, {"commands", {"status"}}}},
         "INVALID_BROWSER_COMMAND Unexpected browser requirements."},
        {{json{{"type", "requirements"}, {"protocolVersion", "1"}, {"commands", {"status"}}}},
         "INVALID_BROWSER_COMMAND Unexpected browser requirements."},
        {{json{{"type", "requirements"}, {"protocolVersion", 1}}}, "INVALID_BROWSER_COMMAND Missing browser command requirements."},
        {{json{{"type", "requirements"}, {"protocolVersion", 1}, {"commands", many}}},
         "INVALID_BROWSER_COMMAND Invalid browser requirements."},
        {{json{{"type", "requirements"}, {"protocolVersion", 1}, {"commands", json::array()}}},
         "INVALID_BROWSER_COMMAND Invalid browser requirements."},
        {{json{{"type", "requirements"}, {"protocolVersion", 1}, {"commands", {"status", 7}}}},
         "INVALID_BROWSER_COMMAND Invalid browser requirement."},
        {{json{{"type", "requirements"}, {"protocolVersion", 1}, {"commands", {"status", "format-disk"}}}},
         "COMMAND_NOT_AVAILABLE Packaged Ferrule does not expose required command: format-disk"},
        {{reqs, reqs}, "INVALID_BROWSER_COMMAND Unexpected browser requirements."},
        {{json{{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "c"}, {"commands", json::array()}}},
         "INVALID_BROWSER_COMMAND Browser ready arrived before requirements."},
        {{reqs, json{{"type", "ready"}, {"protocolVersion", 2}, {"connectionId", "c"}, {"commands", json::array()}}},
         "INVALID_BROWSER_COMMAND Browser ready arrived before requirements."},
        {{reqs, json{{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "a.b"}, {"commands", json::array()}}},
         "INVALID_BROWSER_COMMAND Invalid browser connection ID."},
        {{reqs, json{{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "c"}}}, "INVALID_BROWSER_COMMAND Missing ready commands."},
        {{reqs, json{{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "c"}, {"commands", {1}}}},
         "INVALID_BROWSER_COMMAND Invalid ready command."},
        {{reqs, json{{"type", "ready"}, {"protocolVersion", 1}, {"connectionId", "c"}, {"commands", {"navigate"}}}},
         "INVALID_BROWSER_COMMAND Ready added an unconfirmed command."},
        {{json{{"type", 7}}}, "INVALID_BROWSER_COMMAND Unsupported browser service message."},
        {{json("{not json")}, "INVALID_BROWSER_COMMAND Invalid browser service JSON."},
        {{json(std::string(65537, ' '))}, "INVALID_BROWSER_COMMAND Browser handshake exceeds 64 KiB."},
        {{json{{"type", "error"}}}, "BROWSER_SERVICE_ERROR Browser service rejected this connection."},
        {{json{{"type", "error"}, {"code", "TASK_GONE"}}}, "TASK_GONE Browser service rejected this connection."},
        {{command("c1", {"status"})}, "INVALID_BROWSER_COMMAND Command arrived before readiness."},
        {{}, "BROWSER_REQUIREMENTS_NOT_CONFIRMED Browser handshake timed out."},
    };
    for (const auto& c : cases) {
        auto r = start();
        connected();
        ASSERT_EQ(fake.recv()["message"]["type"], "hello");
        for (const auto& m : c.before) {
            if (m.is_string()) fake.call({{"op", "send"}, {"text", m.get<std::string>()}});
            else fake.send(m);
        }
        EXPECT_EQ(closes_with(r), c.outcome) << c.before.size();
        auto ready = r.readiness->poll();
        ASSERT_TRUE(ready && *ready && !**ready);
        EXPECT_EQ((*ready)->error().code + " " + (*ready)->error().message, c.outcome);
        EXPECT_EQ(r.runner->snapshot().transport, "disconnected");
    }
}

TEST_F(Control, AdmissionRefusalsEndTheSession) {
    std::vector<std::string> big(257, "a");
    struct Case {
        std::vector<json> commands;
        std::string outcome;
    };
    std::vector<Case> cases = {
        {{command(std::string(129, 'c'), {"status"})}, "INVALID_BROWSER_COMMAND Invalid call or run ID."},
        {{command("a.b", {"status"})}, "INVALID_BROWSER_COMMAND Invalid call or run ID."},
        {{command("c1", big)}, "INVALID_BROWSER_COMMAND Browser arguments are too large."},
        {{command("c1", {"status"}), command("c1", {"status", "--json"})}, "RESULT_CONFLICT Duplicate call ID has different arguments."},
        {{command("c1", {"status"}), command("c2", {"status"}, "run-2")}, "RUN_NOT_ACTIVE Command belongs to another Agent run."},
        {{json{{"type", "command"}, {"callId", "c1"}, {"runId", "r"}, {"argv", "status"}, {"deadlineAt", future_deadline()}}},
         "INVALID_BROWSER_COMMAND Invalid browser command message."},
    };
    for (const auto& c : cases) {
        auto r = start();
        handshake(r);
        for (const auto& m : c.commands) fake.send(m);
        EXPECT_EQ(closes_with(r), c.outcome);
        EXPECT_EQ(r.runner->snapshot().transport, "disconnected");
    }

    // A call that an earlier session of the same runner owned is never replayed on a new one.
    auto runner = std::make_shared<Runner>("task-1", "acct", fake.origin());
    auto first = start(2, runner);
    handshake(first);
    fake.send(command("c9", {"status"}));
    EXPECT_EQ(fake.recv("result")["message"]["callId"], "c9");
    fake.call({{"op", "send"}, {"drop", true}});
    first.wait();
    auto second = start(2, runner);
    handshake(second);
    fake.send(command("c9", {"status"}));
    EXPECT_EQ(closes_with(second),
              "CALL_OWNER_MISMATCH A previous connection already owned this call; query its result instead of replaying it.");
    EXPECT_EQ(runner->pending_results.size(), 1u);  // kept for the reconciliation
}

TEST_F(Control, ImmediateResultsAndTheBusyRule) {
    auto r = start();
    handshake(r);
    auto error_of = [&](const json& c) {
        fake.send(c);
        auto m = fake.recv("result")["message"];
        return m["status"].get<std::string>() + " " + m["error"]["code"].get<std::string>() + " " + m["error"]["message"].get<std::string>();
    };
    EXPECT_EQ(error_of(command("d1", {"status"}, "run-1", "2000-01-01T00:00:00Z")),
              "failed BROWSER_DEADLINE_EXCEEDED Command expired before execution.");
    EXPECT_EQ(error_of(command("d2", {"status"}, "run-1", "2999-01-01T00:00:00")), "failed INVALID_BROWSER_COMMAND Invalid call deadline.");
    EXPECT_EQ(error_of(command("d3", {"browsers"})), "failed COMMAND_NOT_AVAILABLE Command is not enabled by this connection.");
    for (auto id : {"d1", "d2", "d3"}) fake.send({{"type", "ack"}, {"callId", id}});
    fake.send(command("w1", {"wait-ms", "60000"}));
    ASSERT_TRUE(eventually([&] { return r.started->load() == 1; }));
    EXPECT_EQ(error_of(command("b1", {"status"})), "failed BROWSER_BUSY Another command or unacknowledged result is pending.");
    // Cancel by call: the running call watches the call generation and ends cancelled.
    fake.send({{"type", "cancel"}, {"callId", "nobody"}});
    fake.send({{"type", "cancel"}, {"callId", "w1"}});
    auto cancelled = fake.recv("result")["message"];
    while (cancelled["callId"] != "w1") cancelled = fake.recv("result")["message"];
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(r.started->load(), 1);

    // An error for a result stops its resending, unless the service only says its storage is busy.
    fake.call({{"op", "auto_ack"}, {"on", false}});
    fake.send({{"type", "error"}, {"code", "BROWSER_RESULT_STORAGE_BUSY"}, {"callId", "b1"}});
    fake.send({{"type", "error"}, {"code", "BROWSER_RESULT_REJECTED"}, {"callId", "w1"}});
    const json rejected = {{"code", "BROWSER_RESULT_REJECTED"}, {"callId", "w1"}};
    ASSERT_TRUE(eventually([&] { return r.runner->snapshot().error == rejected; }));
    // What was resent before the errors were taken.
    flushed();
    drain("result");
    // Every round from here on resends b1: its second resend means a whole round has gone by. A
    // session that kept resending w1 instead would never stop the loop but for its deadline.
    std::set<std::string> resent;
    int b1_resends = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (b1_resends < 2) {
        const std::chrono::duration<double> left = give_up - std::chrono::steady_clock::now();
        if (left <= 0s) break;
        auto m = fake.recv("result", left.count());
        if (!m.contains("message")) break;
        resent.insert(m["message"]["callId"].get<std::string>());
        b1_resends += m["message"]["callId"] == "b1";
    }
    flushed();
    for (const auto& m : drain("result")) resent.insert(m["callId"].get<std::string>());
    EXPECT_EQ(b1_resends, 2);
    EXPECT_TRUE(resent.contains("b1"));
    EXPECT_FALSE(resent.contains("w1"));
    EXPECT_EQ(r.runner->snapshot().error, rejected);
    EXPECT_TRUE(r.runner->result_notify.take_permit());

    // A connection cut without a close message is the end of the stream, not an error. Nothing
    // is left to resend once b1's ack is taken, so no write meets the cut.
    fake.send({{"type", "ack"}, {"callId", "b1"}});
    ASSERT_TRUE(eventually([&] { return !holds_result(*r.runner, "b1"); }));
    fake.call({{"op", "send"}, {"drop", true}});
    EXPECT_EQ(closes_with(r), "success");
    auto lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[browser-agent] socket ended without close task=task-1"), lines.end());
    EXPECT_EQ(r.runner->snapshot().transport, "disconnected");
}

TEST_F(Control, PingsAreAnsweredAndCountedInTheAliveLine) {
    auto r = start();
    handshake(r);
    EXPECT_EQ(fake.call({{"op", "ping"}, {"data", "abc"}}), (json{{"pong", true}}));
    EXPECT_TRUE(eventually([] {
        for (const auto& l : log_lines())
            if (l.starts_with("[browser-agent] alive task=task-1 registered=true idle=") && l.ends_with("pings=1")) return true;
        return false;
    }));
    fake.call({{"op", "send"}, {"close", {1000, ""}}});
    EXPECT_EQ(closes_with(r), "success");
}

TEST_F(Control, CancelOfTheRunSaysByeAndCloses) {
    auto r = start();
    handshake(r);
    fake.send(command("c1", {"status"}));
    fake.recv("result");
    fake.send({{"type", "ack"}, {"callId", "c1"}});
    fake.send({{"type", "cancel"}, {"runId", "run-1"}});
    // New commands while stopping are answered cancelled.
    fake.send(command("c2", {"status"}));
    auto c2 = fake.recv("result")["message"];
    EXPECT_EQ(c2["error"]["code"], "BROWSER_CANCELLED");
    fake.send({{"type", "ack"}, {"callId", "c2"}});
    EXPECT_EQ(fake.recv("bye")["message"], (json{{"type", "bye"}, {"reason", "run_changed"}}));
    EXPECT_EQ(closes_with(r), "success");
    EXPECT_EQ(r.runner->snapshot().transport, "closed");
    EXPECT_EQ(r.runner->snapshot().stop_reason, "run_changed");
}

TEST_F(Control, UserStopDuringACallSendsItsResultThenBye) {
    auto r = start();
    handshake(r);
    fake.send(command("w1", {"wait-ms", "60000"}));
    ASSERT_TRUE(eventually([&] { return r.started->load() == 1; }));
    r.runner->request_stop_as("user_disabled");
    auto result = fake.recv("result")["message"];
    EXPECT_EQ(result["status"], "cancelled");
    fake.send({{"type", "ack"}, {"callId", "w1"}});
    EXPECT_EQ(fake.recv("bye")["message"]["reason"], "user_disabled");
    EXPECT_EQ(closes_with(r), "success");
    EXPECT_EQ(r.runner->snapshot().transport, "closed");
    EXPECT_TRUE(r.runner->pending_results.empty());
}

TEST_F(Control, AFinishedStopWithoutAckClosesWithoutBye) {
    auto r = start();
    handshake(r);
    fake.send(command("c1", {"status"}));
    fake.recv("result");
    r.runner->request_stop_as("finished");
    // Held results get the grace period, then the session ends without "bye".
    auto out = r.wait();
    EXPECT_TRUE(out);
    for (int i = 0; i < 20; ++i) {
        auto m = fake.recv("", 0.2);
        if (m.contains("closed") || m.contains("timeout")) break;
        EXPECT_NE(m["message"]["type"], "bye");
    }
    EXPECT_EQ(r.runner->pending_results.size(), 1u);
}

TEST_F(Control, ServerCloseRightAfterHelloLeavesTheHandshakeIncomplete) {
    auto r = start();
    connected();
    ASSERT_EQ(fake.recv()["message"]["type"], "hello");
    fake.call({{"op", "send"}, {"close", {1001, "going away"}}});
    EXPECT_EQ(closes_with(r), "success");
    auto ready = r.readiness->poll();
    ASSERT_TRUE(ready && *ready && !**ready);
    EXPECT_EQ((*ready)->error().message, "Browser handshake did not complete.");
    EXPECT_TRUE(r.runner->server_closed.load());
}

TEST_F(Control, AnUnusableRunnerSendsNothing) {
    auto runner = std::make_shared<Runner>("task-1", "acct", fake.origin());
    runner->request_stop_as("finished");
    auto r = start(2, runner);
    EXPECT_EQ(closes_with(r), "BROWSER_DISCONNECTED The local browser is unavailable.");
    connected();
    auto ready = r.readiness->poll();
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);  // dropped unreported
    auto m = fake.recv("", 1.0);
    EXPECT_FALSE(m.contains("message")) << m.dump();
}

TEST_F(Control, AServiceThatStopsReadingCannotHoldTheSession) {
    auto r = start(7 * 1024 * 1024);
    handshake(r);
    fake.call({{"op", "stop_reading"}});
    // The first call's result is far more than the socket buffers hold: the session is writing it
    // into a stream nobody reads once it holds the result. The later commands come after it.
    fake.send(command("c1", {"status"}));
    ASSERT_TRUE(eventually([&] { return holds_result(*r.runner, "c1"); }));
    for (auto id : {"c2", "c3"}) fake.send(command(id, {"status"}));
    auto out = r.wait();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "BROWSER_DISCONNECTED");
    EXPECT_TRUE(out.error().message == "Browser service stopped reading results." ||
                out.error().message == "Browser result connection closed.")
        << out.error().message;
    EXPECT_FALSE(r.runner->pending_results.empty());
}

// A session that ends while its call runs still ends, and keeps the call's result: the call
// task's send must find a receiver although the channel's receives were cancelled many times.
TEST_F(Control, ASessionEndingDuringACallKeepsTheCallsResult) {
    struct Case {
        const char* name;
        json end;
        std::string outcome;
    };
    const Case cases[] = {
        {"protocol error", {{"op", "send"}, {"text", "{\"type\":\"surprise\"}"}},
         "INVALID_BROWSER_COMMAND Unsupported browser service message."},
        {"server close", {{"op", "send"}, {"close", {1001, "going away"}}}, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start();
        handshake(r);
        fake.send(command("w1", {"wait-ms", "60000"}));
        ASSERT_TRUE(eventually([&] { return r.started->load() == 1; }));
        rounds_pass(2);  // each round while the call runs cancels a receive on the result channel
        fake.call(c.end);
        EXPECT_EQ(closes_with(r), c.outcome);
        ASSERT_TRUE(r.runner->pending_results.contains("w1"));
        EXPECT_EQ(r.runner->pending_results.at("w1").result["status"], "cancelled");
    }
}

// Nothing of a session outlives it: its reader task lets go of the socket however the session
// ends, also when the reader has an event that no one takes any more.
TEST_F(Control, NothingOfASessionOutlivesIt) {
    struct Case {
        const char* name;
        std::function<void(Run&)> end;
    };
    const Case cases[] = {
        {"user stop", [this](Run& r) {
             handshake(r);
             rounds_pass(2);
             r.runner->request_stop_as("user_disabled");
         }},
        {"protocol error during a call, then more messages", [this](Run& r) {
             handshake(r);
             fake.send(command("w1", {"wait-ms", "linger"}));
             ASSERT_TRUE(eventually([&] { return r.started->load() == 1; }));
             fake.send({{"type", "surprise"}});
             // The session waits for the call's result meanwhile, and the reader reads on.
             ASSERT_TRUE(eventually([&] { return r.runner->snapshot().transport == "disconnected"; }));
             for (int i = 0; i < 2; ++i) fake.send({{"type", "ack"}, {"callId", "none"}});
         }},
        {"handshake time limit", [this](Run&) {
             connected();
             fake.recv("hello");
         }},
        {"server close", [this](Run& r) {
             handshake(r);
             rounds_pass(2);
             fake.call({{"op", "send"}, {"close", {1001, "going away"}}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = start();
        c.end(r);
        r.wait();
        EXPECT_TRUE(eventually([&] { return r.socket->expired(); }));
    }
}

}  // namespace
}  // namespace desktop::automation::test
