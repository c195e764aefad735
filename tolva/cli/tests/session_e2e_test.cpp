// The session, status, browsers, request-help and cooperate commands as a person types them:
// the real tolva binary, each command its own process, against the real daemon (run here with
// shortened windows) and the scripted extension, in a temporary home.

#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "run_tolva.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tests/scripted_extension.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/ipc_client/connection.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tolva::daemon::testing::ScriptedExtension;
using tolva_test::Outcome;

// Wraps the scripted extension so that a test can set its answers per method and read back what
// the daemon sent. The constructor does not return before the handshake has been seen or the wait
// for it has failed, so a test that holds one can issue commands at once.
class Extension : public ScriptedExtension {
public:
    // The default protocol equals the one the daemon reports in the status test, so an extension
    // made without the third argument raises no version note. Passing "1.7" is how a test provokes
    // the skew.
    Extension(std::uint16_t port, std::string instance, std::string protocol = "1.8")
        : ScriptedExtension(TOLVA_SCRIPTED_EXTENSION, port, std::move(instance), std::move(protocol)) {
        // wait_for gives null when no handshake came. The result is kept in a flag rather than
        // asserted here, and the fixture's extension() turns it into a test failure.
        handshake_ok = !wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null();
    }
    // Sets a standing answer for the method: it serves each later call until another mode command
    // for that method replaces it. Set it before running the command, because the command waits
    // for this reply.
    void answer_with(const std::string& method, json result) {
        command({{"cmd", "mode"}, {"method", method}, {"mode", "answer"}, {"result", std::move(result)}});
    }
    // The same mode command as answer_with, carrying "error" in place of "result", so the daemon
    // receives a failed call. It also stands until replaced, which lets one setting serve two runs
    // of a command.
    void fail_with(const std::string& method, json error) {
        command({{"cmd", "mode"}, {"method", method}, {"mode", "answer"}, {"error", std::move(error)}});
    }
    // The params of the next frame the daemon sent with this method.
    json params_of(const std::string& method) {
        // received() hands out frames of a method in the order they came and moves past each one,
        // so repeated calls walk through successive commands. When no frame came, the null is
        // passed on and a comparison on it fails.
        auto j = received(method);
        return j.is_null() ? j : j["frame"]["params"];
    }
    bool handshake_ok = false;
};

