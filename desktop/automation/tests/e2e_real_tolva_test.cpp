// The whole road of an agent task with the real programs: the application's automation (this
// test process stands in for the desktop application and drives it directly) finds tolva and
// quillary-browser-host in the build's programs folder, the scripted extension plays the
// browser through the real host and the daemon's gateway, and the fake maker service sends the
// remote calls over the control channel and takes the workspace upload.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <deque>
#include <fstream>
#include <sstream>

#include "common/base64/base64.hpp"
#include "common/http/http.hpp"
#include "desktop/automation/agent_commands.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/preview.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/tests/maker_fixture.hpp"
#include "desktop/automation/tests/support.hpp"
#include "tolva/daemon/tests/scripted_extension.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-e2e-7d41-secret";
constexpr const char* kTask = "task-e2e";
constexpr const char* kRun = "run-e2e";
constexpr const char* kAccount = "acct-e2e";
// The service names its calls by UUID; the files command lists only downloads of such calls.
constexpr const char* kDownloadCall = "0d6c1e1a-4b7e-4c55-9a51-2f0a4f6d8e31";
const std::string kPdf = std::string("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n") + '\0' + "trailer\n%%EOF\n";

// The browser side: the scripted extension in its native mode, which starts the real host as a
// browser does. Every line it writes is kept, so the steps can look back.
class Browser : public tolva::daemon::testing::ScriptedExtension {
public:
    Browser()
        : ScriptedExtension(std::vector<std::string>{SCRIPTED_EXTENSION_PY, "native", QUILLARY_BIN_DIR "/quillary-browser-host",
                                                     bridge::test::trusted(), "inst-e2e"}) {}

    // The first line, from `from` on, that matches; waits for new lines up to `limit`.
    json find(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 60s, std::size_t* from = nullptr) {
        std::size_t i = from ? *from : 0;
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; i < lines_.size(); ++i)
                if (match(lines_[i])) {
                    if (from) *from = i + 1;
                    return lines_[i];
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            auto j = next(left);
            if (j.is_null()) return nullptr;
            lines_.push_back(std::move(j));
        }
    }
    // A frame the daemon sent over the link, or one the host sent on the native streams.
    json link_frame(const std::string& method, std::chrono::milliseconds limit = 60s) {
        return find([&](const json& j) { return j["kind"] == "received" && j["frame"].value("method", "") == method; }, limit,
                    &link_seen_);
    }
    json native_frame(const std::string& method, std::chrono::milliseconds limit = 60s) {
        return find([&](const json& j) { return j["kind"] == "native" && j["frame"].value("method", "") == method; }, limit,
                    &native_seen_);
    }
    std::size_t count(const std::string& kind, const std::string& method) {
        // Whatever already arrived is read first.
        for (auto j = next(200ms); !j.is_null(); j = next(200ms)) lines_.push_back(std::move(j));
        std::size_t n = 0;
        for (const auto& j : lines_) n += j["kind"] == kind && j["frame"].value("method", "") == method;
        return n;
    }
    std::string methods() {
        std::string out;
        for (const auto& j : lines_)
            if (j.contains("frame") && j["frame"].is_object()) out += j["kind"].get<std::string>() + ":" + j["frame"].value("method", "-") + " ";
        return out;
    }
    // A command to the current link, once the link took it.
    void apply(const json& cmd) {
        send(cmd);
        EXPECT_FALSE(find([&](const json& j) { return j["kind"] == "ack" && j["cmd"] == cmd["cmd"]; }, 60s, &acks_seen_).is_null())
            << cmd.dump();
    }
    void answer_with(const std::string& method, json result) {
        apply({{"cmd", "mode"}, {"method", method}, {"mode", "answer"}, {"result", std::move(result)}});
    }

