// The call path and the element actions: the real tolva binary against a scripted daemon on a
// real local socket (its discovery record in a temporary home), and the call path in-process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/testing/port_holders.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/business_rpc.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/options.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using tolva::ipc_client::testing::Peer;
using tolva::ipc_client::testing::TestServer;
namespace fs = std::filesystem;
namespace br = tolva::cli::business_rpc;
namespace pt = tolva::protocol::tools;

using tolva_test::error_response;
using tolva_test::response;
using tolva_test::ScriptedDaemon;

// Runs the command line end to end and then its parts. Most tests start a scripted daemon whose
// handler turns a parsed request into a reply, run the tolva binary with that daemon's home, and
// compare exit code, both output streams and the raw request lines the daemon kept. The in-process
// tests use the call path inside the test program, where the cancelled state is shared: their
// order matters, because the one that raises SIGINT leaves later ordinary calls refused. The last
// tests check locators, modifiers and text output without a daemon.
nlohmann::json click_result() { return {{"tab_id", 7}, {"used_ref", "e3"}, {"x", 120.0}, {"y", 33.5}}; }

using tolva_test::Child;

// ---- the real binary against the scripted daemon ----

TEST(CallPath, ClickSendsSortedParamsWithItsIdAndPrintsJson) {
    ScriptedDaemon d([](const nlohmann::json& req) { return response(req["id"], click_result()); });
    auto o = tolva_test::run_tolva({"click", "e3", "--session", "s", "--json"}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string id = tolva::ipc_client::testing::request_id(reqs[0]);
    // The id is the label and a dash, eight characters for click-1-, followed by eight more that
    // are made for the request.
    ASSERT_EQ(id.size(), std::string("click-1-").size() + 8) << id;
    EXPECT_TRUE(id.starts_with("click-1-"));
    // The search starts at index 8, past the prefix, whose own letters and dashes are not hex
    // digits; npos means the rest is lower-case hex.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
    // Compares the raw line, not a parsed object, so key order and spacing count as well. Button,
    // click count and time-out were not given on the command line and show the defaults that are
    // sent.
    EXPECT_EQ(reqs[0], R"({"id":")" + id +
                           R"(","method":"tool.click","params":{"button":"left","click_count":1,"ref":"e3","session_id":"s","timeout_ms":30000}})");
    // The JSON form keeps the number as the daemon typed it, 120.0; the text form in the next test
    // prints the same value as 120.
    EXPECT_EQ(o.out, "{\n  \"tab_id\": 7,\n  \"used_ref\": \"e3\",\n  \"x\": 120.0,\n  \"y\": 33.5\n}\n");
    EXPECT_EQ(o.err, "");
    // The call goes out on the connection the probe verified the daemon on.
    EXPECT_EQ(d.connections(), 1u);
}