// Runs the daemon on a thread of the test process and the CLI as separate processes, both pointed
// at a temporary home under root_. A test calls start() first, since extension() needs the port
// and raw_call() the socket path that start() reads into record_.
class LiveCli : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tolva_test::make_temp_dir("tvc");
        ASSERT_FALSE(root_.empty());
        ::setenv("TOLVA_HOME", (root_ / "tolva").c_str(), 1);
    }
    void TearDown() override {
        // The thread is joinable only if run_daemon launched it. Without this check a test that
        // never started a daemon would send SIGTERM to a process with nothing to handle it, and
        // end the whole run.
        if (thread_.joinable()) {
            ::kill(::getpid(), SIGTERM);
            // The join comes before the environment is restored and the home removed, because the
            // daemon thread may still use both until it returns. A std::thread destroyed while
            // joinable would also terminate the process.
            thread_.join();
        }
        // An empty optional means the variable was not set at all, which is different from set to
        // an empty string, so it is unset again rather than given a value. The list is empty
        // unless the test called use_home().
        for (auto& [name, value] : saved_env_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The daemon of this test finds its home through HOME, as a user's does; both variables come
    // back when the test ends.
    void use_home(const fs::path& home) {
        // Both values are saved before either is changed. They are copied into strings because the
        // pointer from getenv may no longer hold after a later setenv.
        for (const char* name : {"HOME", "TOLVA_HOME"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("TOLVA_HOME");
    }
    void start(tolva::daemon::ForegroundOptions o = {}) {
        // Set here for each test that uses start(), whatever the caller passed; other options,
        // such as unresponsive_after, go through as given.
        o.browser_wait = 3s;
        // run_daemon has already recorded the failure, so this returns without a second message
        // and leaves record_ at its zero values.
        if (!run_daemon(o, root_ / "tolva")) return;
        auto r = tolva::daemon::info::read();
        // Two separate failures are told apart: the read itself went wrong, or it succeeded and
        // found no record.
        ASSERT_TRUE(r && *r) << (r ? "no record" : r.error().chain());
        record_ = **r;
    }
    // Runs the daemon of `home` in this process; whether its record appeared. The daemon takes
    // its stop signals before it writes the record, so from then on the signal that ends the
    // test reaches the daemon's handling, not the signal's default action, which ends the process.
    bool run_daemon(tolva::daemon::ForegroundOptions o, const fs::path& home) {
        // Port 0 lets the system choose a free port, so tests do not collide with a daemon already
        // running. The port chosen is known only from the record, which is why start() reads it
        // before any extension connects.
        o.ws_port = 0;
        std::error_code ec;
        fs::create_directories(home, ec);
        fs::permissions(home, fs::perms::owner_all, ec);
        // The options are captured by value, since the thread outlives this call and its parameter
        // o.
        thread_ = std::thread([o] { (void)tolva::daemon::run_serve_blocking(o, 2); });
        bool started = tolva::daemon::testing::wait_for_file(home, "daemon.json");
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a bool. The caller decides whether to go on.
        EXPECT_TRUE(started) << "the daemon did not start";
        return started;
    }
    // Needs start() to have filled record_. The test holds the result as a local, so the extension
    // is destroyed at the end of the test body, before TearDown stops the daemon.
    std::unique_ptr<Extension> extension(const std::string& instance, const std::string& protocol = "1.8") {
        auto e = std::make_unique<Extension>(record_.ws_port, instance, protocol);
        EXPECT_TRUE(e->handshake_ok);
        return e;
    }
    // Runs one command as its own process and collects its exit code, stdout and stderr. The
    // browser wait setting is added to whatever the caller passes; tests that run on a terminal
    // bypass this helper and must supply it themselves.
    Outcome tolva(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("TOLVA_BROWSER_WAIT_MS=0");
        return tolva_test::run_tolva(args, root_, env);
    }
    std::string start_session(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"session", "start"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto o = tolva(args);
        EXPECT_EQ(o.code, 0) << o.err;
        // A plain start prints the id and a newline, so the last character is cut: "abcd\n" gives
        // "abcd". Empty output is checked first, as size() - 1 would wrap around on it.
        return o.out.empty() ? "" : o.out.substr(0, o.out.size() - 1);
    }
    // Talks to the daemon's socket directly, one line out and one line back, for requests that
    // have to reach the daemon exactly as written. Gives null when connecting, writing within 5 s
    // or reading within 10 s fails, so the caller's comparison fails.
    json raw_call(const std::string& line) {
        auto conn = tolva::ipc_client::connect_socket(record_.sock_path);
        if (!conn || !conn->write_all(line + "\n", 5000ms)) return nullptr;
        auto reply = conn->read_line(10000ms);
        return reply && !reply->empty() ? json::parse(*reply) : json(nullptr);
    }

    fs::path root_;
    std::thread thread_;
    tolva::daemon::DaemonInfo record_{};
    // Name and former value of each variable that use_home() changed; no value means it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Builds a token from a time in milliseconds since the epoch, a colon and a UUID-shaped text. With
// the clock at 1700000000000 and the default 60 s, the first part is 1700000060000.
std::string request_token(std::chrono::milliseconds ahead = 60s) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    static int n = 0;
    // The counter lives across calls, so tokens made in the same millisecond still differ. Taking
    // it modulo 10 adds exactly one digit, which keeps the last group at twelve characters; the
    // digit repeats after ten tokens, when the time part has to tell them apart.
    return std::to_string((now + ahead).count()) + ":6f1c2a4e-93b7-4d1e-8a55-0c7d2e9b41a" + std::to_string(n++ % 10);
}

TEST_F(LiveCli, TheMainRoadAsAUserTypesIt) {
    start();
    auto ext = extension("inst-main");
    auto session = start_session();
    // regex_match must cover the whole text, so a stray newline or any extra output on stdout
    // would fail here too.
    EXPECT_TRUE(std::regex_match(session, std::regex("[a-z]{4}"))) << session;
    auto sent = ext->params_of("tool.session_start");
    EXPECT_EQ(sent["focused"], false);
    // No --browser was given: with a single browser connected the daemon picks it and names it in
    // the params.
    EXPECT_EQ(sent["browser_instance_id"], "inst-main");

    ext->answer_with("tool.navigate", {{"tab_id", 7}, {"url", "https://example.org/"}, {"reached", "load"}});
    auto nav = tolva({"navigate", "https://example.org/", "--session", session});
    EXPECT_EQ(nav.code, 0) << nav.err;
    EXPECT_EQ(ext->params_of("tool.navigate")["session_id"], session);

    const std::string tree = "- heading \"Example\" [ref=e1]\n  - link \"More\" [ref=e2]";
    ext->answer_with("tool.snapshot", {{"text", tree}, {"ref_count", 2}, {"tab_id", 7}});
    auto snap = tolva({"snapshot", "--session", session});
    EXPECT_EQ(snap.code, 0) << snap.err;
    // The tree is printed as it came, with one newline added at the end.
    EXPECT_EQ(snap.out, tree + "\n");

    ext->answer_with("tool.click", {{"tab_id", 7}, {"used_ref", "e2"}, {"x", 10}, {"y", 20}});
    auto click = tolva({"click", "@e2", "--session", session});
    EXPECT_EQ(click.code, 0) << click.err;
    EXPECT_TRUE(click.out.starts_with("click ok tab=7")) << click.out;
    auto click_json = tolva({"--json", "click", "@e2", "--session", session});
    EXPECT_EQ(json::parse(click_json.out)["tab_id"], 7);

    auto listed = tolva({"session", "list"});
    // Columns are padded to the widest cell plus two spaces. SESSION has 7 characters, so the
    // four-letter id gets 5 spaces; inst-main has 9, so BROWSER gets 4. The window number 101 is
    // the scripted extension's first; the next session below gets 102.
    EXPECT_EQ(listed.out, "SESSION  BROWSER    AGENT WINDOW\n" + session + "     inst-main  101\n");

    // A tab the browser cannot give back leaves the session running: one line per failure.
    ext->answer_with("tool.session_stop",
                     {{"returned_tab_ids", json::array()},
                      {"return_failures", json::array({{{"tab_id", 3}, {"code", "not_found"}, {"message", "gone"}}})}});
    auto partial = tolva({"session", "stop", session});
    EXPECT_EQ(partial.code, 3);
    EXPECT_EQ(partial.out, "");
    // Text mode spells codes as NotFound and CdpFailed, and puts the line for the tab before the
    // one for the session. Nothing was stopped, so stdout stays empty.
    EXPECT_EQ(partial.err, "failed to return borrowed tab 3: NotFound - gone\nfailed to stop " + session +
                               ": CdpFailed - failed to return borrowed tabs during session stop (1 failure(s)); session "
                               "left running\n");
    // The same stop can be repeated because the session was left running and the extension's
    // answer still stands. In JSON mode the failures move to stdout, with codes in their wire
    // spelling: cdp_failed, not_found.
    auto partial_json = tolva({"--json", "session", "stop", session});
    EXPECT_EQ(partial_json.code, 3);
    EXPECT_EQ(partial_json.err, "");
    auto pj = json::parse(partial_json.out);
    EXPECT_EQ(pj["failed"][0]["code"], "cdp_failed");
    EXPECT_EQ(pj["return_failures"][0]["code"], "not_found");
    EXPECT_EQ(pj["stopped"], json::array());

    // Replacing the answer with one that has no failures lets the third stop of the same session
    // succeed.
    ext->answer_with("tool.session_stop", {{"returned_tab_ids", {4, 9}}, {"return_failures", json::array()}});
    auto stop = tolva({"session", "stop", session});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "stopped " + session + "\nreturned borrowed tabs: [4, 9]\n");
    EXPECT_EQ(stop.err, "");
    // The session is gone after the successful stop, so naming it again is an error with exit code
    // 1, not a silent success.
    auto again = tolva({"session", "stop", session});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.starts_with("error: requested resource does not exist\n")) << again.err;

    EXPECT_EQ(tolva({"session", "list"}).out, "(no active sessions)\n");
    EXPECT_EQ(tolva({"--json", "session", "list"}).out, "[]\n");
    auto none = tolva({"session", "stop"});
    // Exit code 2 marks wrong usage, apart from 1 for a missing session and 3 for a failed browser
    // operation.
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("session stop requires SESSION_ID or --all"), std::string::npos);
    EXPECT_EQ(none.err.find("hint:"), std::string::npos) << none.err;

    // JSON start: every member, an absent interaction printed as null.
    auto started = tolva({"--json", "session", "start", "--focus", "--name", "task"});
    ASSERT_EQ(started.code, 0) << started.err;
    auto s = json::parse(started.out);
    EXPECT_EQ(s["browser_instance_id"], "inst-main");
    EXPECT_EQ(s["agent_window_id"], 102);
    EXPECT_TRUE(s["interaction"].is_null());
    EXPECT_EQ(started.err, "");
    // The first session_start frame was taken near the top of this test, so this reads the frame
    // of the --focus start.
    EXPECT_EQ(ext->params_of("tool.session_start")["focused"], true);
    auto all = tolva({"--json", "session", "stop", "--all"});
    EXPECT_EQ(json::parse(all.out)["stopped"], json::array({s["session_id"]}));
}

