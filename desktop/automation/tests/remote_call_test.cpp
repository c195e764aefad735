// Remote calls of an agent task run end to end: the application paired through the real
// quillary-browser-host with a scripted extension, the fake tolva as daemon and command, and the
// maker service's upload routes served by fake_maker_http.py over loopback HTTPS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "common/base64/base64.hpp"
#include "common/http/http.hpp"
#include "desktop/automation/agent_commands.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/cleanup.hpp"
#include "desktop/automation/disabled.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/panel.hpp"
#include "desktop/automation/reconcile.hpp"
#include "desktop/automation/remote_call.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using agent::Call;
using agent::Runner;

constexpr const char* kToken = "tok-3f1c-secret";
// Passed along with calls as their canary value and expected back in the x-canary header of the
// requests the fake service logs.
constexpr const char* kCanary = "grey";
// Built from pieces because the zero byte would end a literal, and "\x01" directly before "binary"
// would take the "b" as another hex digit. The result is 17 bytes, which the listing test compares
// with the stored size.
const std::string kPdf = std::string("%PDF-1.7\n") + '\0' + '\x01' + "binary";

// Opened in binary mode so bytes come back unchanged. A file that cannot be opened gives an empty
// string, so a search in a log not yet written simply finds nothing.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// fake_maker_http.py as a child: its service port, its control port and its CA.
class Maker {
public:
    // Starts the service and waits for its first line of output, a JSON object with both ports and
    // the CA. A child that dies early closes the pipe, so the read ends and the constructor throws
    // instead of waiting forever.
    explicit Maker(const std::filesystem::path& work) {
        int out[2];
        int in[2];
        // Close-on-exec keeps these pipe ends out of other programs started later; dup2 in the
        // child clears the flag on its own stdin and stdout copies.
        if (::pipe2(out, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
        // The path is put together before the fork so that the child has nothing to allocate
        // between fork and exec.
        std::string script = std::string(QUILLARY_SOURCE_DIR) + "/desktop/automation/tests/fake_maker_http.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", script.c_str(), work.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The write end stays open for as long as the service is needed; the destructor closes it
        // before sending the signal.
        stdin_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        char line[4096];
        if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("fake maker did not start");
        std::fclose(f);
        auto info = json::parse(line);
        port = info["https"].get<int>();
        control = info["control"].get<int>();
        ca = info["ca"].get<std::string>();
        // The HTTP client is given the service's own CA here, ahead of the first HTTPS request to
        // it, because a loopback certificate is not signed by a public authority.
        common::http::set_test_overrides({ca, {}});
    }
    // The CA override is taken back first, so later tests do not inherit it. The wait at the end
    // reaps the child, so none is left as a zombie and the next service starts after this one has
    // ended.
    ~Maker() {
        common::http::set_test_overrides({});
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }
    // Changes go over plain HTTP to the separate control port. They do not appear in the service's
    // request log, which is what lets tests expect an exact number of entries there.
    void set(const json& change) const {
        common::http::Request r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(control) + "/set";
        r.body = change.dump();
        ASSERT_TRUE(common::http::Client().fetch(r));
    }
    // A failed request gives a null JSON value, so the caller's comparison fails instead of the
    // helper throwing.
    json get(const std::string& what) const {
        common::http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(control) + what;
        auto got = common::http::Client().fetch(r);
        return got ? json::parse(got->second) : json();
    }

    int port = 0, control = 0;
    std::string ca;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// The log writer is a plain function and can carry no state of its own, so the lines are gathered
// in a global. The mutex is there because lines may be written from threads other than the test's.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void keep_log_line(const std::string& line) {
    std::lock_guard lock(g_log_mutex);
    g_log_lines.push_back(line);
}

// The normal answers of the fake tolva, keyed by command line. The ids agree across entries:
// browser "b-1", session "s-1". Entries with "record" set are the ones tests look for in
// calls.log. Three are deliberately awkward: click exits with 3, hover dies from signal 9, and
// wait-ms runs for 30 seconds unless its stdin is closed. Tests copy this script and replace
// single entries.
json tolva_script() {
    return {{"daemon revoke --all", json::object()},
            {"daemon start", {{"daemon", true}}},
            {"daemon pair", {{"stdout", "ws://127.0.0.1:1/extension#pair-token\n"}}},
            {"--json daemon devices", {{"stdout", json::array({{{"device_id", kDevice}, {"browser_id", "b-1"}}}).dump()}}},
            {"--json browsers", {{"stdout", R"([{"instance_id":"b-1"}])"}}},
            {"--json session request * --prepare", {{"stdout", R"({"request_id":"$3","state":"prepared"})"}, {"record", true}}},
            {"--json session request * --claim", {{"stdout", R"({"state":"active","session":{"session_id":"s-1"}})"}, {"record", true}}},
            {"--json session request * --cancel", {{"stdout", R"({"request_id":"$3","state":"closed"})"}}},
            {"--json session list", {{"stdout", R"([{"session_id":"s-1","browser_instance_id":"b-1"}])"}}},
            {"session start", {{"stdout", R"({"session_id":"s-1"})"}, {"record", true}}},
            {"session stop", {{"stdout", "stopped s-1\n"}, {"record", true}}},
            {"--json session stop", {{"stdout", R"({"stopped":["s-1"],"failed":[]})"}, {"record", true}}},
            {"navigate", {{"stdout", R"({"tab_id":3,"title":"Paper","final_url":"https://example.org:8443/a?b=1"})"}, {"record", true}}},
            {"screenshot", {{"stdout", R"({"saved":true})"}, {"write_out", "PNG-bytes"}, {"record", true}}},
            {"download", {{"stdout", R"({"saved":true})"}, {"write_out", kPdf}, {"record", true}}},
            {"click", {{"stdout", "{}"}, {"exit", 3}, {"record", true}}},
            {"hover", {{"signal", 9}}},
            {"wait-ms", {{"sleep_ms", 30000}, {"exit_on_stdin_close", true}, {"record", true}}}};
}

class RemoteCall : public ::testing::Test {
protected:
    RemoteCall()
        : app(FAKE_TOLVA_EXE), maker(app.root()), host(home.path(), {bridge::test::trusted()}), extension(host),
          state(app.host()) {}

    // Pairs through the real auto_connect request, so the runtime has a live connection before a
    // test body starts. The runner is not registered in `state.agent`; a test that needs it found
    // there inserts it itself.
    void SetUp() override {
        app.script(tolva_script());
        auto request = parse_request({{"action", "auto_connect"}, {"accountId", "acct-1"}, {"apiOrigin", maker.origin()}});
        ASSERT_TRUE(request);
        auto paired = run(state, execute(state, app.paths(), *request));
        ASSERT_TRUE(paired) << paired.error().to_json_text();
        runner = std::make_shared<Runner>("task-1", "acct-1", maker.origin());
        std::lock_guard lock(runner->status_mutex);
        runner->status.run_id = "run-1";
        runner->status.transport = "registered";
        runner->status.connection_id = "conn-1";
        // This is the answer to the workflow lookup made before an upload. It names the runner's
        // own task as running in "wf-1", the workflow that appears in the upload path.
        maker.set({{"workflow",
                    {{"workflowId", "wf-1"},
                     {"runTask", {{"id", "task-1"}, {"workflowId", "wf-1"}, {"type", "universal_run"}, {"status", "running"}}}}}});
    }

    // The application's exit cleanup: the daemon stops, the pairing is suspended, and no call
    // leaves an output folder behind.
    void TearDown() override {
        // Shutdown comes first because the checks below describe the state it must leave behind.
        run(state, shutdown(state));
        EXPECT_FALSE(state.runtime.daemon);
        EXPECT_TRUE(output_folders().empty());
    }

    // Runs one call to its end on the test's thread. `left` sets the deadline relative to now, so
    // a negative value makes a call that has already expired.
    json call(const std::string& id, std::vector<std::string> argv, std::chrono::seconds left = 60s) {
        Call c{id, "run-1", std::move(argv), rfc3339(std::chrono::system_clock::now() + left)};
        // The generation is read at the time of the call, so an earlier cancellation, which raises
        // the counter, does not cancel calls made afterwards.
        return run(state, agent::execute_call(c, runner, state, kToken, runner->call_generation.load(), std::string(kCanary)));
    }
    // Matches only the beginning of a line, so "session stop" does not count the cleanup's "--json
    // session stop", and the reverse.
    std::size_t logged(const std::string& word) {
        std::istringstream in(slurp(app.home() / "calls.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.starts_with(word);
        return n;
    }
    std::vector<std::string> output_folders() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(app.home()))
            if (e.path().filename().string().starts_with("agent-output-")) out.push_back(e.path().filename());
        return out;
    }
    void start_session() {
        auto started = call("start", {"session", "start"});
        ASSERT_EQ(started["status"], "completed") << started.dump();
    }

    // Members are built in this order and destroyed in reverse. The service needs `app`, the
    // extension needs `host`, and `state` comes after them all, so it is gone before the service,
    // host and folders it works with.
    ShortTimings timings_;
    bridge::test::TempHome home;
    AppDir app;
    Maker maker;
    bridge::test::HostProcess host;
    BridgeExtension extension;
    FerruleState state;
    std::shared_ptr<Runner> runner;
};

TEST_F(RemoteCall, StartNavigateScreenshotAndStopInTheTasksOwnSession) {
    auto started = call("c-1", {"session", "start"});
    ASSERT_EQ(started["status"], "completed") << started.dump();
    EXPECT_EQ(started["result"]["exitCode"], 0);
    auto log = slurp(app.home() / "calls.log");
    // The agent sent only "session start"; the browser, the name made from the task id and the
    // request id were added on the way to tolva.
    EXPECT_NE(log.find("session start --browser=b-1 --name=Agent task-1 --request-id="), std::string::npos) << log;
    EXPECT_NE(log.find("--prepare"), std::string::npos);
    EXPECT_NE(log.find("--claim"), std::string::npos);
    {
        // The block frees both mutexes before the next call runs. The claims mutex is taken before
        // the requests mutex here and in the cleanup test; keep to one order, since two orders can
        // deadlock.
        std::lock_guard lock(runner->claims_mutex);
        ASSERT_EQ(runner->session_claims.size(), 1u);
        EXPECT_TRUE(runner->session_claims.contains("s-1"));
        std::lock_guard requests(runner->requests_mutex);
        EXPECT_TRUE(runner->pending_requests.empty());
    }
    ASSERT_EQ(state.runtime.sessions.size(), 1u);
    EXPECT_TRUE(state.runtime.sessions[0].active);
    EXPECT_EQ(state.runtime.sessions[0].agent_owner, (SessionOwner{"task-1", "run-1"}));
    // The owner is also written to the checkpoint on disk, not only held in memory, so a session
    // can still be traced to its task and run later.
    auto checkpoint = json::parse(slurp(app.home() / "quillary-sessions.json"));
    EXPECT_EQ(checkpoint["sessions"][0]["agent_owner"], (json{{"run_id", "run-1"}, {"task_id", "task-1"}}));

    auto navigated = call("c-2", {"navigate", "--session", "s-1", "https://example.org/"});
    ASSERT_EQ(navigated["status"], "completed") << navigated.dump();
    {
        std::lock_guard lock(runner->preview_mutex);
        ASSERT_TRUE(runner->preview.target);
        EXPECT_EQ(runner->preview.target->tab_id, 3u);
        // The page address comes from tolva's answer, not from the argument: the call asked for
        // the default port, and the output's final_url, cut to its origin, has 8443.
        EXPECT_EQ(runner->preview.target->url, "https://example.org:8443");
        // Only the navigation counted. Starting the session before it did not advance the page
        // revision.
        EXPECT_EQ(runner->preview.page_revision, 1u);
    }

    auto shot = call("c-3", {"screenshot", "--session", "s-1", "--out", "page.png"});
    ASSERT_EQ(shot["status"], "completed") << shot.dump();
    ASSERT_EQ(shot["result"]["localFiles"].size(), 1u);
    EXPECT_EQ(shot["result"]["localFiles"][0]["mediaType"], "image/png");
    // Nine is the length of "PNG-bytes", the text the fake writes. It has no PNG signature, so the
    // media type above does not depend on the content.
    EXPECT_EQ(shot["result"]["localFiles"][0]["size"], 9);

    // A child's own failure is still a completed call; a signal leaves the effect unknown.
    auto clicked = call("c-4", {"click", "--session", "s-1", "e1"});
    EXPECT_EQ(clicked["status"], "completed");
    EXPECT_EQ(clicked["result"]["exitCode"], 3);
    auto killed = call("c-5", {"hover", "--session", "s-1", "e1"});
    EXPECT_EQ(killed["status"], "unknown");
    EXPECT_EQ(killed["error"]["code"], "BROWSER_PROCESS_TERMINATED");

    // Another task's session is out of reach, before any child runs.
    auto foreign = call("c-6", {"click", "--session", "s-9", "e1"});
    EXPECT_EQ(foreign["status"], "failed");
    EXPECT_EQ(foreign["error"]["code"], "CALL_OWNER_MISMATCH");
    // The one logged click is the earlier one in "s-1"; the refused call added none.
    EXPECT_EQ(logged("click"), 1u);

    auto stopped = call("c-7", {"session", "stop", "s-1"});
    ASSERT_EQ(stopped["status"], "completed") << stopped.dump();
    // The agent named only the session, and the browser was added to the command for it.
    EXPECT_NE(slurp(app.home() / "calls.log").find("session stop s-1 --browser=b-1"), std::string::npos);
    EXPECT_TRUE(state.runtime.sessions.empty());
    {
        std::lock_guard lock(runner->claims_mutex);
        EXPECT_TRUE(runner->session_claims.empty());
    }
    EXPECT_TRUE(output_folders().empty());
}

TEST_F(RemoteCall, RefusalsAndCancellationBeforeTheChildRuns) {
    start_session();
    // The deadline lies five seconds in the past, so the call has to fail even though its session
    // is valid and the runtime is free.
    auto expired = call("late", {"navigate", "--session", "s-1", "https://example.org/"}, -5s);
    EXPECT_EQ(expired["status"], "failed");
    EXPECT_EQ(expired["error"]["code"], "BROWSER_DEADLINE_EXCEEDED");

    // Waiting for a runtime another call holds: the call polls and notices the stop.
    auto held = state.runtime_lock.try_lock();
    ASSERT_TRUE(held);
    Call c{"waits", "run-1", {"navigate", "--session", "s-1", "https://example.org/"},
           rfc3339(std::chrono::system_clock::now() + 60s)};
    // Spawned with a future so that this thread stays free to raise the generation while the call
    // is still waiting on the executor.
    auto pending = boost::asio::co_spawn(state.executor(),
                                         agent::execute_call(c, runner, state, kToken, runner->call_generation.load(), std::nullopt),
                                         boost::asio::use_future);
    // Still pending after 300 ms, so the call really is waiting for the runtime and has not failed
    // for some other reason.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    // The call was given the earlier generation. Once the runner's counter differs from it, the
    // call counts as cancelled.
    runner->call_generation.fetch_add(1);
    auto cancelled = pending.get();
    // "cancelled" is a firm answer: no child ran, so nothing happened in the browser. The second
    // half of the test expects "unknown" because there a child had already started.
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["error"]["message"], "Command cancelled before execution.");
    // The runtime must be given back before the next call, which would otherwise wait for it and
    // never start its child.
    held->release();

    // A running child is told to stop when its call is cancelled.
    Call slow{"slow", "run-1", {"wait-ms", "30000"}, rfc3339(std::chrono::system_clock::now() + 60s)};
    auto running = boost::asio::co_spawn(state.executor(),
                                         agent::execute_call(slow, runner, state, kToken, runner->call_generation.load(), std::nullopt),
                                         boost::asio::use_future);
    // Waits up to ten seconds (400 times 25 ms) for the child to show up in the log. Raising the
    // generation sooner would test the wait before the start again, not the stop of a running
    // child.
    for (int i = 0; i < 400 && logged("wait-ms") == 0; ++i) std::this_thread::sleep_for(25ms);
    runner->call_generation.fetch_add(1);
    auto stopped = running.get();
    EXPECT_EQ(stopped["status"], "unknown") << stopped.dump();
    EXPECT_EQ(stopped["error"]["code"], "cancelled");

    {
        // The recovery data is cleared under the runtime lock, and the block releases the lock so
        // that the next call can run. With the data gone, a session the runner still claims no
        // longer passes the scope check.
        auto lock = run(state, state.runtime_lock.lock());
        ASSERT_TRUE(clear_recovery(state.runtime, app.paths()));
    }
    auto scope = call("scope", {"navigate", "--session", "s-1", "https://example.org/"});
    EXPECT_EQ(scope["error"], (json{{"code", "CALL_OWNER_MISMATCH"}, {"message", "Browser authentication scope changed."}}));
    EXPECT_TRUE(output_folders().empty());
}

TEST_F(RemoteCall, SessionStartsThatCannotBeOwnedAreRefusedOrSettled) {
    {
        std::lock_guard lock(runner->claims_mutex);
        // Eight invented claims bring the runner to its session limit without starting eight
        // sessions.
        for (int i = 0; i < 8; ++i) runner->session_claims["x" + std::to_string(i)] = "r" + std::to_string(i);
    }
    auto busy = call("busy", {"session", "start"});
    EXPECT_EQ(busy["error"], (json{{"code", "BROWSER_BUSY"}, {"message", "Stop an owned session before creating more."}}));
    EXPECT_EQ(logged("session start"), 0u);
    {
        std::lock_guard lock(runner->claims_mutex);
        // Without this the next start would be refused for the same limit and never reach the
        // preparation step.
        runner->session_claims.clear();
    }

    // tolva does not confirm the prepared request: the agent's start never runs and the
    // request is settled.
    auto script = tolva_script();
    // The request comes back as "closed" where the normal script says "prepared".
    script["--json session request * --prepare"] = {{"stdout", R"({"request_id":"$3","state":"closed"})"}};
    app.script(script);
    auto refused = call("refused", {"session", "start", "--name", "Report"});
    EXPECT_EQ(refused["error"], (json{{"code", "INVALID_BROWSER_COMMAND"}, {"message", "Browser session preparation failed."}}));
    EXPECT_EQ(logged("session start"), 0u);
    EXPECT_TRUE(state.runtime.sessions.empty());
    // This lock lasts to the end of the test body and is released before TearDown runs the
    // shutdown.
    std::lock_guard lock(runner->requests_mutex);
    EXPECT_TRUE(runner->pending_requests.empty());
}

TEST_F(RemoteCall, APreviewFrameIsCapturedWithoutHoldingTheRuntime) {
    start_session();
    ASSERT_EQ(call("nav", {"navigate", "--session", "s-1", "https://example.org/"})["status"], "completed");
    {
        std::lock_guard lock(runner->status_mutex);
        // SetUp leaves the activation id unset, and the preview request below names "act-1", which
        // has to match.
        runner->status.activation_id = "act-1";
    }
    // The capture is given only the state and a request, so the runner has to be registered under
    // its task to be found.
    ASSERT_TRUE(state.agent.insert_current("task-1", runner, state.agent.stop_epoch(), state.agent.task_generation("task-1")));
    auto script = tolva_script();
    json shot = {{"tab_id", 3}, {"format", "png"}, {"image_base64", common::base64::encode(png_of(400, 300))}};
    // The delay of 800 ms keeps the screenshot child running long enough for the lock check below
    // to fall within it.
    script["--json quillary-tool screenshot"] = {{"stdout", shot.dump()}, {"sleep_ms", 800}, {"record", true}};
    app.script(script);
    // The last value is the page revision: the one navigation above made it 1.
    preview::Request request{"task-1", "acct-1", maker.origin(), "run-1", "act-1", "conn-1", 1};
    auto cache = app.root() / "cache";
    auto pending = boost::asio::co_spawn(state.executor(), preview::capture(state, request, cache), boost::asio::use_future);
    // Polls for at most about four seconds until the child is in the log, so that the lock is
    // tried during the capture and not before it.
    for (int i = 0; i < 400 && logged("--json quillary-tool screenshot") == 0; ++i) std::this_thread::sleep_for(10ms);
    // While the screenshot child runs, the runtime is free for remote calls.
    EXPECT_TRUE(state.runtime_lock.try_lock());
    auto frame = pending.get();
    ASSERT_TRUE(frame.is_object());
    EXPECT_EQ(frame["revision"], 1);
    EXPECT_EQ(frame["url"], "https://example.org:8443");
    auto jpeg = common::base64::decode(frame["image_base64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    // SOF0 after the JFIF header: height then width.
    std::string bytes(jpeg->begin(), jpeg->end());
    // After the two marker bytes come a length of two bytes and a precision of one, so the height
    // starts at offset 5 and the width at offset 7.
    auto sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // The casts to unsigned char stop a byte of 0x80 or more from turning negative and spoiling
    // the result. Six hundred is stored as 02 58: 2 * 256 + 88.
    auto be16 = [&](std::size_t at) { return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]); };
    EXPECT_EQ(be16(sof + 5), 600);
    EXPECT_EQ(be16(sof + 7), 800);

    // Within 2 seconds of the first capture no second screenshot is taken (the child above
    // leaves room for a slow sanitizer build); the page is still live, so there is no
    // cached frame to serve either.
    EXPECT_TRUE(run(state, preview::capture(state, request, cache)).is_null());
    EXPECT_EQ(logged("--json quillary-tool screenshot"), 1u);
    // The page is still at revision 1, so a request for 2 is refused on its own account, whatever
    // the time since the last capture.
    request.revision = 2;
    EXPECT_TRUE(run(state, preview::capture(state, request, cache)).is_null());
}

TEST_F(RemoteCall, DownloadIsUploadedOnceOnAFreshConnectionAndReplayedFromItsRecord) {
    start_session();
    // The service closes the lookup's connection behind the client's back: an upload sent on it
    // would be lost or silently sent again.
    maker.set({{"faults", {{"workflow", {{"close_after", true}}}}}});
    // Kept in a variable because the replay further down must send the same id with the same
    // arguments.
    std::vector<std::string> argv{"download", "--session", "s-1", "--out", "paper.pdf", "e5"};
    auto first = call("dl-1", argv);
    ASSERT_EQ(first["status"], "completed") << first.dump();
    EXPECT_FALSE(first.contains("error"));
    // The local copy gets a name with something added after "paper", while the service receives
    // the name the agent asked for.
    EXPECT_TRUE(first["result"]["localFiles"][0]["fileName"].get<std::string>().starts_with("paper_"));

    auto uploads = maker.get("/uploads");
    // Compared as hex because the content has a zero byte and a control byte, which must arrive
    // unchanged.
    EXPECT_EQ(uploads["paper.pdf"], hex(kPdf));
    auto log = maker.get("/log");
    // Exactly one lookup and then one upload. A retry of either would make the log longer.
    ASSERT_EQ(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/api/v1/leafgate/workflows/by-task/task-1");
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/api/v1/leafgate/workflows/wf-1/universal-agent/upload-path");
    EXPECT_NE(log[0]["connection"], log[1]["connection"]);
    for (const auto& entry : log) {
        EXPECT_EQ(entry["headers"]["authorization"], std::string("Bearer ") + kToken);
        EXPECT_EQ(entry["headers"]["x-canary"], kCanary);
    }

    // The same call again: the stored result, without tolva and without a second upload.
    auto replay = call("dl-1", argv);
    // The whole answer is equal, including the generated local file name, so it was read back and
    // not produced again.
    EXPECT_EQ(replay, first);
    EXPECT_EQ(logged("download"), 1u);
    EXPECT_EQ(maker.get("/log").size(), 2u);
    EXPECT_TRUE(output_folders().empty());
}

// Two uploads that the service holds without answering take threads of their own: the files
// command, which runs on the short file work's pool, answers at once meanwhile.
TEST_F(RemoteCall, TheFilesCommandAnswersWhileTwoUploadsAreHeld) {
    start_session();
    // The service holds an upload for 20 seconds, longer than the 8 seconds each call below has,
    // so both end by their own deadline.
    maker.set({{"faults", {{"upload", {{"hang", 20}}}}}});
    auto download = [&](const std::string& id, const std::string& name) {
        Call c{id, "run-1", {"download", "--session", "s-1", "--out", name, "e5"}, rfc3339(std::chrono::system_clock::now() + 8s)};
        return asio::co_spawn(state.executor(),
                              agent::execute_call(c, runner, state, kToken, runner->call_generation.load(), std::string(kCanary)),
                              asio::use_future);
    };
    auto first = download("held-1", "one.pdf");
    auto second = download("held-2", "two.pdf");
    // Only uploads are posted; the workflow lookups that precede them are GET requests and must
    // not be counted.
    auto posts = [&] {
        std::size_t n = 0;
        for (const auto& entry : maker.get("/log")) n += entry["method"] == "POST";
        return n;
    };
    for (int i = 0; i < 1000 && posts() < 2; ++i) std::this_thread::sleep_for(5ms);
    // Both uploads are open at this point. So the second download ran tolva and got as far as its
    // own upload while the first was still waiting for an answer.
    ASSERT_EQ(posts(), 2u);

    auto request = agent::files::decode_files_request(
        json{{"action", "list"}, {"accountId", "acct-1"}, {"apiOrigin", maker.origin()}, {"taskId", "task-1"}});
    ASSERT_TRUE(request);
    const auto asked = std::chrono::steady_clock::now();
    auto listed = run(state, browser_agent_files(state, "app", "quillary://localhost/", *request));
    // Two seconds is far below the calls' 8, so a listing that had to queue behind the uploads
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_TRUE(listed) << listed.error().to_json_text();
    EXPECT_TRUE((*listed)["files"].is_array()) << listed->dump();
    // Bounded waits: a call that ignored its deadline would fail the test here after 30 seconds.
    EXPECT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get()["error"]["message"], "The Ferrule upload deadline expired.");
}

// The long waits' pool has joined (the application is ending): the upload's workflow lookup is
// refused at once and the call answers the lookup's failure, instead of waiting for a request
// that never runs until the call's deadline.
TEST_F(RemoteCall, AnUploadThePoolCannotStartFailsAtOnce) {
    start_session();
    // Joined after the session start, so that only the download meets the closed pool.
    state.waits.join();
    const auto asked = std::chrono::steady_clock::now();
    auto done = call("0f8fad5b-d9cb-469f-a165-70867728950e", {"download", "--session", "s-1", "--out", "paper.pdf", "e5"}, 20s);
    // The call has 20 seconds, so an end within 15 shows that it did not simply run into its
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    // "failed" and not "unknown": the upload was never sent, so there is no doubt about its
    // effect.
    EXPECT_EQ(done["status"], "failed") << done.dump();
    EXPECT_EQ(done["error"]["code"], "BROWSER_WORKSPACE_UPLOAD_FAILED") << done.dump();
    EXPECT_EQ(done["error"]["message"], "Could not verify the current Agent workflow for Ferrule workspace upload.");
    std::size_t lookups = 0;
    for (const auto& entry : maker.get("/log")) lookups += entry["method"] == "GET";
    EXPECT_EQ(lookups, 0u);
}

// The index record of an upload as another writer may leave it: its file entry as an array of
// the three members is read like the object, and a stored workspace path with a ":" or a blank
// segment is never listed as a workspace file.
TEST_F(RemoteCall, StoredFileEntriesAndWorkspacePathsAreReadByTheirRules) {
    start_session();
    auto done = call("0f8fad5b-d9cb-469f-a165-70867728950e", {"download", "--session", "s-1", "--out", "paper.pdf", "e5"});
    ASSERT_EQ(done["status"], "completed") << done.dump();
    std::vector<std::filesystem::path> records;
    // Searched recursively, so the test does not depend on how the index arranges its folders.
    // Exactly one record is expected from the one download.
    for (const auto& e : std::filesystem::recursive_directory_iterator(app.home() / "output-index"))
        if (e.path().extension() == ".json") records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    const auto record_path = records[0];
    const json stored = json::parse(slurp(record_path));
    // Each rewrite starts from the record as first stored, so changes from earlier steps do not
    // add up.
    auto rewrite = [&](const std::function<void(json&)>& change) {
        json r = stored;
        change(r);
        std::ofstream(record_path, std::ios::trunc) << r.dump();
    };
    // Sends a files request for this task with `extra` merged in. A failed request is reported and
    // gives null, which equals neither an empty list nor a list of one.
    auto files = [&](json extra) {
        json r = {{"accountId", "acct-1"}, {"apiOrigin", maker.origin()}, {"taskId", "task-1"}};
        r.update(extra);
        auto decoded = agent::files::decode_files_request(r);
        EXPECT_TRUE(decoded);
        auto out = run(state, browser_agent_files(state, "app", "quillary://localhost/", *decoded));
        EXPECT_TRUE(out) << out.error().to_json_text();
        return out ? *out : json();
    };
    const json uploads = {{"action", "workspace_uploads"}, {"workflowId", "wf-1"}};
    // The untouched record is listed first; without this, the empty lists expected at the end
    // could come from a record that was never listed at all.
    ASSERT_EQ(files(uploads).size(), 1u);

    // The array has to give the members in this order: name, size, media type.
    rewrite([](json& r) { r["file"] = json::array({r["file"]["fileName"], r["file"]["size"], r["file"]["mediaType"]}); });
    auto listed = files({{"action", "list"}});
    ASSERT_EQ(listed["files"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["files"][0]["size"], kPdf.size());
    EXPECT_EQ(files(uploads).size(), 1u);

    // A record a newer version wrote: keys this one does not know, even repeated, and an upload
    // state that repeats a key (its last value stands) leave it in both listings.
    std::string text = stored.dump();
    ASSERT_EQ(text.front(), '{');
    text.insert(1, R"("writtenBy":"a newer version","writtenBy":{"version":2,"version":3},)");
    auto upload = text.find(R"("workspaceUpload":{)");
    ASSERT_NE(upload, std::string::npos);
    // Inserted at the front of the object, so that a state the record itself holds comes later and
    // is the one that stands.
    text.insert(upload + std::string(R"("workspaceUpload":{)").size(), R"("state":"in_flight","attempts":[1],"attempts":[1,2],)");
    std::ofstream(record_path, std::ios::trunc) << text;
    listed = files({{"action", "list"}});
    ASSERT_EQ(listed["files"].size(), 1u) << text;
    EXPECT_EQ(listed["files"][0]["callId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(files(uploads).size(), 1u) << text;
    // One of the record's own keys given twice still makes it unreadable.
    text.insert(1, R"("taskId":"task-1",)");
    std::ofstream(record_path, std::ios::trunc) << text;
    // The unreadable record is left out and the listing still succeeds, with an empty list and no
    // error.
    EXPECT_EQ(files({{"action", "list"}})["files"], json::array());

    // Besides the colon and the blank segment, an empty segment and a ".." are refused too. Only
    // the path changes each time, so it alone decides.
    for (const char* path : {"downloads:x/paper.pdf", "downloads/ /paper.pdf", "downloads//paper.pdf", "downloads/../paper.pdf"}) {
        rewrite([&](json& r) { r["workspaceUpload"]["response"]["path"] = path; });
        EXPECT_EQ(files(uploads), json::array()) << path;
    }
}

TEST_F(RemoteCall, UploadFaultsAreReportedWithoutRetryOrTokenLeak) {
    // Installed before the first call so that the lines of the session start are checked for the
    // token as well.
    set_backend_log_writer(keep_log_line);
    start_session();
    struct Case {
        json faults;
        std::string status, code, message;
    };
    // The status depends on the step that fails. A fault in the lookup gives "failed", since
    // nothing was uploaded. A fault in the upload gives "unknown", even for a 401 or an oversized
    // answer, because the file had already been sent.
    const std::vector<Case> cases = {
        {{{"workflow", {{"redirect", true}}}}, "failed", "BROWSER_WORKSPACE_UPLOAD_FAILED",
         "Could not verify the current Agent workflow for Ferrule workspace upload."},
        {{{"workflow", {{"body", "not json"}}}}, "failed", "BROWSER_WORKSPACE_UPLOAD_FAILED",
         "Could not verify the current Agent workflow for Ferrule workspace upload."},
        {{{"workflow", {{"status", 503}}}}, "failed", "BROWSER_WORKSPACE_UPLOAD_FAILED",
         "Could not verify the current Agent workflow for Ferrule workspace upload."},
        {{{"upload", {{"status", 401}}}}, "unknown", "BROWSER_WORKSPACE_UPLOAD_UNKNOWN",
         "Could not confirm the Ferrule workspace upload."},
        {{{"upload", {{"oversize", 8388608}}}}, "unknown", "BROWSER_WORKSPACE_UPLOAD_UNKNOWN",
         "Could not confirm the Ferrule workspace upload."},
        {{{"upload", {{"reset", true}}}}, "unknown", "BROWSER_WORKSPACE_UPLOAD_UNKNOWN",
         "Could not confirm the Ferrule workspace upload."},
        {{{"upload", {{"hang", 30}}}}, "unknown", "BROWSER_WORKSPACE_UPLOAD_UNKNOWN", "The Ferrule upload deadline expired."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults.dump());
        maker.set({{"faults", c.faults}});
        // A new file name and call id for each case. With a repeated id the call would be answered
        // from its stored record and never meet the fault.
        std::string name = "file" + std::to_string(++n) + ".pdf";
        auto before = maker.get("/log").size();
        // The hanging upload is held for 30 seconds and gets a 10 second deadline, so the deadline
        // comes first. The other faults end by themselves and have a full minute.
        auto result = call("up-" + std::to_string(n), {"download", "--session", "s-1", "--out", name, "e5"},
                           c.faults.contains("upload") && c.faults["upload"].contains("hang") ? 10s : 60s);
        EXPECT_EQ(result["status"], c.status) << result.dump();
        EXPECT_EQ(result["error"], (json{{"code", c.code}, {"message", c.message}}));
        // The download itself worked, so its exit code is still reported beside the upload's
        // error.
        EXPECT_EQ(result["result"]["exitCode"], 0);
        // Never sent twice.
        auto log = maker.get("/log");
        std::size_t posts = 0;
        // Counts only entries added since `before`, because the service's log runs on through all
        // the cases. A lookup fault leaves 0 posts and an upload fault 1.
        for (std::size_t i = before; i < log.size(); ++i) posts += log[i]["method"] == "POST";
        EXPECT_LE(posts, 1u);
    }
    // The redirect went nowhere: its target saw no request, so no token either; and no log line
    // carries the token.
    EXPECT_TRUE(maker.get("/recorded").empty());
    // The writer is taken out before the lines are read, and the lock covers a line still being
    // added by another thread.
    set_backend_log_writer(nullptr);
    std::lock_guard lock(g_log_mutex);
    for (const auto& line : g_log_lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(RemoteCall, CleanupOfADisabledRunStopsWhatItOwnsAndKeepsWhatItCannotVerify) {
    start_session();
    {
        std::lock_guard lock(runner->requests_mutex);
        // A pending request that was never made through tolva, so the cleanup has nothing to check
        // it against and must keep it.
        runner->pending_requests.insert("1:never-started");
    }
    runner->task_started = true;
    runner->request_stop_as("user_disabled");
    // The last argument is the reconnect flag: this cleanup works with the connection it has and
    // does not pair again.
    run(state, agent::cleanup_with_retry(state, runner, false));
    EXPECT_NE(slurp(app.home() / "calls.log").find("--json session stop s-1"), std::string::npos);
    EXPECT_TRUE(state.runtime.sessions.empty());
    {
        std::lock_guard lock(runner->claims_mutex);
        EXPECT_TRUE(runner->session_claims.empty());
        std::lock_guard requests(runner->requests_mutex);
        // What could be confirmed is settled and forgotten, while the unverified request stays.
        // That remainder is why the transport below is "disconnected" and not "closed".
        EXPECT_EQ(runner->pending_requests, (std::unordered_set<std::string>{"1:never-started"}));
    }
    auto status = runner->snapshot();
    EXPECT_EQ(status.transport, "disconnected");
    ASSERT_TRUE(status.error);
    EXPECT_EQ((*status.error)["message"], "The original pending browser request cannot be verified.");
    // The restart protection was written before and after the stops.
    auto record = disabled::read(app.home(), "acct-1", maker.origin(), "task-1", "run-1");
    // Two checks in one: that the record could be read, and that there is one for this run.
    ASSERT_TRUE(record && *record);
    EXPECT_TRUE(runner->stop_record_saved.load());
    EXPECT_TRUE(runner->needs_cleanup());

    // The request is gone for good; the next cleanup settles the rest and closes the runner.
    {
        std::lock_guard lock(runner->requests_mutex);
        runner->pending_requests.clear();
    }
    run(state, agent::cleanup_with_retry(state, runner, false));
    // With the pending request gone the runner owes nothing, so the same cleanup call now ends in
    // "closed".
    EXPECT_EQ(runner->snapshot().transport, "closed");
}

// The enable of the task's next run cleans up after the previous run within the enable's own
// deadline; here the cleanup's session stop is under way when the deadline passes. The
// abandoned cleanup gives the runtime back and settles nothing: the checkpoint stays as it was,
// nothing is published, and the previous runner still owns its session.
TEST_F(RemoteCall, ACleanupAbandonedAtTheEnablesDeadlineSavesAndPublishesNothing) {
    start_session();
    runner->task_started = true;
    // The previous run is over but still claims its session, so the enable has to clean up after
    // it before run-2 can begin.
    runner->ended = true;
    ASSERT_TRUE(state.agent.insert_current("task-1", runner, state.agent.stop_epoch(), state.agent.task_generation("task-1")));
    auto script = tolva_script();
    // The stop sleeps for 60 seconds against a limit of 3, so the deadline is sure to pass while
    // it is running.
    script["--json session stop"] = {{"sleep_ms", 60000}, {"record", true}};
    app.script(script);
    // The exit cleanup after the test stops the session with the usual script.
    struct Restore {
        // Puts the limit and the script back however the test ends, including the skip and the
        // failed assertions. Its destructor runs before TearDown, which needs the usual script.
        // The old limit is saved when `restore` is created, so that must come before the limit is
        // changed.
        const AppDir& app;
        std::chrono::milliseconds limit = agent::activation_limit();
        ~Restore() {
            agent::activation_limit() = limit;
            app.script(tolva_script());
        }
    } restore{app};
    agent::activation_limit() = 3s;
    // The file, the published state and the transport are all recorded before the enable, so that
    // any of the three changing will show.
    const auto checkpoint = slurp(app.home() / "quillary-sessions.json");
    auto published = [&] {
        std::lock_guard lock(state.info_mutex);
        return state.info.to_json_text();
    };
    const auto before = published();
    const auto transport = runner->snapshot().transport;

    agent::AgentRequest r;
    r.action = "enable";
    r.task_id = "task-1";
    r.account_id = "acct-1";
    r.api_origin = maker.origin();
    r.access_token = kToken;
    r.run_id = "run-2";
    agent::AttemptSteps steps;
    // Only the cleanup step is supplied, and it is the real one, so the enable runs it against
    // this fixture's state.
    steps.cleanup_with_retry = [this](std::shared_ptr<Runner> previous, bool reconnect) {
        return agent::cleanup_with_retry(state, std::move(previous), reconnect);
    };
    auto enabled = run(state, agent_control(state, r, steps));
    // If the stop never began, the test has not reached the case it is about. A passed deadline
    // then means a slow machine and skips the test; any other error is a real failure.
    if (logged("--json session stop") == 0) {
        ASSERT_FALSE(enabled) << enabled->dump();
        if (enabled.error().code == "BROWSER_CONNECT_TIMEOUT")
            GTEST_SKIP() << "the deadline passed before the cleanup's session stop began (a loaded machine?)";
        FAIL() << "the enable ended before the cleanup's session stop: " << enabled.error().to_json_text();
    }
    ASSERT_FALSE(enabled) << enabled->dump();
    EXPECT_EQ(enabled.error().code, "BROWSER_CONNECT_TIMEOUT");
    // The race ends once the abandoned cleanup has: whatever it would still do is done by now.
    EXPECT_EQ(slurp(app.home() / "quillary-sessions.json"), checkpoint);
    EXPECT_EQ(published(), before);
    EXPECT_EQ(runner->snapshot().transport, transport);
    EXPECT_TRUE(runner->needs_cleanup());
    // A lock left behind would block later calls as well as the shutdown in TearDown.
    EXPECT_TRUE(state.runtime_lock.try_lock()) << "the abandoned cleanup kept the runtime";
    // The enable for run-2 did not take the task over; the runner that still owes the session
    // remains current.
    EXPECT_EQ(state.agent.current("task-1"), runner);
}

// A user's disable of task-1's run-1 whose runner had already ended before it, with its session
// started earlier and its extension connection since lost (as the health check finds it).
class EndedRunnerDisable : public RemoteCall {
protected:
    struct Outcome {
        std::size_t pairings = 0;  // extension connects made by the disable
        std::size_t stops = 0;     // session stops
        std::expected<json, SkillError> result;
    };
    // `forgotten`: the runner's own claim on the session is gone; the checkpoint still lists it.
    Outcome disable(bool forgotten) {
        start_session();
        runner->task_started = true;
        EXPECT_TRUE(state.agent.insert_current("task-1", runner, state.agent.stop_epoch(), state.agent.task_generation("task-1")));
        if (forgotten) {
            std::lock_guard lock(runner->claims_mutex);
            runner->session_claims.clear();
        }
        runner->ended = true;
        {
            auto guard = run(state, state.runtime_lock.lock());
            EXPECT_TRUE(state.runtime.connection);
            // Only the shared ready flag is cleared. The connection object stays, so the runtime
            // still knows its browser but finds it unusable.
            if (state.runtime.connection) state.runtime.connection->ready->store(false);
        }
        Outcome out;
        // Counted before the disable and subtracted after it, because SetUp has already paired
        // once.
        auto before = extension.calls("browser.connect").size();
        agent::AgentRequest d;
        d.action = "disable";
        d.task_id = "task-1";
        d.account_id = "acct-1";
        d.api_origin = maker.origin();
        d.run_id = "run-1";
        out.result = run(state, agent_control(state, d, agent::default_steps(state)));
        out.pairings = extension.calls("browser.connect").size() - before;
        // No subtraction is needed here: nothing before the disable runs "--json session stop".
        out.stops = logged("--json session stop");
        return out;
    }
};

TEST_F(EndedRunnerDisable, ARunnerOwingItsSessionPairsAgainBeforeStoppingIt) {
    auto out = disable(false);
    ASSERT_TRUE(out.result) << out.result.error().to_json_text();
    // The stop needs a working connection and the old one is marked lost, so exactly one new
    // pairing is expected.
    EXPECT_EQ(out.pairings, 1u);
    EXPECT_EQ(out.stops, 1u);
    EXPECT_EQ((*out.result)["transport"], "closed");
    EXPECT_EQ((*out.result)["stop_reason"], "user_disabled");
    EXPECT_FALSE(runner->needs_cleanup());
}

TEST_F(EndedRunnerDisable, ASessionThatCannotBeStoppedIsReportedAndStaysClaimed) {
    auto script = tolva_script();
    // tolva answers properly but lists the session under "failed" and exits with 1, so the stop
    // was tried and refused.
    script["--json session stop"] = {{"stdout", R"({"stopped":[],"failed":["s-1"]})"}, {"exit", 1}, {"record", true}};
    app.script(script);
    auto out = disable(false);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().code + " " + out.result.error().message, "BROWSER_STOP_UNCONFIRMED Browser session cleanup is not confirmed.");
    // The claim must outlive the failed stop, or nothing would remain to make a later cleanup try
    // again.
    EXPECT_TRUE(runner->needs_cleanup());
    EXPECT_EQ(runner->snapshot().transport, "disconnected");
}

// Nothing of its own left to stop: the run's sessions are stopped through the daemon as they are.
TEST_F(EndedRunnerDisable, ARunnerOwingNothingHasTheRunsSessionStoppedWithoutPairing) {
    auto out = disable(true);
    ASSERT_TRUE(out.result) << out.result.error().to_json_text();
    EXPECT_EQ(out.pairings, 0u);
    EXPECT_EQ(out.stops, 1u);  // claimed again from the checkpoint
    EXPECT_EQ((*out.result)["transport"], "closed");
    EXPECT_FALSE(runner->needs_cleanup());
}

TEST_F(RemoteCall, ReconciliationForgetsOnlyWhatTheServiceHoldsExactlyAsSent) {
    const json sent = {{"type", "result"}, {"callId", "a"}, {"status", "completed"}, {"result", {{"exitCode", 1}, {"stdout", "x"}}}};
    auto stored = [](json result, std::string call, std::string run) {
        return json{{"callId", std::move(call)}, {"runId", std::move(run)}, {"result", std::move(result)}};
    };
    // The same content with its keys in another order, which must count as equal.
    json reordered = json::parse(R"({"status":"completed","result":{"stdout":"x","exitCode":1},"callId":"a","type":"result"})");
    // 1.0 against 1: equal as numbers, but not exactly what was sent.
    json fractional = sent;
    fractional["result"]["exitCode"] = 1.0;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        json r = sent;
        r["callId"] = id;
        runner->retain_result(id, "run-1", r);
    }
    auto with_id = [](json r, const char* id) {
        r["callId"] = id;
        return r;
    };
    // The service holds "a" with reordered keys, "b" with the fractional exit code, "c" under
    // another run and "e" exactly as sent. It has nothing for "d".
    maker.set({{"calls",
                {{"a", stored(reordered, "a", "run-1")},
                 {"b", stored(with_id(fractional, "b"), "b", "run-1")},
                 {"c", stored(with_id(sent, "c"), "c", "run-2")},
                 {"e", stored(with_id(sent, "e"), "e", "run-1")}}}});
    agent::reconcile_results_blocking(*runner, kToken, std::string(kCanary));
    std::set<std::string> left;
    {
        std::lock_guard lock(runner->results_mutex);
        for (const auto& [id, p] : runner->pending_results) left.insert(id);
    }
    // So "a" and "e" are forgotten. The other three stay: "b" differs in content, "c" belongs to
    // run-2, and "d" never arrived.
    EXPECT_EQ(left, (std::set<std::string>{"b", "c", "d"}));
    auto log = maker.get("/log");
    // One request for each of the five retained results, including the ones that stay.
    ASSERT_EQ(log.size(), 5u);
    std::set<std::string> asked;
    for (const auto& entry : log) {
        asked.insert(entry["path"].get<std::string>());
        EXPECT_EQ(entry["headers"]["x-canary"], kCanary);
        EXPECT_EQ(entry["headers"]["authorization"], std::string("Bearer ") + kToken);
    }
    EXPECT_TRUE(asked.contains("/api/v1/leafgate/tasks/task-1/browser-control/calls/a"));

    // Nothing retained: nothing asked.
    {
        std::lock_guard lock(runner->results_mutex);
        runner->pending_results.clear();
    }
    agent::reconcile_results_blocking(*runner, kToken, std::nullopt);
    EXPECT_EQ(maker.get("/log").size(), 5u);
    EXPECT_TRUE(agent::same_json(json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})")));
    EXPECT_FALSE(agent::same_json(json::parse("[1]"), json::parse("[1.0]")));
    // Both values have the same 64 bits, so a comparison that casts one integer type to the other
    // would wrongly call them equal.
    EXPECT_FALSE(agent::same_json(json::parse("-1"), json::parse("18446744073709551615")));
}

}  // namespace
}  // namespace desktop::automation::test
