// The audit log through the real daemon and the scripted extension: audited clicks leave
// redacted lines, the extension reads and deletes its runs, and a daemon that died with a run
// open lists it as interrupted after the restart.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/tests/extension_support.hpp"

namespace tolva::daemon {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::Extension;
namespace fs = std::filesystem;

// Drives one daemon from three sides: a scripted extension sends audit requests and events, tool
// calls come in through call() or a raw socket, and the files under the home folder are read back
// directly. Extension and daemon run on their own time, so a test waits for the handshake, the ack
// or the received frame before its next step. start_session needs a connected Extension, because
// it checks that extension's handshake first. The session id it returns ties later calls to one
// audit run, and the run's id in a list answer names its file, id plus ".jsonl".
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AuditEndToEnd : public testing::ExtensionLink {
protected:
    // The daemon must arrive at this same path by itself: its list answer is compared with it as
    // "directory".
    fs::path audit_dir() const { return home_.path() / "audit"; }
    // The extension's own audit request and the daemon's answer to it.
    json audit_request(Extension& ext, const std::string& id, json params) {
        ext.send({{"cmd", "request"}, {"id", id}, {"method", "audit.request"}, {"params", params}});
        // Other frames may arrive in between, so the match needs both the kind and the id. Each
        // request of a test uses an id of its own, which tells its answer from earlier ones. A
        // null result is handed on as it is, not indexed.
        auto got = ext.wait_for([&](const json& j) { return j["kind"] == "received" && j["frame"].value("id", "") == id; });
        return got.is_null() ? got : got["frame"];
    }
    // Suits only tests whose audit folder is usable, since it expects audit_ready to be true; the
    // test with the unwritable folder starts its session by hand. A result without a session_id
    // gives an empty string.
    std::string start_session(Extension& ext, json params = json::object()) {
        auto hs = ext.wait_for([](const json& j) { return j["kind"] == "handshake"; });
        EXPECT_EQ(hs["reply"]["result"]["audit_ready"], true) << hs.dump();
        auto r = call("s1", "session.start", params);
        EXPECT_TRUE(r.contains("result")) << r.dump();
        return r["result"].value("session_id", "");
    }
    // Joins each file whose name starts with daemon.log, so a secret in a suffixed log is found
    // too. The iteration order is unspecified, which does not matter for a plain substring search.
    std::string logs() const {
        std::string all;
        for (const auto& e : fs::directory_iterator(home_.path()))
            if (e.path().filename().string().starts_with("daemon.log")) all += read_all(e.path());
        return all;
    }
};

TEST_F(AuditEndToEnd, AClickWritesRedactedLinesAndTheExtensionReadsAndDeletesItsRuns) {
    Extension ext(port(), "inst-audit", "1.8", true);
    // The address and the token are bait: the run must later be named "Checkout for [redacted]
    // [redacted]".
    auto session = start_session(ext, json{{"task_name", "Checkout for bob@example.com token=xyz"}});
    ASSERT_EQ(session.size(), 4u);

    // A click held by the extension while it reports page context for it.
    ext.send({{"cmd", "mode"}, {"method", "tool.click"}, {"mode", "silent"}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack"; });
    // The click needs its own connection with separate write and read. The extension stays silent
    // on it, so a blocking call() would wait for an answer that this test sends only further down.
    auto conn = ipc_client::connect_socket(record_.sock_path);
    ASSERT_TRUE(conn);
    // Two values here must not reach the run file: the card number inside the selector and the
    // _audit_id chosen by the client.
    json click{{"id", "c1"},
               {"method", "tool.click"},
               {"params", {{"session_id", session}, {"ref", "e5"}, {"selector", "#card-4111111111111111"}, {"_audit_id", "forged"}}}};
    ASSERT_TRUE(conn->write_all(click.dump() + "\n", 2000ms));
    auto held = ext.received("tool.click");
    ASSERT_FALSE(held.is_null());
    auto audit_id = held["frame"]["params"].value("_audit_id", "");
    // The forged id has 6 characters, so a length of 36 shows that the daemon put its own id in
    // its place.
    EXPECT_EQ(audit_id.size(), 36u) << held.dump();
    // The context must name the daemon's operation id and arrive before the click is answered, as
    // it belongs to an open operation. Of its url only the origin may be kept; the query holds the
    // card number again.
    ext.send({{"cmd", "event"},
              {"event", "audit.context"},
              {"payload", {{"operation_id", audit_id}, {"url", "https://shop.example/pay?card=4111111111111111"}, {"target", "Pay now"}, {"tab_id", 12}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack"; });
    ext.send({{"cmd", "answer"}, {"id", held["frame"]["id"]}, {"result", {{"ok", true}, {"text", "receipt 4111111111111111"}}}});
    auto line = conn->read_line(5000ms);
    ASSERT_TRUE(line && !line->empty());
    EXPECT_EQ(json::parse(*line)["result"]["ok"], true);
    auto fill = call("f1", "tool.fill", json{{"session_id", session}, {"ref", "e6"}, {"text", "hunter2-secret"}});
    EXPECT_TRUE(fill.contains("result")) << fill.dump();

    auto list = audit_request(ext, "a1", json{{"action", "list"}});
    ASSERT_TRUE(list.contains("result")) << list.dump();
    ASSERT_EQ(list["result"]["total"], 1);
    auto run = list["result"]["runs"][0];
    EXPECT_EQ(run["status"], "running");
    // The click and the fill. The site below can come only from the click's context event, as
    // neither call carries a url.
    EXPECT_EQ(run["operations"], 2);
    EXPECT_EQ(run["site"], "shop.example");
    EXPECT_EQ(run["session_id"], session);
    EXPECT_EQ(run["browser_id"], "inst-audit");
    EXPECT_EQ(run["name"], "Checkout for [redacted] [redacted]");
    EXPECT_EQ(list["result"]["directory"], audit_dir().string());

    auto got = audit_request(ext, "a2", json{{"action", "get"}, {"id", run["id"]}});
    ASSERT_TRUE(got.contains("result")) << got.dump();
    std::vector<std::string> kinds;
    for (auto& e : got["result"]["events"]) kinds.push_back(e["kind"]);
    // Five records belong to the start and the click, two to the fill, for which no context was
    // sent. The name has a record of its own after "started".
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "named", "operation_started", "context", "operation_finished",
                                               "operation_started", "operation_finished"}));
    auto events = got["result"]["events"];
    EXPECT_EQ(events[2]["operation_id"], audit_id);
    // The whole object is compared, so an extra field would fail the test too. The selector
    // survives only as a flag, while the short ref is kept as the target.
    EXPECT_EQ(events[2]["data"], (json{{"method", "tool.click"}, {"selector_redacted", true}, {"target", "e5"}}));
    EXPECT_EQ(events[3]["data"], (json{{"page_url", "https://shop.example"}, {"tab_id", 12}, {"target", "Pay now"}}));
    EXPECT_EQ(events[5]["data"], (json{{"input_redacted", true}, {"method", "tool.fill"}, {"target", "e6"}}));

    // A running run is not deleted; the refusal says nothing of why.
    auto refused = audit_request(ext, "a3", json{{"action", "delete"}, {"id", run["id"]}});
    EXPECT_EQ(refused["error"],
              (json{{"code", "protocol_error"}, {"message", "Audit request failed. Check local storage, task availability, or retry."}}));
    // Another browser's extension never sees the run.
    Extension other(port(), "inst-other", "1.8", true);
    ASSERT_FALSE(other.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    EXPECT_EQ(audit_request(other, "o1", json{{"action", "list"}})["result"]["total"], 0);
    EXPECT_TRUE(audit_request(other, "o2", json{{"action", "get"}, {"id", run["id"]}}).contains("error"));

    // Closing the Agent Window ends the run; then it can be deleted.
    ext.send({{"cmd", "event"}, {"event", "session.window_closed"}, {"payload", {{"session_id", session}}}});
    ext.wait_for([](const json& j) { return j["kind"] == "ack"; });
    json after;
    // The ack does not show that the daemon has already ended the run, so the list is polled, up
    // to 100 times with 20 ms between tries. Each try has a fresh id, so an older answer cannot be
    // taken for the new one.
    for (int i = 0; i < 100; ++i) {
        after = audit_request(ext, "a4-" + std::to_string(i), json{{"action", "list"}});
        if (after["result"]["runs"][0]["status"] != "running") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after["result"]["runs"][0]["status"], "interrupted");
    // The file has to be read before the delete further down removes it.
    auto file = audit_dir() / (run["id"].get<std::string>() + ".jsonl");
    auto text = read_all(file);
    auto log = logs();
    // The whole card number: a short run of digits can turn up by chance in ids and times.
    for (auto secret : {"bob@example.com", "xyz", "4111111111111111", "card", "hunter2", "receipt", "forged"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(audit_request(ext, "a5", json{{"action", "delete"}, {"id", run["id"]}})["result"], (json{{"deleted", true}}));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AuditEndToEnd, ARunLeftOpenByADeadDaemonIsListedInterruptedAfterTheRestart) {
    std::string run_id;
    {
        Extension ext(port(), "inst-crash", "1.8", true);
        auto session = start_session(ext);
        auto r = call("c1", "tool.click", json{{"session_id", session}, {"ref", "e1"}});
        ASSERT_TRUE(r.contains("result")) << r.dump();
        auto list = audit_request(ext, "a1", json{{"action", "list"}});
        ASSERT_EQ(list["result"]["total"], 1) << list.dump();
        run_id = list["result"]["runs"][0]["id"];
        EXPECT_EQ(list["result"]["runs"][0]["status"], "running");
        // SIGKILL cannot be caught, so the daemon has no chance to write an "ended" record. The
        // scope then closes, and the first Extension is gone before another connects under the
        // same browser id.
        stop_daemon(SIGKILL);
    }
    auto file = audit_dir() / (run_id + ".jsonl");
    auto before = read_all(file);
    EXPECT_EQ(before.find("\"ended\""), std::string::npos);
    start_daemon();
    // Runs are listed per browser, so the extension must return with the id it had before the
    // kill.
    Extension ext(port(), "inst-crash", "1.8", true);
    ASSERT_FALSE(ext.wait_for([](const json& j) { return j["kind"] == "handshake"; }).is_null());
    auto list = audit_request(ext, "b1", json{{"action", "list"}});
    ASSERT_EQ(list["result"]["total"], 1) << list.dump();
    // No record in the file says "interrupted"; the new daemon derives it from the absence of an
    // end. The operation count is likewise rebuilt from the records.
    EXPECT_EQ(list["result"]["runs"][0]["status"], "interrupted");
    EXPECT_EQ(list["result"]["runs"][0]["operations"], 1);
    EXPECT_EQ(list["result"]["enabled"], true);
    // The file is left as it was.
    EXPECT_EQ(read_all(file), before);
    EXPECT_EQ(audit_request(ext, "b2", json{{"action", "delete"}, {"id", run_id}})["result"], (json{{"deleted", true}}));
}

TEST_F(AuditEndToEnd, WithAuditingOffNothingIsRecordedAndSwitchingOnOpensAPartialRun) {
    // Without the last argument that the other tests set to true, this browser connects with
    // auditing off.
    Extension ext(port(), "inst-off");
    auto session = start_session(ext);
    auto r = call("c1", "tool.click", json{{"session_id", session}, {"ref", "e1"}});
    ASSERT_TRUE(r.contains("result"));
    auto sent = ext.received("tool.click");
    EXPECT_FALSE(sent["frame"]["params"].contains("_audit_id")) << sent.dump();
    // Accepts a missing folder as well as an empty one. The exists() check has to come first,
    // because is_empty() throws on a missing path.
    EXPECT_FALSE(fs::exists(audit_dir()) && !fs::is_empty(audit_dir()));
    auto on = audit_request(ext, "a1", json{{"action", "configure"}, {"enabled", true}});
    EXPECT_EQ(on["result"], (json{{"directory", audit_dir().string()}, {"enabled", true}, {"retention_days", 30}}));
    auto list = audit_request(ext, "a2", json{{"action", "list"}});
    ASSERT_EQ(list["result"]["total"], 1);
    // The run opens in the middle of a live session, so it is marked partial, and the click made
    // before the switch is not counted.
    EXPECT_EQ(list["result"]["runs"][0]["partial"], true);
    EXPECT_EQ(list["result"]["runs"][0]["operations"], 0);
}

TEST_F(AuditEndToEnd, AnUnwritableAuditFolderRefusesAuditedCallsUntilAuditingIsSwitchedOff) {
    // A file where the audit folder belongs: nothing can be written there.
    { std::ofstream(audit_dir()) << "not a folder"; }
    Extension ext(port(), "inst-full", "1.8", true);
    auto hs = ext.wait_for([](const json& j) { return j["kind"] == "handshake"; });
    EXPECT_EQ(hs["reply"]["result"]["audit_ready"], false) << hs.dump();
    // Only audited calls are held back: a session still starts while audit_ready is false.
    auto started = call("s1", "session.start", json::object());
    ASSERT_TRUE(started.contains("result")) << started.dump();
    auto session = started["result"]["session_id"].get<std::string>();
    auto refused = call("c1", "tool.click", json{{"session_id", session}, {"ref", "e1"}});
    EXPECT_EQ(refused["error"], (json{{"code", "protocol_error"},
                                      {"message", "Operation audit could not be saved; action was not dispatched. Check the "
                                                  "audit page or turn recording off."}}));
    // The refusal has to come before the dispatch. That nothing was sent can be seen only by
    // waiting, hence the short limit of 300 ms.
    EXPECT_TRUE(ext.received("tool.click", 300ms).is_null());
    // Switching off answers a failure too, but the switch holds: calls go out unaudited.
    EXPECT_TRUE(audit_request(ext, "a1", json{{"action", "configure"}, {"enabled", false}}).contains("error"));
    auto passed = call("c2", "tool.click", json{{"session_id", session}, {"ref", "e1"}});
    EXPECT_TRUE(passed.contains("result")) << passed.dump();
    // The refused c1 never reached the extension, so this frame belongs to c2.
    auto sent = ext.received("tool.click");
    ASSERT_FALSE(sent.is_null());
    EXPECT_FALSE(sent["frame"]["params"].contains("_audit_id"));
}

}  // namespace
}  // namespace tolva::daemon