// Follows a prepared request through its states: prepared, ready once a start has used the token,
// active once claimed, closed once cancelled. A second token then takes the resume path, where
// cancelling an unclaimed session must not stop it in the browser.
TEST_F(LiveCli, RecoverableStartsArePreparedClaimedResumedAndCancelled) {
    start();
    auto ext = extension("inst-r");
    auto token = request_token();
    auto prepared = tolva({"session", "request", token, "--prepare"});
    ASSERT_EQ(prepared.code, 0) << prepared.err;
    EXPECT_EQ(json::parse(prepared.out)["state"], "prepared");
    // The request command prints indented JSON even without --json.
    EXPECT_TRUE(prepared.out.starts_with("{\n  \"")) << prepared.out;

    auto session = start_session({"--request-id=" + token, "--browser=inst-r"});
    // Without an action flag the command reports the state and leaves it unchanged, so the claim
    // that follows still finds the request ready.
    EXPECT_EQ(json::parse(tolva({"session", "request", token}).out)["state"], "ready");
    auto claimed = tolva({"session", "request", token, "--claim"});
    auto c = json::parse(claimed.out);
    EXPECT_EQ(c["state"], "active");
    EXPECT_EQ(c["session"]["session_id"], session);
    auto cancelled = tolva({"session", "request", token, "--cancel"});
    EXPECT_EQ(json::parse(cancelled.out)["state"], "closed") << cancelled.out;
    // This session had been claimed, so cancelling it does reach the extension. Reading the frame
    // here also removes it from the queue; otherwise the later check that no stop was sent would
    // find this one.
    EXPECT_FALSE(ext->received("tool.session_stop").is_null());

    // A token nobody prepared is refused by the daemon with its own words.
    auto unprepared = tolva({"session", "start", "--request-id", request_token()});
    EXPECT_EQ(unprepared.code, 1);
    EXPECT_NE(unprepared.err.find("request is not prepared or the daemon restarted"), std::string::npos) << unprepared.err;
    EXPECT_EQ(tolva({"session", "request", "r", "--prepare", "--claim"}).code, 1);

    // Resume: the extension still holds the session and its window.
    auto resume_token = request_token();
    ASSERT_EQ(tolva({"session", "request", resume_token, "--prepare"}).code, 0);
    // The window number in a resumed session comes from the extension's answer, so 55 shows up in
    // both the start's output and the list.
    ext->answer_with("tool.session_resume", {{"agent_window_id", 55}});
    auto resumed = tolva({"--json", "session", "start", "--request-id", resume_token, "--resume-session", "wxyz",
                          "--browser", "inst-r"});
    ASSERT_EQ(resumed.code, 0) << resumed.err << resumed.out;
    auto r = json::parse(resumed.out);
    EXPECT_EQ(r["session_id"], "wxyz");
    EXPECT_EQ(r["agent_window_id"], 55);
    // The whole object is compared: the session id travels alone, without the browser id or any
    // window option.
    EXPECT_EQ(ext->params_of("tool.session_resume"), json({{"session_id", "wxyz"}}));
    EXPECT_NE(tolva({"session", "list"}).out.find("wxyz     inst-r   55"), std::string::npos);
    // An unclaimed resume is let go without asking the extension to stop it.
    auto dropped = tolva({"session", "request", resume_token, "--cancel"});
    EXPECT_EQ(json::parse(dropped.out)["state"], "closed");
    // Proving that no frame came means waiting for one; 500 ms bounds that wait.
    EXPECT_TRUE(ext->received("tool.session_stop", 500ms).is_null());
    EXPECT_EQ(tolva({"session", "list"}).out, "(no active sessions)\n");

    // A resume needs a prepared start: the plain method refuses it before any browser is asked.
    auto plain = raw_call(R"({"id":"p","method":"session.start","params":{"resume_session_id":"wxyz","browser_instance_id":"inst-r"}})");
    EXPECT_EQ(plain["error"]["message"], "resume requires a prepared request, browser id and session id; window options are not supported");
    auto bad_token = request_token();
    ASSERT_EQ(tolva({"session", "request", bad_token, "--prepare"}).code, 0);
    // The token is prepared first so that the refusal can only concern the session id. ABCD has
    // four letters, but ids are lowercase, as the pattern in the first test shows.
    auto bad = tolva({"session", "start", "--request-id", bad_token, "--resume-session", "ABCD", "--browser", "inst-r"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("resume_session_id must be a four-letter session id"), std::string::npos) << bad.err;
}

TEST_F(LiveCli, StatusReportsTheDaemonAndAVersionSkew) {
    start();
    // Protocol 1.7 against the 1.8 of the CLI: different, yet still accepted, so status succeeds
    // and adds a note.
    auto ext = extension("inst-old", "1.7");
    auto text = tolva({"status"});
    ASSERT_EQ(text.code, 0) << text.err;
    // The comparison stops at the start of the pid value, since the pid and the lines that depend
    // on the run differ each time.
    EXPECT_TRUE(text.out.starts_with("daemon version      0.4.1\nprotocol version    1.8\npid                 ")) << text.out;
    EXPECT_NE(text.out.find("\nbrowsers connected  1\nactive sessions     0\n"), std::string::npos) << text.out;
    // The note goes to stderr, which leaves stdout with the plain table. The escapes are bold,
    // yellow and reset; the three bytes E2 80 94 are a long dash in UTF-8.
    EXPECT_EQ(text.err,
              "\x1b[1m\x1b[33mnote:\x1b[0m 1 browser(s) report a different protocol version; still usable \xE2\x80\x94 "
              "continue, and run `tolva update` soon\x1b[0m\n"
              "  inst-old (Test) \xE2\x80\x94 protocol ext 1.7 vs CLI 1.8 (app ext v1.2.3, CLI v0.4.1) \xE2\x80\x94 still "
              "usable; please upgrade\n");
    auto js = tolva({"--json", "status"});
    ASSERT_EQ(js.code, 0);
    // JSON mode reports the skew as a member of the document instead of a note, so stderr must
    // stay empty.
    EXPECT_EQ(js.err, "");
    auto j = json::parse(js.out);
    EXPECT_EQ(j["version_skew_browsers"][0]["client_protocol_version"], "1.7");
    EXPECT_EQ(j["sock_path"], record_.sock_path);
    std::vector<std::string> keys;
    // The plain json type sorts its members by name, which would hide the order they were printed
    // in. ordered_json keeps the order of the text.
    auto ordered = nlohmann::ordered_json::parse(js.out);
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"daemon_version", "protocol_version", "pid", "uptime_secs", "ws_port",
                                              "sock_path", "browsers", "sessions", "version_skew_browsers"}));
}