TEST(CallPath, ActionContextJoinsTheParamsInKeyOrder) {
    ScriptedDaemon d([](const nlohmann::json& req) { return response(req["id"], click_result()); });
    // Dependencies keep the order given, b before a. Modifiers are trimmed, lower-cased, mapped
    // and stripped of repeats: "cmd, Shift,alt,shift" becomes meta, shift, alt.
    auto o = tolva_test::run_tolva({"--context", "c1", "--depends-on", "b", "--depends-on", "a", "--expect",
                                    R"([{"target":"e3","field":"text","equals":"Go"}])", "click", "--selector", "#go",
                                    "--session", "s", "--modifiers", "cmd, Shift,alt,shift", "--tab-id=-4"},
                                   d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Nine is the length of the quoted key and its colon. The cut runs to the end of the line, so
    // the expected text closes with one brace more than the params need: the one of the request
    // itself.
    auto params = reqs[0].substr(reqs[0].find("\"params\":") + 9);
    EXPECT_EQ(params,
              R"({"button":"left","click_count":1,"context_id":"c1","depends_on":["b","a"],"expect":[{"equals":"Go","field":"text","target":"e3"}],"modifiers":["meta","shift","alt"],"selector":"#go","session_id":"s","tab_id":-4,"timeout_ms":30000}})");
    // The target printed is the one in the reply, used_ref e3, although the request named the
    // selector #go.
    EXPECT_EQ(o.out, "click ok tab=7 target=@e3 at=(120, 33.5)\n");
}

// The option is dropped without an error: the command succeeds and the request carries no trace of
// it.
TEST(CallPath, DependsOnWithoutContextIsNotSent) {
    ScriptedDaemon d([](const nlohmann::json& req) {
        return response(req["id"], {{"tab_id", 1}, {"used_selector", "#f"}, {"focused", true}});
    });
    auto o = tolva_test::run_tolva({"--depends-on", "a", "focus", "#f", "--session", "s"}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].find("depends_on"), std::string::npos) << reqs[0];
    EXPECT_EQ(o.out, "focus ok tab=1 target=#f focused=true\n");
}

TEST(CallPath, DialogSummariesFollowTheLineOnStandardOutput) {
    ScriptedDaemon d([](const nlohmann::json& req) {
        auto r = click_result();
        // The first dialog has no url or default_prompt and gets no line for them. The second has
        // an empty default_prompt and still gets its line, so an absent member and an empty one
        // stay distinguishable in the text.
        r["dialogs"] = nlohmann::json::array(
            {{{"tab_id", 7}, {"type", "confirm"}, {"message", "Leave?\n\x1b[2Jreally"}, {"handled", "accepted"}, {"sequence", 1}},
             {{"tab_id", 7},
              {"type", "prompt"},
              {"message", ""},
              {"url", "https://a.test/"},
              {"default_prompt", ""},
              {"handled", "dismissed"},
              {"sequence", 2}}});
        return response(req["id"], r);
    });
    auto o = tolva_test::run_tolva({"click", "@e3", "--session", "s"}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    // Into a file the page's text passes as it came; only a terminal gets it defused.
    EXPECT_EQ(o.out,
              "click ok tab=7 target=@e3 at=(120, 33.5)\n"
              "dialog: type=confirm handled=accepted message=Leave?\n\x1b[2Jreally\n"
              "dialog: type=prompt handled=dismissed message=\n  url=https://a.test/\n  default_prompt=\n");
    EXPECT_EQ(o.err, "");

    auto j = tolva_test::run_tolva({"click", "@e3", "--session", "s", "--json"}, d.home());
    ASSERT_EQ(j.code, 0) << j.err;
    auto doc = nlohmann::json::parse(j.out);
    ASSERT_EQ(doc["dialogs"].size(), 2u);
    // The JSON form passes the whole dialog record through, including tab_id and sequence, which
    // the text lines above leave out. The dump lists the keys sorted.
    EXPECT_EQ(doc["dialogs"][1].dump(),
              R"({"default_prompt":"","handled":"dismissed","message":"","sequence":2,"tab_id":7,"type":"prompt","url":"https://a.test/"})");
}

TEST(CallPath, DaemonErrorIsReportedWithItsCode) {
    ScriptedDaemon d([](const nlohmann::json& req) { return error_response(req["id"], "dialog_pending", "a dialog is open"); });
    auto o = tolva_test::run_tolva({"click", "e3", "--session", "s", "--json"}, d.home());
    // The exit code depends on the daemon's error code: dialog_pending gives 6, while the
    // cancelled error in the next test gives 2.
    EXPECT_EQ(o.code, 6) << o.err;
    // With --json the error is a document on standard output, so a script parses the same stream
    // on success and on failure.
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["code"], "dialog_pending");
    EXPECT_EQ(doc["message"], "a dialog is open");
}

TEST(CallPath, SigintForwardsCancelAndReportsTheDaemonsAnswer) {
    // The handler is active for two requests at once, the waiting click and the cancel, so this
    // state is shared between them and guarded by the mutex.
    std::atomic<bool> cancelled{false};
    std::string pending_id;
    std::mutex mu;
    std::condition_variable cv;
    ScriptedDaemon d([&](const nlohmann::json& req) -> std::optional<std::string> {
        if (req["method"] == "cancel") {
            {
                // Setting the flag under the lock closes the gap between the waiter's check of its
                // condition and its going to sleep; a notification falling into that gap would be
                // lost.
                std::lock_guard l(mu);
                // Becomes true only if the cancel names the id of the click that is running; a
                // cancel with another id would leave the click waiting.
                cancelled = req["params"]["rpc_id"] == pending_id;
            }
            cv.notify_all();
            return response(req["id"], {{"cancelled", true}});
        }
        // The wait gives up this lock while it sleeps, which lets the cancel branch in. Its 5 s
        // bound keeps the handler from hanging if no cancel comes.
        std::unique_lock l(mu);
        pending_id = req["id"];
        // The daemon answers the running request once its cancel has arrived.
        cv.wait_for(l, 5s, [&] { return cancelled.load(); });
        return error_response(req["id"], "cancelled", "cancelled by client");
    });
    auto child = Child::start({"click", "e3", "--session", "s"}, d.home(), {});
    // The signal must not be sent before the request has reached the daemon; otherwise there would
    // be no running call to cancel.
    ASSERT_TRUE(d.wait_for_requests(1));
    auto t0 = std::chrono::steady_clock::now();
    ::kill(child.pid, SIGINT);
    auto o = child.wait();
    // Finishing under 5 s shows that the cancel released the handler and not the end of its own
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(o.code, 2) << o.err;
    // This text comes from the daemon's reply, so the client waited for the real answer after
    // forwarding the cancel and did not make up its own.
    EXPECT_NE(o.err.find("cancelled by client"), std::string::npos) << o.err;
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(o.out, "");
}

TEST(CallPath, StdinCloseCancelsAndSynthesisesAfterTheGrace) {
    ScriptedDaemon d([&](const nlohmann::json& req) -> std::optional<std::string> {
        // The cancel itself is answered, but with false, and the action gets no reply; the client
        // has to end the command by itself.
        if (req["method"] == "cancel") return response(req["id"], {{"cancelled", false}});
        return std::nullopt;  // never answers the action
    });
    auto child = Child::start({"--json", "hover", "e3", "--session", "s"}, d.home(), {"TOLVA_CANCEL_ON_STDIN_CLOSE=1"});
    ASSERT_TRUE(d.wait_for_requests(1));
    auto t0 = std::chrono::steady_clock::now();
    ::close(child.stdin_write);
    // Marks the descriptor as closed, because wait() closes standard input too and could otherwise
    // close a number that has been reused since.
    child.stdin_write = -1;
    auto o = child.wait();
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the client gave the action time to answer after the cancel
    // instead of giving up at once.
    EXPECT_GE(took, 1900ms);
    // The grace, plus the cancel exchange and the child's exit on a loaded machine.
    EXPECT_LT(took, 6s);
    EXPECT_EQ(o.code, 2);
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["code"], "cancelled");
    EXPECT_EQ(doc["message"], "rpc did not respond within cancel grace window");
    // A cancellation made up after the grace carries no data, unlike the one refused before
    // dispatch, which gives a reason.
    EXPECT_FALSE(doc.contains("data"));
    auto reqs = d.requests();
    // Exactly the action and one cancel; the cancel has an id of its own and names the action's id
    // in its params.
    ASSERT_EQ(reqs.size(), 2u);
    auto id = tolva::ipc_client::testing::request_id(reqs[0]);
    auto cancel = nlohmann::json::parse(reqs[1]);
    EXPECT_EQ(cancel["method"], "cancel");
    EXPECT_TRUE(cancel["id"].get<std::string>().starts_with("cancel-"));
    EXPECT_EQ(cancel["params"], (nlohmann::json{{"rpc_id", id}}));
}

TEST(CallPath, StdinOptionOnlyForExactlyOne) {
    // With "true" nothing watches standard input: its end cancels nothing.
    ScriptedDaemon d([](const nlohmann::json& req) -> std::optional<std::string> {
        // Holds the reply back so that the command is still running when its standard input ends;
        // a watcher would have the time to cancel it.
        std::this_thread::sleep_for(300ms);
        return response(req["id"], {{"tab_id", 1}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4.5}});
    });
    auto child = Child::start({"scroll-to", "#a", "--session", "s"}, d.home(), {"TOLVA_CANCEL_ON_STDIN_CLOSE=true"});
    auto o = child.wait();  // closes standard input at once
    EXPECT_EQ(o.code, 0) << o.err;
    // The reply names neither used_ref nor used_selector, so the target prints as a question mark
    // even though #a was given.
    EXPECT_EQ(o.out, "scroll-to ok tab=1 target=? bounds=(1, 2, 3, 4.5)\n");
}