private:
    std::vector<json> lines_;
    std::size_t link_seen_ = 0, native_seen_ = 0, acks_seen_ = 0;
};

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class RealTolvaRoad : public ::testing::Test {
protected:
    RealTolvaRoad() {
        saved_supervision = agent::supervision_timings();
        saved_checks = agent::task_check_timings();
        saved_limit = agent::activation_limit();
        agent::supervision_timings().retry_unit = 200ms;
        agent::supervision_timings().retry_cap = 1000ms;
        agent::task_check_timings().replay_grace = 300ms;
        // A loaded machine starts the daemon and the interpreters slowly: the limits stay generous.
        agent::activation_limit() = 120s;
        timings().readiness = 60s;
        timings().pairing_limit = 90s;
        timings().host_window = 10s;
        // tolva gets the product's time to pass a cancel on before it is killed.
        timings().kill_grace = 5s;
        // The product's lease renewal: the run is short, no renewal needs to happen in it.
        timings().lease_period = Timings{}.lease_period;
        timings().recovery_period = Timings{}.recovery_period;

        char tmpl[] = "/tmp/quillary-e2e-XXXXXX";
        data_ = ::mkdtemp(tmpl);
        host_.current_exe = []() -> std::expected<fs::path, std::error_code> { return fs::path(QUILLARY_BIN_DIR) / "quillary"; };
        auto data = data_;
        host_.data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
        host_.asset_scheme = "quillary";

        json running = {{"success", true}, {"data", {{"id", kTask}, {"type", "universal_run"}, {"status", "running"}}}};
        maker.call({{"op", "route"}, {"path", std::string("/api/v1/leafgate/tasks/") + kTask}, {"json", running}});
        maker.call({{"op", "route"},
                    {"path", std::string("/api/v1/leafgate/tasks/") + kTask + "/activities/stream"},
                    {"body", std::string("event: browser_state\ndata: {\"taskId\":\"") + kTask + "\",\"runId\":\"" + kRun +
                                 "\",\"connection\":{\"clientConnected\":false}}\n\n"}});
        json workflow = {{"success", true},
                         {"data", {{"workflowId", "wf-e2e"}, {"runTask", {{"id", kTask}, {"workflowId", "wf-e2e"}, {"type", "universal_run"}, {"status", "running"}}}}}};
        maker.call({{"op", "route"}, {"path", std::string("/api/v1/leafgate/workflows/by-task/") + kTask}, {"json", workflow}});
        maker.call({{"op", "handshake"},
                    {"commands", {"session.start", "session.stop", "navigate", "screenshot", "download", "wait-for-element"}},
                    {"connection", "conn-e2e"}});
        maker.call({{"op", "auto_ack"}, {"on", true}});
        common::http::Request answer;
        answer.method = "POST";
        answer.url = maker.origin() + "/__upload_answer";
        answer.body = json{{"data", {{"taskId", kTask}, {"source_id", kTask}, {"path", "downloads"}, {"bucket", "workspace"}}}}.dump();
        auto set = common::http::Client().fetch(answer);
        EXPECT_TRUE(set && set->first.status == 200);
    }
    ~RealTolvaRoad() override {
        agent::supervision_timings() = saved_supervision;
        agent::task_check_timings() = saved_checks;
        agent::activation_limit() = saved_limit;
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    std::expected<json, SkillError> control(FerruleState& state, agent::AgentRequest r) {
        return asio::co_spawn(state.executor(), agent_control(state, std::move(r), agent::default_steps(state)), asio::use_future).get();
    }
    agent::AgentRequest request(const std::string& action) {
        agent::AgentRequest r;
        r.action = action;
        r.account_id = kAccount;
        r.api_origin = maker.origin();
        r.task_id = kTask;
        r.run_id = kRun;
        return r;
    }
    // One remote call as the service sends it; its result as the service receives it.
    json remote(const std::string& call_id, const std::vector<std::string>& argv, std::chrono::seconds left = 120s) {
        send_command(call_id, argv, left);
        return result_of(call_id);
    }
    void send_command(const std::string& call_id, const std::vector<std::string>& argv, std::chrono::seconds left = 120s) {
        json m = {{"type", "command"}, {"callId", call_id}, {"runId", kRun}, {"argv", argv},
                  {"deadlineAt", rfc3339(std::chrono::system_clock::now() + left)}};
        ASSERT_EQ(maker.send(m), (json{{"ok", true}}));
    }
    json result_of(const std::string& call_id) {
        for (;;) {
            auto got = maker.recv("result", 120);
            if (!got.contains("message")) return got;
            if (got["message"]["callId"] == call_id) return got["message"];
        }
    }
    json uploads() {
        common::http::Request r;
        r.url = maker.origin() + "/__uploads";
        auto got = common::http::Client().fetch(r);
        return got ? json::parse(got->second) : json();
    }
    std::size_t upload_posts() {
        std::size_t n = 0;
        auto log = maker.call({{"op", "log"}});
        for (const auto& e : log["log"])
            n += e["method"] == "POST" && e["path"].get<std::string>().ends_with("/universal-agent/upload-path");
        return n;
    }
    std::vector<std::string> output_folders(const fs::path& home) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home, ec))
            if (e.path().filename().string().starts_with("agent-output-")) out.push_back(e.path().filename());
        return out;
    }

    agent::SupervisionTimings saved_supervision;
    agent::TaskCheckTimings saved_checks;
    std::chrono::milliseconds saved_limit{};
    ShortTimings short_timings;
    bridge::test::TempHome home;  // the browser host's discovery folder lives in HOME
    fs::path data_;
    Host host_;
    FakeMaker maker{E2E_MAKER_PY};
};