// A home whose path is not UTF-8: the status reply, which the desktop application and the probe
// read straight from the socket, still is UTF-8 text, with the socket path's bytes replaced.
TEST_F(LiveCli, StatusOfAHomeWhosePathIsNotUtf8IsValidText) {
    // The bytes FF and FE occur in no valid UTF-8 text, whatever surrounds them.
    const fs::path odd = root_ / "h\xff\xfe";
    fs::create_directories(odd);
    // TOLVA_HOME must be text: the home comes from HOME.
    use_home(odd);
    // With only HOME set, the daemon's home is .tolva inside it. The path is built by hand because
    // this test calls run_daemon() directly and record_ is never filled.
    const std::string sock = (odd / ".tolva" / "run" / "daemon.sock").string();
    ASSERT_TRUE(run_daemon({}, odd / ".tolva"));
    // The reply's bytes as they come, read without a client that checks them.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied. The structure was zeroed, so the last byte
    // stays zero and the path is terminated even when it fills the field.
    std::memcpy(addr.sun_path, sock.c_str(), std::min(sock.size(), sizeof addr.sun_path - 1));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the daemon did not listen at " << sock;
    const std::string request = "{\"id\":\"st-1\",\"method\":\"system.status\"}\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Limits each read to 10 s. A daemon that never answers makes read return -1, which ends the
    // loop below instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char buf[4096];
    // A reply may arrive in several pieces, so they are joined until a newline appears. The
    // newline is looked for before each read, because once the line is complete another read would
    // block. End of stream, an error or the time limit also ends the loop, and the assertion after
    // it then shows what did arrive.
    for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_NE(line.find('\n'), std::string::npos) << line;
    // Checked before parsing, since the parser throws on invalid UTF-8 and would hide the real
    // finding.
    ASSERT_TRUE(common::text::valid_utf8(line)) << line;
    const std::string shown = common::text::utf8_lossy(sock);
    // Guards the test itself: if replacing bytes changed nothing, the path was valid text after
    // all and the next comparison would prove nothing.
    ASSERT_NE(shown, sock);
    EXPECT_EQ(json::parse(line)["result"]["sock_path"], shown);
}

TEST_F(LiveCli, BrowsersListsAnUnresponsiveBrowser) {
    tolva::daemon::ForegroundOptions o;
    // Shorter than the 500 ms the click below waits, so by the time the click gives up the browser
    // has been silent for longer than this window.
    o.unresponsive_after = 300ms;
    start(o);
    EXPECT_EQ(tolva({"browsers"}).out, "(no browsers connected)\n");
    EXPECT_EQ(tolva({"--json", "browsers"}).out, "[]\n");
    auto ext = extension("inst-mute");
    auto session = start_session();
    ext->command({{"cmd", "event"}, {"event", "system.heartbeat"}, {"payload", json::object()}});
    // Order matters: the session is started and the heartbeat sent while the extension still
    // answers. From here a click gets no reply at all, neither a result nor an error.
    ext->command({{"cmd", "mode"}, {"method", "tool.click"}, {"mode", "silent"}});
    auto quiet = tolva({"click", "@e1", "--session", session, "--timeout", "500ms"});
    // A call that ran out of time exits with 4, distinct from the 3 of a failed browser operation.
    EXPECT_EQ(quiet.code, 4) << quiet.err;
    auto list = tolva({"browsers"});
    EXPECT_EQ(list.code, 0) << list.err;
    // An unresponsive browser stays in the table with its session still counted, and listing it is
    // no error. The remark follows the table; in JSON it becomes the member "unresponsive".
    EXPECT_EQ(list.out,
              "INSTANCE   BROWSER       EXT    LABEL  SESSIONS\n"
              "inst-mute  Chrome 120.0  1.2.3  Test   1\n"
              "inst-mute is connected, but the extension is not responding\n");
    auto j = json::parse(tolva({"--json", "browsers"}).out);
    EXPECT_EQ(j[0]["unresponsive"], true);
    EXPECT_EQ(j[0]["session_count"], 1);
}