TEST(CallPath, AutoStartDisabledGivesTheRestoreHintBeforeLocalChecks) {
    // A fresh home has no discovery record, so no daemon can be found through it.
    auto home = tolva_test::make_temp_dir("tolva-noauto");
    // A missing locator is reported only once the daemon is known to run.
    auto o = tolva_test::run_tolva({"click", "--session", "s"}, home);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("ensure daemon is running"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("TOLVA_AUTO_START=0"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Restore the daemon in its owning environment"), std::string::npos) << o.err;
    // drag, wheel and scroll-to check their options first.
    struct Case {
        std::vector<std::string> args;
        // Only a part of the error text. An unknown modifier is quoted in lower case, so Bogus is
        // expected as bogus, and the prefix differs between drag and wheel.
        std::string message;
    } cases[] = {
        {{"drag", "e1", "--session", "s", "--dx", "0"}, "drag requires a finite nonzero delta"},
        {{"drag", "e1", "--session", "s", "--mode", "click-move-click", "--dx", "4"}, "click-move-click requires --to and --hold 0ms"},
        {{"drag", "  ", "--session", "s", "--dx", "4"}, "drag target must be nonempty and offsets finite"},
        {{"drag", "e1", "--session", "s", "--dx", "4", "--modifiers", "hyper"}, "error: unknown modifier 'hyper'"},
        {{"drag", "e1", "--session", "s", "--dx", "4", "--hold", "5001"}, "hold 0..5000ms"},
        {{"wheel", "--session", "s"}, "at least one of --delta-x or --delta-y must be non-zero"},
        {{"wheel", " ", "--session", "s", "--delta-y", "3"}, "wheel target must not be empty"},
        {{"wheel", "--session", "s", "--delta-y", "3", "--modifiers", "Shift,Bogus"}, "--modifiers: unknown modifier 'bogus'"},
        {{"scroll-to", "--session", "s"}, "missing target: pass <ref-or-selector>, --ref @eN, or --selector <css>"},
    };
    // Each command has a fault of its own and no daemon to talk to. Reporting the fault without
    // the daemon message proves that the option check comes first; moving the daemon check ahead
    // of it would fail every row.
    for (const auto& c : cases) {
        auto r = tolva_test::run_tolva(c.args, home);
        EXPECT_EQ(r.code, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ensure daemon"), std::string::npos) << r.err;
    }
    // Takes the overload that reports through an error code, so that a failed clean-up does not
    // throw and fail the test.
    std::error_code ec;
    fs::remove_all(home, ec);
}

TEST(CallPath, EvidenceNeedsTargetControlAndObservationConflictsAreRefused) {
    // The second argument is the protocol version this daemon reports; 1.7 is one step too old for
    // an observation.
    ScriptedDaemon old([](const nlohmann::json& req) { return response(req["id"], click_result()); }, "1.7");
    auto o = tolva_test::run_tolva({"--observation", "o1", "click", "--selector", "#a", "--session", "s"}, old.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("require daemon protocol 1.8"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("running protocol 1.7"), std::string::npos) << o.err;
    // The refusal rests on the reported version alone: no request reached the daemon.
    EXPECT_TRUE(old.requests().empty());

    ScriptedDaemon d([](const nlohmann::json& req) {
        return response(req["id"], {{"tab_id", 7}, {"source", {{"x", 100}, {"y", 200.5}}}, {"target", {{"x", 300}, {"y", 200.5}}}});
    });
    // The global --observation and drag's own --observation-id name different observations, and
    // the command is refused before anything is sent.
    auto conflict = tolva_test::run_tolva(
        {"--observation", "obs-a", "drag", "e1", "--to", "e2", "--session", "s", "--observation-id", "obs-b"}, d.home());
    EXPECT_EQ(conflict.code, 2);
    EXPECT_NE(conflict.err.find("--observation conflicts with the action's observation_id"), std::string::npos)
        << conflict.err;
    EXPECT_TRUE(d.requests().empty());

    // The same value in both options is no conflict, and it goes out once, as observation_id.
    auto same = tolva_test::run_tolva({"--observation", "obs-a", "drag", "e1", "--to", "e2", "--session", "s",
                                       "--observation-id", "obs-a", "--mode", "click-move-click"},
                                      d.home());
    ASSERT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "drag input delivered tab=7 from=(100, 200.5) to=(300, 200.5); observe to verify\n");
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto params = nlohmann::json::parse(reqs[0])["params"];
    // Drag sends its ends as nested objects and its modifiers even when empty, whereas click
    // leaves an empty list out.
    EXPECT_EQ(params.dump(),
              R"({"button":"left","duration_ms":500,"hold_ms":0,"mode":"click-move-click","modifiers":[],"observation_id":"obs-a","session_id":"s","source":{"ref":"e1"},"target":{"ref":"e2"},"timeout_ms":30000})");

    // No observation is given here, so the refusal can come only from the drag mode, which needs
    // 1.7 and meets 1.6.
    ScriptedDaemon v16([](const nlohmann::json& req) { return response(req["id"], click_result()); }, "1.6");
    auto gated = tolva_test::run_tolva({"drag", "e1", "--to", "e2", "--session", "s", "--mode", "click-move-click"}, v16.home());
    EXPECT_EQ(gated.code, 2);
    EXPECT_NE(gated.err.find("click-move-click requires daemon protocol 1.7; use the matching daemon"), std::string::npos)
        << gated.err;
    EXPECT_TRUE(v16.requests().empty());
}

TEST(CallPath, FillPressSelectAndWheelSendTheirRecords) {
    // Replies are chosen by wire method; whatever is not fill, press or select falls through to
    // the wheel reply at the end.
    ScriptedDaemon d([](const nlohmann::json& req) -> std::optional<std::string> {
        std::string m = req["method"];
        if (m == "tool.fill") return response(req["id"], {{"tab_id", 2}, {"used_ref", "e9"}, {"value_length", 6}});
        if (m == "tool.press")
            return response(req["id"], {{"tab_id", 2}, {"key", "a"}, {"code", "KeyA"}, {"modifiers", {"ctrl", "shift"}}});
        if (m == "tool.select")
            return response(req["id"], {{"tab_id", 2},
                                        {"used_selector", "#c"},
                                        {"multiple", true},
                                        {"selected_values", {"red", "blue"}},
                                        {"selected_labels", {"Red", "Blue"}}});
        return response(req["id"], {{"tab_id", 2}, {"x", 640}, {"y", 360}, {"delta_x", 0}, {"delta_y", -120}});
    });
    struct Case {
        std::vector<std::string> args;
        // What is sent and what is printed are checked apart, because the line comes from the
        // reply. Press sends only ctrl, from the alias control, and prints the daemon's ctrl and
        // shift. Fill prints the length 6 and not the value. Wheel without a target sends none and
        // prints viewport-center.
        std::string params;
        std::string out;
    } cases[] = {
        {{"fill", "e9", "--value", "secret", "--session", "s", "--no-clear"},
         R"({"clear_before":false,"ref":"e9","session_id":"s","timeout_ms":30000,"value":"secret"})",
         "fill ok tab=2 target=@e9 length=6\n"},
        {{"press", "a", "--session", "s", "--modifiers", "control", "--hold-ms", "0", "--timeout", "1m"},
         R"({"hold_ms":0,"key":"a","modifiers":["ctrl"],"session_id":"s","timeout_ms":60000})",
         "press ok tab=2 key=a code=KeyA modifiers=[ctrl,shift]\n"},
        {{"select", "#c", "--value", "red", "--value", "blue", "--session", "s"},
         R"({"selector":"#c","session_id":"s","timeout_ms":30000,"values":["red","blue"]})",
         "select ok tab=2 target=#c multiple=true values=[red,blue] labels=[Red,Blue]\n"},
        {{"wheel", "--session", "s", "--delta-y", "-120"},
         R"({"delta_x":0.0,"delta_y":-120.0,"session_id":"s","timeout_ms":30000})",
         "wheel ok tab=2 target=viewport-center at=(640, 360) delta=(0, -120)\n"},
    };
    // The daemon serves all the cases and keeps every request, so after case i there must be i + 1
    // lines and the newest is at index i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto o = tolva_test::run_tolva(cases[i].args, d.home());
        ASSERT_EQ(o.code, 0) << o.err;
        auto reqs = d.requests();
        ASSERT_EQ(reqs.size(), i + 1);
        EXPECT_EQ(nlohmann::json::parse(reqs[i])["params"].dump(), cases[i].params);
        EXPECT_EQ(o.out, cases[i].out);
    }
}

// Whether a daemon started in this home stopped because its WebSocket port was taken.
bool daemon_found_its_port_taken(const fs::path& home) {
    // With an error code a missing directory yields an empty walk instead of an exception, and the
    // answer is then false.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "tolva", ec))
        if (e.path().filename().string().starts_with("daemon.log") &&
            tolva_test::slurp(e.path()).find("Address already in use") != std::string::npos)
            return true;
    return false;
}

TEST(CallPath, AutomaticStartSpawnsTheDaemonAndWaitsForIt) {
    // The automatic start always asks for the default port. The suite's tests that can hold it
    // run one at a time (a CTest resource lock) and leave it free when they end, but the port lies
    // in the ephemeral range: another program's connection may hold it, and keep it in TIME-WAIT
    // for a minute after closing it. So the start waits for the port, and a start that still
    // found it taken (someone took it in between) is tried again in a fresh home, all within one
    // budget: a TIME-WAIT's minute and more, well inside the test's time-out.
    using common::testing::port_holders;
    const std::uint16_t port = tolva::daemon::DEFAULT_WS_PORT;
    // One deadline covers both the waits for the port and the repeated starts, so retrying cannot
    // extend the test beyond it by more than the start under way.
    const auto until = std::chrono::steady_clock::now() + 90s;
    fs::path home;
    tolva_test::Outcome o;
    for (;;) {
        if (!common::testing::wait_port_bindable(port, until))
            GTEST_SKIP() << "the default WebSocket port " << port << " stayed taken for 90 s, by " << port_holders(port);
        home = tolva_test::make_temp_dir("tolva-auto");
        // An empty value still allows the start.
        o = Child::start({"click", "e3", "--session", "s", "--timeout", "1s"}, home, {"TOLVA_AUTO_START="}).wait();
        // Leaves the loop on success and also on a failure with another cause, which the check
        // after the loop then reports. Only a start that lost the port is tried again.
        if (o.err.find("ensure daemon is running") == std::string::npos || !daemon_found_its_port_taken(home)) break;
        std::error_code ec;
        fs::remove_all(home, ec);
        // Tested after a failed start, so at least one start is made once the port was free.
        // Running out of time skips the test, since the port's holder is not what is being tested.
        if (std::chrono::steady_clock::now() >= until)
            GTEST_SKIP() << "the default WebSocket port " << port << " was taken at each start for 90 s, last by "
                         << port_holders(port);
    }
    EXPECT_EQ(o.err.find("ensure daemon is running"), std::string::npos) << o.err;
    // Two checks in one: the read succeeded, and it found a record.
    auto info = tolva::daemon::info::read_from_path(home / "tolva" / "daemon.json");
    ASSERT_TRUE(info && *info) << o.err;
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>((*info)->pid), 0), 0);
    // The port a browser's extension looks for first.
    EXPECT_EQ((*info)->ws_port, tolva::daemon::DEFAULT_WS_PORT);
    // The daemon outlives the command that started it, so it must be stopped here: it holds the
    // default port that other tests need, and its home is deleted next.
    auto stop = tolva_test::run_tolva({"daemon", "stop"}, home);
    EXPECT_EQ(stop.code, 0) << stop.err;
    std::error_code ec;
    fs::remove_all(home, ec);
}