TEST_F(RealTolvaRoad, AnAgentTaskDrivesTheBrowserThroughTheRealProgramsFromEnableToExit) {
    Browser browser;
    // The host is up once it answered the extension's hello: its discovery file is written.
    auto hello = browser.find([](const json& j) { return j["kind"] == "native"; });
    ASSERT_FALSE(hello.is_null());
    ASSERT_TRUE(hello["frame"].contains("result")) << hello.dump();

    // The application; it restarts once on the way.
    std::deque<FerruleState> apps;
    FerruleState* app = &apps.emplace_back(host_);
    // A step that fails still leaves no daemon behind.
    struct Exit {
        FerruleState*& app;
        ~Exit() {
            if (app->runtime.daemon) run(*app, shutdown(*app));
        }
    } exit_guard{app};
    auto paths = app->paths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->executable, fs::path(QUILLARY_BIN_DIR) / "tolva");

    // 1. Enabling pairs the browser through the host and the daemon's gateway and registers.
    auto enable = request("enable");
    enable.access_token = kToken;
    enable.canary = "grey";
    enable.activation_id = "act-e2e";
    auto enabled = control(*app, enable);
    ASSERT_TRUE(enabled) << enabled.error().to_json_text();
    EXPECT_EQ((*enabled)["transport"], "registered");
    EXPECT_EQ((*enabled)["connection_id"], "conn-e2e");
    auto connect = browser.native_frame("browser.connect");
    ASSERT_FALSE(connect.is_null());
    EXPECT_TRUE(connect["frame"]["params"]["pairingUrl"].get<std::string>().starts_with("ws://127.0.0.1:"));
    EXPECT_EQ(connect["frame"]["params"]["accountId"], kAccount);
    auto link = browser.find([](const json& j) { return j["kind"] == "handshake"; });
    ASSERT_FALSE(link.is_null());
    EXPECT_FALSE(link["reply"].contains("error")) << link.dump();
    EXPECT_EQ(maker.recv("hello")["message"]["tolvaVersion"], "0.4.1");
    auto log = maker.call({{"op", "log"}})["log"];
    auto upgrade = std::find_if(log.begin(), log.end(), [](const json& e) { return e["upgrade"] == true; });
    ASSERT_NE(upgrade, log.end());
    EXPECT_EQ((*upgrade)["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ((*upgrade)["headers"]["sec-websocket-protocol"], "quillary.browser.v1");
    EXPECT_EQ((*upgrade)["headers"]["x-canary"], "grey");
    auto runner = app->agent.current(kTask);
    ASSERT_TRUE(runner);
    int daemon_pid = 0;
    std::string browser_id;
    {
        auto guard = run(*app, app->runtime_lock.lock());
        ASSERT_TRUE(app->runtime.daemon);
        EXPECT_TRUE(app->runtime.daemon->server);
        daemon_pid = app->runtime.daemon->child.pid();
        ASSERT_TRUE(app->runtime.connection);
        browser_id = app->runtime.connection->browser_id;
    }

    // 2. The task's own session, a page and a screenshot of it.
    constexpr int kWindow = 41;
    browser.answer_with("tool.session_start", {{"agent_window_id", kWindow}});
    auto started = remote("c-start", {"session", "start"});
    ASSERT_EQ(started["status"], "completed") << started.dump();
    EXPECT_EQ(started["result"]["exitCode"], 0) << started.dump();
    auto session_start = browser.link_frame("tool.session_start");
    ASSERT_FALSE(session_start.is_null());
    EXPECT_EQ(session_start["frame"]["params"]["browser_instance_id"], browser_id);
    std::string session;
    {
        auto guard = run(*app, app->runtime_lock.lock());
        ASSERT_EQ(app->runtime.sessions.size(), 1u);
        ASSERT_TRUE(app->runtime.sessions[0].id);
        session = *app->runtime.sessions[0].id;
        EXPECT_EQ(app->runtime.sessions[0].agent_owner, (SessionOwner{kTask, kRun}));
    }

    const json navigate_answer = {{"tab_id", 7}, {"url", "https://example.org/paper"}, {"title", "Paper"}, {"reached", "load"}};
    browser.answer_with("tool.navigate", navigate_answer);
    auto navigated = remote("c-nav", {"navigate", "--session", session, "https://example.org/paper"});
    ASSERT_EQ(navigated["status"], "completed") << navigated.dump();
    EXPECT_EQ(navigated["result"]["exitCode"], 0) << navigated.dump();
    EXPECT_EQ(browser.link_frame("tool.navigate")["frame"]["params"]["session_id"], session);

    const std::string png = png_of(1600, 1200);
    const json screenshot_answer = {
        {"image_base64", common::base64::encode(png)}, {"width", 1600}, {"height", 1200}, {"format", "png"}, {"tab_id", 7}};
    browser.answer_with("tool.screenshot", screenshot_answer);
    auto shot = remote("c-shot", {"screenshot", "--session", session, "--out", "page.png"});
    ASSERT_EQ(shot["status"], "completed") << shot.dump();
    EXPECT_EQ(shot["result"]["exitCode"], 0) << shot.dump();
    ASSERT_EQ(shot["result"]["localFiles"].size(), 1u) << shot.dump();
    EXPECT_EQ(shot["result"]["localFiles"][0]["mediaType"], "image/png");
    EXPECT_EQ(shot["result"]["localFiles"][0]["size"], png.size());

    // 3. A download lands, is registered and uploaded byte for byte.
    browser.apply({{"cmd", "background_pdf"}, {"name", "paper.pdf"}, {"base64", common::base64::encode(kPdf)}, {"chunk", 16}});
    const std::vector<std::string> download{"download", "@e5", "--session", session, "--out", "paper.pdf"};
    auto downloaded = remote(kDownloadCall, download);
    ASSERT_EQ(downloaded["status"], "completed") << downloaded.dump();
    EXPECT_FALSE(downloaded.contains("error")) << downloaded.dump();
    ASSERT_EQ(downloaded["result"]["localFiles"].size(), 1u) << downloaded.dump();
    EXPECT_EQ(downloaded["result"]["localFiles"][0]["size"], kPdf.size());
    EXPECT_EQ(uploads(), (json{{"paper.pdf", hex(kPdf)}}));
    EXPECT_EQ(upload_posts(), 1u) << maker.call({{"op", "log"}}).dump();
    EXPECT_EQ(browser.count("received", "tool.download"), 1u);

    // The application restarts; the service replays the call on the new run of the task's
    // runner. The recorded result comes back, without a second tool call or upload.
    run(*app, shutdown(*app));
    app->stop();
    for (int i = 0; i < 1000 && alive(daemon_pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(daemon_pid));
    app = &apps.emplace_back(host_);
    enable.activation_id = "act-e2e-2";
    auto again = control(*app, enable);
    ASSERT_TRUE(again) << again.error().to_json_text();
    EXPECT_EQ((*again)["transport"], "registered");
    runner = app->agent.current(kTask);
    ASSERT_TRUE(runner);
    EXPECT_EQ(maker.call({{"op", "wait_connection"}, {"count", 2}, {"timeout", 60}})["connections"], 2);
    auto replayed = remote(kDownloadCall, download);
    EXPECT_EQ(replayed, downloaded);
    EXPECT_EQ(browser.count("received", "tool.download"), 1u);
    EXPECT_EQ(upload_posts(), 1u);
    {
        auto guard = run(*app, app->runtime_lock.lock());
        ASSERT_TRUE(app->runtime.daemon);
        daemon_pid = app->runtime.daemon->child.pid();
    }

    // 4. The files command lists the registered PDF and reads it back.
    auto files = [&](json r) {
        auto decoded = agent::files::decode_files_request(r);
        EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
        auto out = asio::co_spawn(app->executor(), browser_agent_files(*app, "app", "quillary://localhost/", *decoded), asio::use_future).get();
        EXPECT_TRUE(out) << out.error().to_json_text();
        return out ? *out : json();
    };
    auto listed = files({{"action", "list"}, {"accountId", kAccount}, {"apiOrigin", maker.origin()}, {"taskId", kTask}});
    ASSERT_EQ(listed["files"].size(), 1u) << listed.dump();
    const auto& entry = listed["files"][0];
    EXPECT_EQ(entry["mediaType"], "application/pdf");
    EXPECT_EQ(entry["size"], kPdf.size());
    EXPECT_EQ(entry["callId"], kDownloadCall);
    auto read = files({{"action", "read"}, {"accountId", kAccount}, {"apiOrigin", maker.origin()}, {"taskId", kTask},
                       {"runId", kRun}, {"callId", kDownloadCall}, {"fileId", entry["fileId"]}, {"offset", 0}});
    EXPECT_EQ(read["eof"], true) << read.dump();
    auto bytes = common::base64::decode(read.value("dataBase64", ""));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPdf);

    // 5. A preview frame of the page the new runner opened: the PNG screenshot comes back as an
    // 800 x 600 JPEG. The browser kept the task's session and its window across the restart;
    // the new link answers as the first did.
    browser.answer_with("tool.session_resume", {{"agent_window_id", kWindow}});
    browser.answer_with("tool.navigate", navigate_answer);
    browser.answer_with("tool.screenshot", screenshot_answer);
    auto renavigated = remote("c-nav-2", {"navigate", "--session", session, "https://example.org/paper"});
    ASSERT_EQ(renavigated["status"], "completed") << renavigated.dump();
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(runner->preview_mutex);
        revision = runner->preview.page_revision;
    }
    preview::Request preview_request{kTask, kAccount, maker.origin(), kRun, "act-e2e-2", "conn-e2e", revision};
    json frame;
    // A capture is taken at most every 2 seconds; the screenshot export above may have been the last.
    for (int i = 0; i < 20 && !frame.is_object(); ++i) {
        frame = run(*app, preview::capture(*app, preview_request, data_ / "cache"));
        if (!frame.is_object()) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(frame.is_object()) << "no preview frame";
    EXPECT_EQ(frame["revision"], revision);
    auto jpeg = common::base64::decode(frame["image_base64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    std::string jpeg_bytes(jpeg->begin(), jpeg->end());
    auto sof = jpeg_bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    auto be16 = [&](std::size_t at) {
        return (static_cast<unsigned char>(jpeg_bytes[at]) << 8) | static_cast<unsigned char>(jpeg_bytes[at + 1]);
    };
    EXPECT_EQ(be16(sof + 5), 600);
    EXPECT_EQ(be16(sof + 7), 800);

    // 6. A wait the service cancels reaches the browser as a cancel of that very call.
    browser.apply({{"cmd", "mode"},
                   {"method", "tool.wait_for_element"},
                   {"mode", "silent"},
                   {"on_cancel", {{"code", "cancelled"}, {"message", "The wait was cancelled."}}}});
    send_command("c-wait", {"wait-for-element", "#never", "--session", session, "--timeout", "5m"});
    auto waiting = browser.link_frame("tool.wait_for_element");
    ASSERT_FALSE(waiting.is_null());
    ASSERT_EQ(maker.send({{"type", "cancel"}, {"callId", "c-wait"}}), (json{{"ok", true}}));
    auto cancel = browser.link_frame("cancel");
    ASSERT_FALSE(cancel.is_null());
    EXPECT_EQ(cancel["frame"]["params"]["rpc_id"], waiting["frame"]["id"]) << cancel.dump() << waiting.dump();
    auto cancelled = result_of("c-wait");
    EXPECT_EQ(cancelled["status"], "unknown") << cancelled.dump();

    // 7. The user disables the run: bye to the service, and the task's session stops in the browser.
    auto disabled = control(*app, request("disable"));
    ASSERT_TRUE(disabled) << disabled.error().to_json_text();
    EXPECT_EQ((*disabled)["stop_reason"], "user_disabled");
    EXPECT_FALSE(disabled->contains("error") && !(*disabled)["error"].is_null()) << disabled->dump();
    EXPECT_EQ(maker.recv("bye")["message"]["reason"], "user_disabled");
    auto stopped = browser.link_frame("tool.session_stop");
    ASSERT_FALSE(stopped.is_null()) << browser.methods();
    EXPECT_TRUE(runner->ended.load());
    EXPECT_FALSE(runner->needs_cleanup());
    {
        auto guard = run(*app, app->runtime_lock.lock());
        EXPECT_TRUE(app->runtime.sessions.empty());
    }

    // 8. Exit: the lease is suspended at the host, the daemon stops, no call folder is left.
    run(*app, shutdown(*app));
    EXPECT_FALSE(app->runtime.daemon);
    EXPECT_FALSE(browser.native_frame("browser.suspend").is_null());
    for (int i = 0; i < 1000 && alive(daemon_pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(daemon_pid));
    EXPECT_TRUE(output_folders(paths->home).empty());
    app->stop();
}

}  // namespace
}  // namespace desktop::automation::test