TEST_F(LiveCli, RequestHelpSendsItsCriteriaAndPrintsTheOutcome) {
    start();
    auto ext = extension("inst-h");
    auto session = start_session();
    ext->answer_with("tool.request_help", {{"tab_id", 7}, {"outcome", "completed"}, {"completed_by", "system"}, {"note", "ok"}});
    // Three conversions are checked from this one call: "2s" becomes 2000 ms, "@e3" becomes a ref
    // target, and " #login " loses its spaces and becomes a selector target.
    auto o = tolva({"request-help", "--session", session, "--prompt", "Log in", "--target", "@e3", "--target", " #login ",
                    "--timeout", "2s", "--completion-criteria", R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})"},
                   {"TOLVA_REQUEST_HELP= OFF "});
    EXPECT_EQ(o.code, 0) << o.err;
    // The text line shows the note but not completed_by, which the extension also returned.
    EXPECT_EQ(o.out, "tab=7 outcome=completed note=ok\n");
    // The variable was given as " OFF ", so spaces and letter case are ignored when it is read.
    // The setting brings a deprecation notice and does not keep the request from being sent.
    EXPECT_NE(o.err.find("TOLVA_REQUEST_HELP=off is deprecated"), std::string::npos) << o.err;
    auto p = ext->params_of("tool.request_help");
    EXPECT_EQ(p["timeout_ms"], 2000);
    EXPECT_EQ(p["targets"], json::parse(R"([{"ref":"@e3"},{"selector":"#login"}])"));
    EXPECT_EQ(p["completion_criteria"], json::parse(R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})"));
    EXPECT_EQ(p["prompt"], "Log in");

    ext->answer_with("tool.request_help", {{"tab_id", 7}, {"outcome", "timed_out"}});
    auto js = tolva({"--json", "request-help", "--session", session, "--prompt", "p", "--timeout", "1s"});
    EXPECT_EQ(js.code, 0);
    EXPECT_EQ(js.out, "{\n  \"outcome\": \"timed_out\",\n  \"tab_id\": 7\n}\n");
    // Without --target the member is left out, not sent as an empty list. This also takes the
    // second frame off the queue, so the final check of this test can find only frames sent by the
    // refused calls.
    EXPECT_FALSE(ext->params_of("tool.request_help").contains("targets"));

    // A repeated member, a negative duration, an array, a bare string and an object followed by
    // more text. Each has to be refused by the command itself with exit code 2.
    for (std::string bad : {R"({"any":[],"any":[]})", R"({"stable_for_ms":-1})", "[1,2,3,4]", "\"x\"", "{} x"}) {
        auto refused = tolva({"request-help", "--session", session, "--prompt", "p", "--completion-criteria", bad});
        EXPECT_EQ(refused.code, 2) << bad;
        EXPECT_TRUE(refused.err.starts_with("error: parse --completion-criteria JSON: ")) << refused.err;
        EXPECT_EQ(refused.err.find("hint:"), std::string::npos) << refused.err;
    }
    // Five refused commands ran since the last frame was read, and none of them may have reached
    // the extension.
    EXPECT_TRUE(ext->received("tool.request_help", 300ms).is_null());
}

TEST_F(LiveCli, CooperateSyncSettlesOnItsTwoAttemptPath) {
    start();
    auto ext = extension("inst-c");
    auto session = start_session();
    json refusal{{"code", "permission_denied"},
                 {"message", "shared control changed"},
                 {"data", {{"reason", "cooperation_sync_required"}, {"effect_state", "none"}}}};
    // A sequence gives a different answer to each successive call: the first sync is refused with
    // a reason that asks for synchronisation, the wait reports ready, and the second sync
    // succeeds.
    ext->command({{"cmd", "mode"},
                  {"method", "tool.cooperate"},
                  {"sequence", json::array({{{"error", refusal}},
                                            {{"result", {{"ready", true}, {"stopped", false}}}},
                                            {{"result", {{"context_id", "ctx-2"}, {"control_policy", "target"}}}}})}});
    auto o = tolva({"cooperate", "sync", "--session", session, "--settle", "--policy", "target"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto j = json::parse(o.out);
    // Three frames were sent, but the count covers syncs alone: sync, wait, sync makes 2 attempts.
    EXPECT_EQ(j["settle"], json({{"outcome", "synchronized"}, {"sync_attempts", 2}}));
    EXPECT_EQ(j["context_id"], "ctx-2");
    // Each call takes the next frame, so these three lines must stay in the order the command sent
    // them.
    auto first = ext->params_of("tool.cooperate");
    auto wait = ext->params_of("tool.cooperate");
    auto second = ext->params_of("tool.cooperate");
    EXPECT_EQ(first["action"], "sync");
    EXPECT_EQ(first["control_policy"], "target");
    EXPECT_EQ(wait["action"], "wait");
    EXPECT_EQ(wait["timeout_ms"], 1000);
    EXPECT_FALSE(wait.contains("control_policy"));
    EXPECT_EQ(second["action"], "sync");

    // A reply with a context but no acknowledged policy is refused.
    ext->answer_with("tool.cooperate", {{"context_id", "ctx-3"}});
    // The extension answered without an error, yet the command exits with 1: a context id alone
    // does not show that the policy took effect.
    auto unacked = tolva({"cooperate", "sync", "--session", session});
    EXPECT_EQ(unacked.code, 1);
    EXPECT_NE(unacked.err.find("Control policy was not acknowledged"), std::string::npos) << unacked.err;
    auto misuse = tolva({"cooperate", "wait", "--session", session, "--settle"});
    // A wrong combination of action and option counts as wrong usage, exit code 2, unlike the
    // unacknowledged policy above.
    EXPECT_EQ(misuse.code, 2);
    EXPECT_NE(misuse.err.find("--match-text, --save-full, --baseline and --settle require cooperate sync"), std::string::npos);
}

TEST_F(LiveCli, AStartRefusedForSeveralBrowsersListsThem) {
    start();
    auto a = extension("inst-a");
    // The ids differ in length so that the table's padding shows, and both browsers carry the
    // label Test, which the ambiguous label case below depends on.
    auto b = extension("inst-bb");
    auto o = tolva({"session", "start"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // The refusal, the table of candidates, the hint and the details all go to stderr in that
    // order; stdout stays empty, so a script capturing a session id gets nothing.
    EXPECT_EQ(o.err,
              "error: multiple browsers are online\n"
              "connected browsers:\n"
              "  INSTANCE  BROWSER       LABEL  SESSIONS\n"
              "  inst-a    Chrome 120.0  Test   0\n"
              "  inst-bb   Chrome 120.0  Test   0\n"
              "hint: use `--browser <instance_id-or-label>` to target a specific browser (run `tolva browsers` to list "
              "online browsers)\n"
              "details: more than one browser is online \xE2\x80\x94 pass --browser <id-or-label>\n");
    auto js = tolva({"--json", "session", "start"});
    EXPECT_EQ(js.code, 1);
    // With --json the error document goes to stdout and carries the same browsers as data, while
    // the exit code stays 1.
    EXPECT_EQ(json::parse(js.out)["data"]["browsers"].size(), 2u);
    EXPECT_EQ(js.err, "");
    // A label two browsers share names both; an unknown instance lists what is connected.
    auto label = tolva({"session", "start", "--browser", "Test"});
    EXPECT_NE(label.err.find("label \"Test\" matches multiple online browsers:\n  - inst-a\n  - inst-bb\n"), std::string::npos)
        << label.err;
    auto unknown = tolva({"session", "start", "--browser", "inst-zz"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("no online browser matches the requested selector; connected browsers:\n"), std::string::npos)
        << unknown.err;
}

TEST_F(LiveCli, ParamsMembersGivenTwiceAreRefused) {
    start();
    for (std::string method : {"tool.wait_ms", "session.request", "cancel", "transfer.release"}) {
        // The request is put together as text because a json object cannot hold one member twice.
        // No browser is connected here, so the refusal has to come from the daemon's own reading
        // of the params. The extra member x must not change which error is reported.
        auto r = raw_call(R"({"id":"d1","method":")" + method + R"(","params":{"session_id":"a","session_id":"b","x":1}})");
        EXPECT_EQ(r["error"]["code"], "invalid_params") << method << r.dump();
        EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("duplicate field `session_id`")) << r.dump();
    }
}

// What an extension or page says reaches a terminal without its control sequences, through the
// shared error renderer as through the command's own lines.
TEST_F(LiveCli, TextShownOnATerminalLosesControlCharacters) {
    start();
    auto ext = extension("inst-t");
    auto session = start_session();
    // The message holds a title-setting sequence, a clear-screen sequence and U+009B, the
    // single-character form of ESC [. The literal is split before 31m because a hex escape takes
    // as many hex digits as follow, and 3 and 1 would be read as part of it.
    ext->fail_with("tool.navigate", {{"code", "cdp_failed"}, {"message", "boom\x1b]0;owned\x07\x1b[2J\xC2\x9B" "31m"}});
    // execve replaces the environment entirely, so the command sees just what is listed here.
    std::vector<std::string> env_s{"TOLVA_HOME=" + (root_ / "tolva").string(), "HOME=" + root_.string(),
                                   "TOLVA_AUTO_START=0"};
    for (auto& setting : common::testing::sanitizer_env()) env_s.push_back(std::move(setting));
    // The pointers are collected after env_s is complete. Adding a string later could move the
    // earlier ones and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    // The child gets a new terminal as its stdin, stdout and stderr, so the command finds itself
    // writing to a terminal. Everything it prints, on either stream, is read from master.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* bin = std::getenv("TOLVA_BIN");
        std::string s = session;
        char* argv[] = {const_cast<char*>(bin), const_cast<char*>("navigate"), const_cast<char*>("https://example.org/"),
                        const_cast<char*>("--session"), s.data(), nullptr};
        ::execve(bin, argv, envp.data());
        ::_exit(127);
    }
    std::string seen;
    char buf[4096];
    // Reads until the child's side closes, which Linux reports on the master as an error and not
    // as end of file, so a negative result is a normal end. Draining comes before waitpid because
    // a child with much output would block on a full terminal buffer and never exit.
    for (;;) {
        auto n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The readable part of the message must survive; the three checks after it then show that ESC,
    // BEL and U+009B are gone.
    EXPECT_NE(seen.find("details: boom"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x07'), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\xC2\x9B"), std::string::npos) << seen;
    // Into a pipe the text stays as it came.
    auto piped = tolva({"navigate", "https://example.org/", "--session", session});
    // The extension's failure still stands, so the same command is run again through pipes and
    // must pass the bytes on unchanged.
    EXPECT_NE(piped.err.find("boom\x1b]0;owned\x07"), std::string::npos);
}

// An answer over the link's 64 MiB limit: the command says so and what to do instead of
// blaming a disconnect, through the shared renderer on a terminal, and exits as a protocol error.
TEST_F(LiveCli, AnAnswerOverTheLinkLimitIsNamedWithWhatToDo) {
    start();
    auto ext = extension("inst-big");
    auto session = start_session();
    // 64u << 20 is 67108864 bytes, and one more makes the answer just exceed the limit. The
    // scripted extension builds a result of this size itself; the expression given to evaluate
    // below is not run.
    ext->command({{"cmd", "mode"}, {"method", "tool.evaluate"}, {"mode", "answer"}, {"result_bytes", (64u << 20) + 1}});
    auto o = tolva_test::run_tolva_on_terminal({"evaluate", "'x'.repeat(70000000)", "--session", session},
                                               tolva_test::home_environment(root_, {"TOLVA_BROWSER_WAIT_MS=0"}));
    EXPECT_EQ(o.code, 2) << o.out;
    // Output is captured from a terminal, which turns each newline into CR LF, and that is why the
    // expected lines end in \r\n.
    EXPECT_NE(o.out.find("error: a message from the browser exceeded the 64 MiB limit\r\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("hint: the link closed and the browser's sessions ended; ask for less in one call (a smaller "
                         "selector, a page range), then wait for the extension to reconnect and start a new session\r\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("details: transport closed mid-call: a message from the extension exceeded the 64 MiB limit\r\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("extension disconnected"), std::string::npos) << o.out;
    EXPECT_TRUE(tolva_test::free_of_controls(o.out)) << o.out;
}

TEST_F(LiveCli, DoctorShowsABrowsersReportDefusedOnATerminal) {
    start();
    // The instance id itself carries a title-setting sequence, and protocol 1.7 makes the doctor
    // print a detail line that quotes the id.
    auto ext = extension("inst-\x1b]0;owned\x07", "1.7");
    auto o = tolva_test::run_tolva_on_terminal({"doctor"}, tolva_test::home_environment(root_, {"TOLVA_BROWSER_WAIT_MS=0"}));
    EXPECT_NE(o.out.find("browser protocol compatible"), std::string::npos) << o.out;
    // Each control character is replaced by U+FFFD, the bytes EF BF BD, and the text between them
    // stays. Both ESC and BEL leave a visible mark.
    EXPECT_NE(o.out.find("inst-\xEF\xBF\xBD]0;owned\xEF\xBF\xBD (protocol ext 1.7"), std::string::npos) << o.out;
    EXPECT_TRUE(tolva_test::free_of_controls(o.out)) << o.out;
}

// The dialogs the extension handled during a call reach the JSON output of every command whose
// result carries them, screenshots of both kinds included, and are left out when there were none.
TEST_F(LiveCli, EveryCommandsJsonCarriesTheDialogsHandledDuringIt) {
    start();
    auto ext = extension("inst-d");
    auto session = start_session();
    // json::array is spelled out so that the braces inside read as one object in a list. This
    // exact value has to come back in each command's output.
    const json dialogs = json::array({{{"tab_id", 7},
                                       {"type", "confirm"},
                                       {"message", "Are you sure?"},
                                       {"url", "https://example.org/"},
                                       {"has_browser_handler", false},
                                       {"handled", "accepted"},
                                       {"sequence", 3}}});
    const json point{{"x", 1}, {"y", 2}};
    struct Case {
        std::vector<std::string> args;
        std::string method;
        json result;
    };
    const std::string out = (root_ / "shot.png").string();
    // Each entry gives a command line, the method it is expected to call and a result without
    // dialogs. The loop below adds the dialogs itself, so a new command needs one entry here.
    const std::vector<Case> cases{
        {{"click", "@e1"}, "tool.click", {{"tab_id", 7}, {"x", 1}, {"y", 2}}},
        {{"hover", "@e1"}, "tool.hover", {{"tab_id", 7}, {"x", 1}, {"y", 2}}},
        {{"focus", "@e1"}, "tool.focus", {{"tab_id", 7}, {"focused", true}}},
        {{"blur", "@e1"}, "tool.blur", {{"tab_id", 7}, {"was_focused", true}, {"focused", false}}},
        {{"fill", "@e1", "--value", "v"}, "tool.fill", {{"tab_id", 7}, {"value_length", 1}}},
        {{"press", "a"}, "tool.press", {{"tab_id", 7}, {"key", "a"}, {"code", "KeyA"}}},
        {{"select", "@e1", "--value", "v"},
         "tool.select",
         {{"tab_id", 7}, {"multiple", false}, {"selected_values", {"v"}}, {"selected_labels", {"V"}}}},
        {{"drag", "@e1", "--to", "@e2"}, "tool.drag", {{"tab_id", 7}, {"source", point}, {"target", point}}},
        {{"wheel", "--delta-y", "3"}, "tool.wheel", {{"tab_id", 7}, {"x", 1}, {"y", 2}, {"delta_x", 0}, {"delta_y", 3}}},
        {{"scroll-to", "@e1"}, "tool.scroll_to", {{"tab_id", 7}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
        {{"navigate", "https://example.org/"},
         "tool.navigate",
         {{"tab_id", 7}, {"url", "https://example.org/"}, {"reached", "load"}}},
        {{"navigate", "back"}, "tool.navigate_back", {{"tab_id", 7}, {"reached", "load"}}},
        {{"navigate", "forward"}, "tool.navigate_forward", {{"tab_id", 7}, {"reached", "load"}}},
        {{"reload"}, "tool.reload", {{"tab_id", 7}, {"reached", "load"}}},
        {{"wait-for-element", "@e1"}, "tool.wait_for_element", {{"tab_id", 7}, {"satisfied", true}, {"elapsed_ms", 5}}},
        {{"wait-for-navigation"}, "tool.wait_for_navigation", {{"tab_id", 7}, {"reached", "load"}}},
        {{"screenshot", "--out", out},
         "tool.screenshot",
         {{"image_base64", "iVBORw0KGgo="}, {"format", "png"}, {"tab_id", 7}, {"width", 1}, {"height", 1}}},
        {{"snapshot"}, "tool.snapshot", {{"text", "- page"}, {"ref_count", 0}, {"tab_id", 7}}},
        {{"observe"}, "tool.observe", {{"text", "- page"}, {"ref_count", 0}, {"tab_id", 7}}},
        {{"evaluate", "1+1"}, "tool.evaluate", {{"ok", true}, {"tab_id", 7}, {"value", 2}}},
        {{"get-html"}, "tool.get_html", {{"html", "<p>"}, {"byte_size", 3}, {"tab_id", 7}}},
    };
    // Takes its arguments by value because it puts --json in front and the session at the end. The
    // second parameter only names the case in failure messages.
    auto run = [&](std::vector<std::string> args, const std::string& what) {
        args.insert(args.begin(), "--json");
        args.push_back("--session");
        args.push_back(session);
        auto o = tolva(args);
        EXPECT_EQ(o.code, 0) << what << ": " << o.err;
        // Parsing without exceptions gives a discarded value for broken output, so the check on
        // the next line can report which command printed it.
        json doc = json::parse(o.out, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << what << ": " << o.out;
        return doc;
    };
    // Each command runs twice, with and without dialogs. The second run requires the member to be
    // absent; a null or an empty list would fail.
    for (const auto& c : cases) {
        json with = c.result;
        with["dialogs"] = dialogs;
        ext->answer_with(c.method, with);
        // The default stands in when the member is missing, so the comparison fails with the
        // method's name instead of throwing.
        EXPECT_EQ(run(c.args, c.method).value("dialogs", json()), dialogs) << c.method;
        ext->answer_with(c.method, c.result);
        EXPECT_FALSE(run(c.args, c.method).contains("dialogs")) << c.method;
    }
    // A full-page capture reports the dialogs its capture call met, beside the other members in
    // their order.
    ext->command({{"cmd", "capture"}, {"image_base64", "iVBORw0KGgo="}, {"chunk", 4096}, {"dialogs", dialogs}});
    auto full = run({"screenshot", "--full-page", "--out", out}, "full page");
    EXPECT_EQ(full.value("dialogs", json()), dialogs);
    // Returns the member names in the order they were printed, which the ordered parser preserves.
    auto viewport_keys = [&] {
        auto o = tolva({"--json", "screenshot", "--session", session, "--out", out});
        auto doc = nlohmann::ordered_json::parse(o.out, nullptr, false);
        std::vector<std::string> keys;
        for (auto& [k, v] : doc.items()) keys.push_back(k);
        return keys;
    };
    EXPECT_EQ(viewport_keys(), (std::vector<std::string>{"byte_size", "format", "height", "path", "tab_id", "width"}));
    // Until now the answer left by the loop, without dialogs, was in force. The two added members
    // must appear at their alphabetical places, capture_id after byte_size and dialogs before
    // format, not at the end.
    ext->answer_with("tool.screenshot", {{"image_base64", "iVBORw0KGgo="}, {"format", "png"}, {"tab_id", 7}, {"width", 1},
                                         {"height", 1}, {"capture_id", "c1"}, {"dialogs", dialogs}});
    EXPECT_EQ(viewport_keys(), (std::vector<std::string>{"byte_size", "capture_id", "dialogs", "format", "height", "path",
                                                         "tab_id", "width"}));
}

// Every other text an extension returns to a command's own lines: tab addresses, screenshot
// captures, uploaded file names, a browser's versions in the doctor's checks.
TEST_F(LiveCli, ExtensionTextsOfEveryCommandReachATerminalDefused) {
    start();
    auto ext = extension("inst-h");
    auto session = start_session();
    const std::string& h = tolva_test::hostile_text;
    ext->answer_with("tool.tab_create", {{"tab_id", 5}, {"window_id", 2}, {"url", h}});
    // One answer carries the hostile text in both capture members, so it serves the two screenshot
    // cases below, each looking for its own line.
    ext->answer_with("tool.screenshot", {{"image_base64", "iVBORw0KGgo="}, {"format", "png"}, {"tab_id", 5}, {"width", 1},
                                         {"height", 1}, {"capture_id", h}, {"capture_unavailable", h}});
    ext->answer_with("tool.upload", {{"tab_id", 5}, {"file_names", {h, "b.txt"}}});
    // The upload needs a file that exists. The unnamed stream is destroyed at the end of this
    // statement, so the bytes are written out before the command runs.
    std::ofstream(root_ / "a.txt") << "some bytes";
    struct Case {
        std::vector<std::string> args;
        std::string defused;  // the text as it must show
    };
    // The form the text must take on a terminal: four replacement characters where controls are
    // taken out, with the printable remains of the sequences still readable. The literal is split
    // before 31m for the same hex escape reason as in the navigate test.
    const std::string shown = "x\xEF\xBF\xBD]52;c;aGk=\xEF\xBF\xBD\xEF\xBF\xBD[2J\xEF\xBF\xBD" "31m";
    for (const Case& c : {Case{{"tab", "create", "--session", session}, "url=" + shown},
                          Case{{"screenshot", "--session", session, "--out", (root_ / "shot.png").string()}, "capture: " + shown},
                          Case{{"screenshot", "--session", session, "--out", (root_ / "shot2.png").string()},
                               "capture unavailable: " + shown},
                          Case{{"upload", "@e1", "--session", session, "--file", (root_ / "a.txt").string()}, "files=" + shown}}) {
        auto o = tolva_test::run_tolva_on_terminal(c.args, tolva_test::home_environment(root_, {"TOLVA_BROWSER_WAIT_MS=0"}));
        EXPECT_EQ(o.code, 0) << c.args[0] << ": " << o.out;
        // Finding the defused text shows that the value was printed and not dropped; the next
        // check covers the rest of the output, including what the command adds itself.
        EXPECT_NE(o.out.find(c.defused), std::string::npos) << c.args[0] << ": " << o.out;
        EXPECT_TRUE(tolva_test::free_of_controls(o.out)) << c.args[0] << ": " << o.out;
    }
}

}  // namespace