// ---- in-process: refusal after a cancellation, transfer release ----

// Runs before the interrupt test below, which cancels this process for good.
TEST(CallPathInProcess, DialogDecisionEnsuresTheDaemonAndSendsTextOnlyWhenGiven) {
    ScriptedDaemon d([](const nlohmann::json& req) { return response(req["id"], {{"ok", true}}); });
    ::setenv("TOLVA_HOME", (d.home() / "tolva").c_str(), 1);
    namespace b = tolva::cli::business_rpc::bindings;
    // dialog_decision prints the result itself, so its output has to be captured within this
    // process.
    testing::internal::CaptureStdout();
    auto dismissed = b::dialog_decision(tolva::protocol::Method::ToolDialogDismiss, "s", "d1", std::nullopt);
    auto accepted = b::dialog_decision(tolva::protocol::Method::ToolDialogAccept, "s", "d2", std::string("yes"));
    // The capture ends before the first assertion, so that a failure message is not swallowed
    // along with the output.
    auto printed = testing::internal::GetCapturedStdout();
    ::unsetenv("TOLVA_HOME");
    ASSERT_TRUE(dismissed) << dismissed.error().message();
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(printed, "{\n  \"ok\": true\n}\n{\n  \"ok\": true\n}\n");
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Without a text the member is absent, not null or empty; the accept call below sends its own.
    EXPECT_EQ(nlohmann::json::parse(reqs[0])["params"].dump(), R"({"dialog_id":"d1","session_id":"s"})");
    EXPECT_EQ(nlohmann::json::parse(reqs[1])["params"].dump(), R"({"dialog_id":"d2","session_id":"s","text":"yes"})");
    EXPECT_TRUE(tolva::ipc_client::testing::request_id(reqs[0]).starts_with("dialog-"));
}

TEST(CallPathInProcess, InterruptBetweenCallsRefusesTheNextAndReleaseStillRuns) {
    std::atomic<int> releases{0};
    ScriptedDaemon d([&](const nlohmann::json& req) -> std::optional<std::string> {
        if (req["method"] == "transfer.release") {
            // The count scripts the replies: the first release is true, the second false, the
            // third an error. A fourth would succeed, which makes it visible if the loop failed to
            // stop.
            int n = ++releases;
            if (n == 3) return error_response(req["id"], "not_found", "no such transfer");
            return response(req["id"], {{"released", n == 1}});
        }
        return response(req["id"], nlohmann::json::object());
    });
    // Besides checking absent params, this call must come before the raise: without its handler
    // SIGINT would end the test program.
    auto first = br::call_sync<nlohmann::json>(d.socket(), "step", tolva::protocol::Method::ToolCooperate, std::nullopt, 5s);
    ASSERT_TRUE(first) << first.error().message();
    // Absent params leave the member out even with the action context set.
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].find("params"), std::string::npos) << reqs[0];
    EXPECT_TRUE(tolva::ipc_client::testing::request_id(reqs[0]).starts_with("step-"));

    ::raise(SIGINT);  // the first call installed the handler: the process lives on
    auto second = br::call_sync<nlohmann::json>(d.socket(), "step", tolva::protocol::Method::ToolCooperate,
                                                nlohmann::json::object(), 5s);
    ASSERT_FALSE(second);
    // The error value is a variant; a null pointer here means that it holds some other kind of
    // error than an RPC one.
    const auto* rpc = std::get_if<tolva::cli::CliError::Rpc>(&second.error().value);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code, tolva::protocol::ErrorCode::Cancelled);
    EXPECT_EQ(rpc->message, "command cancelled before dispatch");
    EXPECT_EQ(rpc->data, (nlohmann::json{{"reason", "cancelled_before_dispatch"}}));
    // Still the one request from before the signal, so the second call was refused without
    // reaching the daemon.
    EXPECT_EQ(d.requests().size(), 1u);

    // Release ignores the cancellation; a "released": false reply counts; an error stops it.
    std::vector<std::string> ids{"t1", "t2", "t3", "t4"};
    // The ids are released one after another, and the call reports the first error instead of
    // collecting them.
    auto rel = br::release_transfer(d.socket(), ids);
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().message(), "no such transfer");
    // Three and not four: t1 and t2 passed, t3 failed, and t4 was not tried.
    EXPECT_EQ(releases.load(), 3);
}

// Runs in a process that may already be cancelled by the test above, which is harmless because
// release ignores that state.
TEST(CallPathInProcess, ReleaseGivesUpWhenItsTotalBudgetRunsOut) {
    ScriptedDaemon d([&](const nlohmann::json& req) -> std::optional<std::string> {
        std::this_thread::sleep_for(150ms);
        return response(req["id"], {{"released", true}});
    });
    std::vector<std::string> ids{"a", "b", "c"};
    // Three replies of 150 ms need at least 450 ms in sequence, more than the 400 ms allowed.
    // After two of them 300 ms are gone, and the budget ends during the third.
    auto rel = br::release_transfer(d.socket(), ids, br::ReleaseTimings{1s, 400ms});
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().message(), "transfer cleanup exceeded its total time budget");
}

// ---- pure pieces ----

TEST(Locator, ClassifiesPositionalTargets) {
    struct Case {
        std::string text;
        // A ref is an optional single @, a lower-case e and at least one ASCII digit, with nothing
        // after it; leading zeros are allowed. Anything else, the empty string included, is taken
        // as a selector and not refused.
        bool is_ref;
    } cases[] = {{"e3", true},   {"@e3", true},   {"e", false},   {"@e", false},    {"@", false},
                 {"", false},    {"E3", false},   {"@@e3", false}, {"e3a", false}, {"#login", false},
                 {"e\xd9\xa3", false}, {"@e012", true}};
    for (const auto& c : cases) {
        auto l = tolva::cli::target::resolve_target(c.text, std::nullopt, std::nullopt);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->ref.has_value(), c.is_ref) << c.text;
        // The text is kept unchanged on either side, so a leading @ stays part of the ref.
        EXPECT_EQ(l->ref.value_or(l->selector.value_or("")), c.text);
    }
    // The arguments are the positional target, --ref and --selector, in that order; two of them at
    // once are refused, whichever two these cases pair.
    EXPECT_EQ(tolva::cli::target::resolve_target(std::nullopt, "x", "y").error().message,
              "pass exactly one of: <target>, --ref, or --selector");
    EXPECT_EQ(tolva::cli::target::resolve_target("e1", "x", std::nullopt).error().message,
              "pass exactly one of: <target>, --ref, or --selector");
    // An explicit selector is not classified: e3 stays a selector although the same text as a
    // positional target would be a ref.
    EXPECT_EQ(tolva::cli::target::resolve_target(std::nullopt, std::nullopt, "e3")->selector, "e3");
}

TEST(Modifiers, FirstMentionOrderWithoutRepeats) {
    using K = pt::KeyModifier;
    namespace ia = tolva::cli::interaction;
    EXPECT_EQ(*ia::parse_modifiers("shift, Alt,alt,cmd"), (std::vector<K>{K::Shift, K::Alt, K::Meta}));
    // Four words give three modifiers, because cmd and super are both Meta. Repeats are dropped
    // after the aliases are mapped.
    EXPECT_EQ(*ia::parse_modifiers("cmd,super,option,control"), (std::vector<K>{K::Meta, K::Alt, K::Ctrl}));
    EXPECT_TRUE(ia::parse_modifiers("")->empty());
    // Blank items between commas are skipped, and a no-break space counts as blank.
    EXPECT_TRUE(ia::parse_modifiers(" , ,\xc2\xa0")->empty());
    // Parsing stops at the first unknown word and quotes it in lower case; zzz is not mentioned.
    EXPECT_EQ(ia::parse_modifiers("alt,Hyper,zzz").error(), "unknown modifier 'hyper'");
    // The ref wins over the selector. The label puts an @ before whatever ref it gets, so one that
    // already has an @ shows two, as the next check pins.
    EXPECT_EQ(ia::target_label("e3", "#a"), "@e3");
    EXPECT_EQ(ia::target_label("@e3", std::nullopt), "@@e3");
    EXPECT_EQ(ia::target_label(std::nullopt, std::nullopt), "?");
}

TEST(Output, NumbersAndTerminalText) {
    namespace out = tolva::cli::output;
    EXPECT_EQ(out::plain_number(120.0), "120");
    EXPECT_EQ(out::plain_number(80.5), "80.5");
    // Negative zero keeps its sign, and the next check shows that a large number is written out in
    // full without an exponent.
    EXPECT_EQ(out::plain_number(-0.0), "-0");
    EXPECT_EQ(out::plain_number(1e21), "1000000000000000000000");
    // The flag says that the output is a terminal. Escape, bell and the two-byte control character
    // at the end each become one U+FFFD, while tab and newline stay; the rest of the sequence
    // remains as harmless text.
    EXPECT_EQ(out::page_text("a\x1b]0;x\x07\tb\nc\xc2\x9b", true), "a\xEF\xBF\xBD]0;x\xEF\xBF\xBD\tb\nc\xEF\xBF\xBD");
    EXPECT_EQ(out::page_text("a\x1b[2J", false), "a\x1b[2J");
}

}  // namespace
