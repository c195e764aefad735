// Session stops, stop-all, checkpoint stops, idle reaping, prepared and tracked starts, and the
// daemon-side execution wait: the real daemon with the scripted extension.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/random/random.hpp"
#include "tolva/daemon/sessions/start_requests.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace tolva::daemon {
namespace {

using nlohmann::json;
using testing::LiveDaemon;
using testing::LiveExtension;
using namespace std::chrono_literals;

// Plays both neighbours of the daemon at once: call and open_call act as a client, while
// LiveExtension scripts, withholds or inspects the extension's side. A test usually fixes the
// extension's reply first, makes the client call, then compares the answer and sometimes the frame
// that reached the extension. To catch the daemon in mid-command, a test silences a method, takes
// the held frame from received, and later completes it with answer under that frame's id. Derived
// fixtures change the idle window through daemon_args. The last two tests use no daemon: they
// parse request ids and step a lock on a local io_context.
class SessionEnds : public LiveDaemon {};

// A stop that returns some tabs but not others is a result, not an RPC error: the session moves
// from stopped to failed, and the tab lists are passed on beside it. Here tab 3 came back and tab
// 4 did not, so the message counts one failure.
TEST_F(SessionEnds, AStopWithReturnFailuresLeavesTheSessionUsable) {
    LiveExtension ext(port(), "inst-s");
    auto session = start_session();
    // The reply has to be scripted before the call, because call blocks until the daemon has
    // answered, and the daemon answers only after it has heard from the extension.
    ext.answer_with("tool.session_stop",
                    {{"returned_tab_ids", {3}},
                     {"return_failures", {{{"tab_id", 4}, {"code", "cdp_failed"}, {"message", "tab gone"}}}}});
    auto r = call("st", "session.stop", {{"session_id", session}});
    EXPECT_EQ(r["result"]["stopped"], json::array()) << r.dump();
    ASSERT_EQ(r["result"]["failed"].size(), 1u) << r.dump();
    EXPECT_EQ(r["result"]["failed"][0],
              (json{{"session_id", session},
                    {"code", "cdp_failed"},
                    {"message", "failed to return borrowed tabs during session stop (1 failure(s)); session left running"}}));
    EXPECT_EQ(r["result"]["returned_tab_ids"], json::array({3}));
    EXPECT_EQ(r["result"]["return_failures"][0]["tab_id"], 4);
    // The queue was reopened: calls go through and a later stop ends the session.
    ext.answer_with("tool.click", {{"clicked", true}});
    EXPECT_EQ(call("c", "tool.click", {{"session_id", session}})["result"]["clicked"], true);
    ext.answer_with("tool.session_stop", json::object());
    // An empty stop result carries no return_failures and so counts as a full success. The whole
    // result is compared, so the reply must hold stopped and no empty failed or tab lists beside
    // it.
    EXPECT_EQ(call("st2", "session.stop", {{"session_id", session}})["result"], (json{{"stopped", {session}}}));
    // The same click that worked after the failed stop is now refused, which shows that the
    // session was really removed and not merely reported as stopped.
    auto gone = call("c2", "tool.click", {{"session_id", session}});
    EXPECT_EQ(gone["error"]["code"], "not_found") << gone.dump();
}

// All the failing stops run against one session, so each round also depends on the round before it
// having left the session in working order.
TEST_F(SessionEnds, RefusedAndUndecodableStopsReopenTheQueue) {
    LiveExtension ext(port(), "inst-s");
    auto session = start_session();
    struct Case {
        // Null here selects a scripted result instead of a scripted error, so a case fills in one
        // of error and result and leaves the other null.
        json error;
        json result;
        std::string code;
        std::string message;
    };
    // The extension's code is passed through, but the text depends on it: cdp_failed quotes the
    // whole error, while a timeout gets a fixed sentence and drops the extension's own "slow". The
    // last case succeeds as an RPC and fails only in decoding, since returned_tab_ids is a string
    // where a list is needed, and is reported as protocol_error.
    std::vector<Case> cases{
        {{{"code", "cdp_failed"}, {"message", "x"}}, nullptr, "cdp_failed",
         "extension rejected tool.session_stop: RpcError { code: CdpFailed, message: \"x\", data: None }"},
        {{{"code", "timeout"}, {"message", "slow"}}, nullptr, "timeout", "session stop timed out waiting for extension"},
        // A result that is no stop result: the session must not stay "stopping" for ever.
        {nullptr, {{"returned_tab_ids", "three"}}, "protocol_error",
         "extension rejected tool.session_stop: RpcError { code: ProtocolError, message: \"invalid tool.session_stop "
         "payload\", data: None }"},
    };
    for (const auto& c : cases) {
        if (c.error.is_null()) ext.answer_with("tool.session_stop", c.result);
        else ext.fail_with("tool.session_stop", c.error);
        auto r = call("st", "session.stop", {{"session_id", session}});
        EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
        ext.answer_with("tool.click", {{"ok", 1}});
        // A click that gets through proves that the queue takes commands again; the activity query
        // after it proves that the recorded state went back to idle as well.
        EXPECT_EQ(call("c", "tool.click", {{"session_id", session}})["result"]["ok"], 1) << c.code;
        auto activity = call("a", "tool.debug", {{"session_id", session}, {"action", "activity"}});
        EXPECT_EQ(activity["result"]["activity"]["state"], "idle") << activity.dump();
    }
    // An extension that no longer knows the session: it is over here as well.
    ext.fail_with("tool.session_stop", {{"code", "not_found"}, {"message", "unknown session"}});
    // not_found is the one extension error in this test that counts as success: there is nothing
    // left to stop, so the daemon drops its own record, as the empty list on the next line
    // confirms.
    EXPECT_EQ(call("st", "session.stop", {{"session_id", session}})["result"], (json{{"stopped", {session}}}));
    EXPECT_EQ(call("l", "session.list", nullptr)["result"]["sessions"], json::array());
}

TEST_F(SessionEnds, StopAllOverThreeSessionsWithOneBusyGivesTheMixedReply) {
    LiveExtension ext(port(), "inst-s");
    std::vector<std::string> ids{start_session("a"), start_session("b"), start_session("c")};
    // The reply lists stopped sessions in id order, whereas ids come back from start_session in no
    // promised order. Sorting makes ids[0] and ids[2] the expected list and puts the busy session
    // in the middle, with a session to stop on either side of it.
    std::sort(ids.begin(), ids.end());
    ext.silent("tool.click");
    auto busy = open_call("c1", "tool.click", {{"session_id", ids[1]}});
    // Waiting for the click to reach the extension makes sure the session is busy before stop_all
    // is sent. open_call returns without a reply, so without this step the stop could overtake the
    // click.
    auto held = ext.received("tool.click");
    ASSERT_FALSE(held.is_null());
    auto r = call("all", "session.stop_all", nullptr);
    // A busy session is neither waited for nor interrupted: it is reported as failed with code
    // timeout, and the other two are stopped all the same.
    EXPECT_EQ(r["result"], (json{{"stopped", {ids[0], ids[2]}},
                                 {"failed", {{{"session_id", ids[1]},
                                              {"code", "timeout"},
                                              {"message", "session already has an unfinished command"}}}}}))
        << r.dump();
    // The busy call was not disturbed and its session still works.
    ext.answer(held["id"], {{"clicked", true}});
    EXPECT_EQ(busy.read()["result"]["clicked"], true);
    // With all set, the session_id is ignored: "zzzz" names no session here, yet the one remaining
    // session is stopped and no error is raised.
    EXPECT_EQ(call("stop", "session.stop", {{"all", true}, {"session_id", "zzzz"}})["result"], (json{{"stopped", {ids[1]}}}));
    // Stopping everything when nothing is left is a success with an empty list.
    EXPECT_EQ(call("none", "session.stop", {{"all", true}})["result"], (json{{"stopped", json::array()}}));
}

// No session "abcd" is started here, so the daemon cannot find its owner by looking the session
// up. The browser_instance_id alone decides which extension gets the stop.
TEST_F(SessionEnds, ACheckpointStopReachesTheNamedBrowser) {
    LiveExtension ext(port(), "inst-s");
    auto r = call("cp", "session.stop", {{"session_id", "abcd"}, {"browser_instance_id", "inst-s"}});
    EXPECT_EQ(r["result"], (json{{"stopped", {"abcd"}}})) << r.dump();
    auto sent = ext.received("tool.session_stop");
    ASSERT_FALSE(sent.is_null());
    auto id = sent["id"].get<std::string>();
    // The prefix is 16 characters long, so a total of 24 leaves 8 for the part that follows it.
    EXPECT_TRUE(id.starts_with("checkpoint-stop-") && id.size() == 24) << id;
    // The instance id serves only to pick the connection and is not forwarded to the extension.
    EXPECT_EQ(sent["params"], (json{{"session_id", "abcd"}}));

    struct Case {
        json params;
        std::string message;
    };
    // These are refused for their parameters alone. "abcd1" is one character too long and "ABCD"
    // has the right length but the wrong case, so an id is exactly four lower-case letters. Naming
    // a browser also rules out all, because such a cleanup is for one session.
    for (const auto& c : std::vector<Case>{
             {{{"session_id", "abcd1"}, {"browser_instance_id", "inst-s"}}, "session_id must be a four-letter session id"},
             {{{"session_id", "ABCD"}, {"browser_instance_id", "inst-s"}}, "session_id must be a four-letter session id"},
             {{{"all", true}, {"browser_instance_id", "x"}}, "browser checkpoint cleanup requires one session_id"},
             {{{"session_id", "abcd"}, {"browser_instance_id", 7}}, "browser_instance_id must be a string"},
             {json::object(), "session.stop requires session_id or all=true"},
         }) {
        auto e = call("cp2", "session.stop", c.params);
        EXPECT_EQ(e["error"]["code"], "invalid_params") << e.dump();
        EXPECT_EQ(e["error"]["message"], c.message);
    }
    // When the daemon does know the session, the named browser must be its owner; a mismatch is
    // refused rather than sent to either browser.
    auto other = start_session();
    auto e = call("cp3", "session.stop", {{"session_id", other}, {"browser_instance_id", "inst-elsewhere"}});
    EXPECT_EQ(e["error"]["message"], "session belongs to a different browser") << e.dump();
    // Here neither the session nor the browser is known, so the stop has nowhere to go. This is
    // not_found, unlike the malformed requests above, which are invalid_params.
    auto gone = call("cp4", "session.stop", {{"session_id", "wxyz"}, {"browser_instance_id", "inst-gone"}});
    EXPECT_EQ(gone["error"]["code"], "not_found") << gone.dump();
    EXPECT_EQ(gone["error"]["message"], "owning browser is no longer connected");
}

// The click is held unanswered throughout, so the debug calls can only return if they do not queue
// behind the running command.
TEST_F(SessionEnds, TheDaemonAnswersActivityAndWaitsWhileACommandRuns) {
    LiveExtension ext(port(), "inst-s");
    auto session = start_session();
    ext.silent("tool.click");
    auto running = open_call("cmd-1", "tool.click", {{"session_id", session}});
    auto held = ext.received("tool.click");
    ASSERT_FALSE(held.is_null());
    auto activity = call("a", "tool.debug", {{"session_id", session}, {"action", "activity"}});
    EXPECT_EQ(activity["result"]["activity"]["state"], "running") << activity.dump();
    // The command is identified by the client's own RPC id, which is also what a wait takes as
    // command_id.
    EXPECT_EQ(activity["result"]["activity"]["command_id"], "cmd-1");
    EXPECT_EQ(activity["result"]["session_id"], session);
    // A limit of 0 makes the wait a plain poll: it returns at once, and running out of time is a
    // flag in the result, not an error.
    auto timed_out = call("w", "tool.debug", {{"session_id", session}, {"action", "wait"}, {"wait_ms", 0}});
    EXPECT_EQ(timed_out["result"]["activity"]["wait_timed_out"], true) << timed_out.dump();
    // A wait for a named command ends when that command is not the one running. "other" is not
    // running, so the wait is complete at once although cmd-1 is still held.
    EXPECT_EQ(call("w2", "tool.debug", {{"session_id", session}, {"action", "wait"}, {"command_id", "other"}})
                  ["result"]["activity"]["wait_complete"],
              true);
    // Each pair breaks one limit by one and keeps the other value valid: 60001 ms with a short id,
    // then 10 ms with 201 characters. The action is activity, so the limits are checked even where
    // no wait was asked for.
    for (auto [wait_ms, command_id] : {std::pair{json(60001), json("c")}, std::pair{json(10), json(std::string(201, 'c'))}}) {
        auto bad = call("w3", "tool.debug", {{"session_id", session}, {"action", "activity"}, {"wait_ms", wait_ms},
                                             {"command_id", command_id}});
        EXPECT_EQ(bad["error"]["message"], "wait_ms must be 0..60000; command_id up to 200 characters") << bad.dump();
    }
    // A wait ends as soon as the command does; a cancelled wait leaves the command alone.
    auto waiting = open_call("w4", "tool.debug", {{"session_id", session}, {"action", "wait"}, {"command_id", "cmd-1"}});
    auto cancelled = open_call("w5", "tool.debug", {{"session_id", session}, {"action", "wait"}});
    // Until the wait has registered, a cancel finds nothing to cancel.
    json cancel;
    // Repeating the cancel is harmless, since an attempt that comes too early only reports that
    // nothing was cancelled.
    EXPECT_TRUE(testing::eventually([&] {
        cancel = call("x", "cancel", {{"rpc_id", "w5"}});
        return cancel["result"]["cancelled"] == true;
    })) << cancel.dump();
    auto c = cancelled.read();
    EXPECT_EQ(c["error"]["message"], "execution wait cancelled; original command unchanged") << c.dump();
    // The command is answered only after the cancelled wait has been read. Its normal result then
    // shows that the cancel did not touch it, and the other wait, w4, is released by the same
    // answer.
    ext.answer(held["id"], {{"clicked", true}});
    EXPECT_EQ(running.read()["result"]["clicked"], true);
    auto done = waiting.read();
    EXPECT_EQ(done["result"]["activity"]["wait_complete"], true) << done.dump();
    EXPECT_EQ(done["result"]["activity"]["state"], "idle");
}

TEST_F(SessionEnds, OperationAwaitReportsRunningCompletedAndExpired) {
    LiveExtension ext(port(), "inst-s");
    auto session = start_session();
    ext.silent("tool.click");
    auto click = open_call("k1", "tool.click", {{"session_id", session}});
    auto held = ext.received("tool.click");
    ASSERT_FALSE(held.is_null());
    // The client's call carried no operation id; the daemon adds one to the frame for the
    // extension. The test reads it there because the later awaits name the operation by it, not by
    // the RPC id k1.
    auto op = held["params"].value("_operation_id", "");
    ASSERT_TRUE(op.starts_with("op-")) << held.dump();
    json await_params{{"session_id", session}, {"operation_id", op}, {"wait_ms", 0}};
    EXPECT_EQ(call("w0", "tool.operation_await", await_params)["result"],
              (json{{"method", "tool.click"}, {"operation_id", op}, {"state", "running"}}));
    auto t0 = std::chrono::steady_clock::now();
    await_params["wait_ms"] = 300;
    EXPECT_EQ(call("w1", "tool.operation_await", await_params)["result"]["state"], "running");
    // The clock starts before the request is sent, so the measured time covers the full 300 ms
    // wait. The 10 ms of slack allows for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
    // A dialog detaches the caller; the outcome is retained for later awaits.
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", {{"type", "confirm"}}}}}});
    // The caller gets its reply although the extension has not answered the click. The command
    // itself goes on, which is why it can still be awaited below.
    EXPECT_EQ(click.read()["error"]["code"], "dialog_pending");
    ext.command({{"cmd", "event"}, {"event", "dialog.changed"},
                 {"payload", {{"session_id", session}, {"operation_id", op}, {"dialog", nullptr}}}});
    // The closing event travels on the extension's own connection: an await before it lands
    // still finds the dialog open.
    await_params["wait_ms"] = 0;
    auto closed_by = std::chrono::steady_clock::now() + 30s;
    // While the dialog is open an await returns an error, so the loop polls with a zero wait until
    // the error goes away, for at most 30 s.
    while (call("wp", "tool.operation_await", await_params).contains("error") && std::chrono::steady_clock::now() < closed_by)
        std::this_thread::sleep_for(10ms);
    // A long await, seen waiting before the answer comes: while it waits its id is taken, and a
    // second request under that id is refused rather than answered. A probe that takes the id
    // first gets the await refused instead, which is then sent again.
    const std::string taken = "operation await registration failed: DuplicateRpcId(\"w2\")";
    // The whole text is compared, with the id w2 in it, so that another error, such as the one for
    // an open dialog, is not taken for a refused registration.
    auto refused = [&](const json& reply) { return reply.contains("error") && reply["error"].value("message", "") == taken; };
    std::optional<testing::OpenCall> waiting;
    json probe, early;
    // Each round sends a zero-wait probe under the id of the long await. A refused probe proves
    // that the await is registered, and the loop ends. If the probe was answered instead, the
    // await may have lost the id to it: a refused await is dropped and sent again next round, one
    // with no reply yet is left alone, and any other reply ends the loop as a failure kept in
    // early.
    bool watched = testing::eventually([&] {
        if (!waiting)
            waiting = open_call("w2", "tool.operation_await", {{"session_id", session}, {"operation_id", op}, {"wait_ms", 60000}});
        probe = call("w2", "tool.operation_await", await_params);
        if (refused(probe)) return true;
        // A poll with a zero timeout asks whether a reply is already there. Reading straight away
        // could block for as long as the await itself, up to 60 s.
        pollfd answered{waiting->conn->native_handle(), POLLIN, 0};
        if (::poll(&answered, 1, 0) != 1) return false;
        early = waiting->read();
        if (!refused(early)) return true;
        waiting.reset();
        early = nullptr;
        return false;
    });
    // Both parts are needed: watched is also true when the await ended too soon, and only early
    // tells that case apart.
    ASSERT_TRUE(watched && early.is_null()) << "the await did not wait for the command: " << early.dump() << probe.dump();
    ext.answer(held["id"], {{"clicked", true}});
    // It ends when the command does, long before its own limit.
    EXPECT_EQ(waiting->read(30000ms)["result"],
              (json{{"method", "tool.click"}, {"operation_id", op}, {"result", {{"clicked", true}}}, {"state", "completed"}}));
    // The long await has already delivered this result, so finding it completed again shows that
    // reading a retained outcome does not use it up.
    await_params["wait_ms"] = 0;
    EXPECT_EQ(call("w3", "tool.operation_await", await_params)["result"]["state"], "completed");
    // A call whose caller took its own result leaves nothing to await.
    ext.silent("tool.hover");
    // The contrast with the click is the caller: the click's was detached by the dialog, so its
    // outcome was kept, while this one stays and reads its own result.
    auto hover = open_call("h1", "tool.hover", {{"session_id", session}});
    auto hover_frame = ext.received("tool.hover");
    auto hover_op = hover_frame["params"].value("_operation_id", "");
    ext.answer(hover_frame["id"], {{"hovered", true}});
    EXPECT_EQ(hover.read()["result"]["hovered"], true);
    auto expired = call("w4", "tool.operation_await", {{"session_id", session}, {"operation_id", hover_op}});
    EXPECT_EQ(expired["error"]["code"], "not_found") << expired.dump();
    EXPECT_EQ(expired["error"]["message"],
              "operation not found in this session or its retained result expired; do not replay an action with unknown effects");
    // The range is checked for a cancel too, even though this operation has already completed.
    // 60000 itself is allowed, as the long await above used it.
    auto range = call("w5", "tool.operation_cancel", {{"session_id", session}, {"operation_id", op}, {"wait_ms", 70000}});
    EXPECT_EQ(range["error"]["message"], "wait_ms must be 0..60000");
}

class IdleSessions : public LiveDaemon {
protected:
    // Long enough for the protection to be in place before the protected session has been idle
    // that long, on a loaded machine too.
    std::vector<std::string> daemon_args() override { return {"--session-idle", "1s"}; }
};

TEST_F(IdleSessions, AnIdleSessionIsStoppedAndLaterCallsReportTheIdleTimeout) {
    LiveExtension ext(port(), "inst-s");
    auto protected_session = start_session("p");
    ext.command({{"cmd", "event"}, {"event", "session.activity"},
                 {"payload", {{"session_id", protected_session}, {"idle_protected", true}}}});
    // The acknowledgement of the event comes from the script and says nothing about the daemon.
    // The round trip shows that the daemon has acted on the event, so the protection is in force
    // before the test goes on.
    ASSERT_FALSE(ext.round_trip("protected").is_null());
    // Whether the reaper's stop of this session reached the extension. Each session below starts
    // after the protected one, which has been idle longer whenever one of them is reaped.
    auto stopped = [&](const std::string& session) {
        // Lines that do not match are read and dropped, so a stop sent for the protected session
        // would pass unnoticed here. The session list at the end of the test is what rules that
        // out.
        return !ext.wait_for(
                       [&](const json& j) {
                           return j["kind"] == "received" && j["frame"].value("method", "") == "tool.session_stop" &&
                                  j["frame"]["params"]["session_id"] == session;
                       },
                       30000ms)
                    .is_null();
    };
    auto session = start_session();
    ASSERT_TRUE(stopped(session));
    json r;
    // The stop reaches the extension before the daemon has finished with the session, so early
    // clicks may get a different reply. The loop waits for an error that carries data, where the
    // reason is found.
    testing::eventually([&] {
        r = call("c", "tool.click", {{"session_id", session}});
        return r["error"]["data"].is_object();
    });
    EXPECT_EQ(r["error"]["code"], "not_found") << r.dump();
    EXPECT_EQ(r["error"]["data"]["reason"], "session_idle_timeout") << r.dump();
    // The protected session stays however long it is idle: past another session's whole window
    // again, started after the first was stopped.
    auto again = start_session("again");
    ASSERT_TRUE(stopped(again));
    // Gone from the list once its stop is answered.
    json list;
    testing::eventually([&] {
        list = call("l", "session.list", nullptr)["result"]["sessions"];
        return std::none_of(list.begin(), list.end(), [&](const json& s) { return s["session_id"] == again; });
    });
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["session_id"], protected_session);
}

// Builds an id of the form deadline:uuid, the deadline being Unix time in milliseconds, hence the
// system clock and not the steady one. At time 1000000 an offset of 60 s gives "1060000:" and a
// UUID. A negative offset makes an id that has already expired, and the fresh UUID keeps two ids
// apart even with equal deadlines.
std::string request_id_in(std::chrono::milliseconds from_now) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("{}:{}", (now + from_now).count(), common::random::uuid_v4());
}

class PreparedStarts : public LiveDaemon {
protected:
    // A quick reaper tick, sessions not idle during the test.
    std::vector<std::string> daemon_args() override { return {"--session-idle", "20s"}; }
};

TEST_F(PreparedStarts, TwoTrackedStartsMakeOneSessionThatIsThenClaimed) {
    LiveExtension ext(port(), "inst-s");
    auto id = request_id_in(60s);
    EXPECT_EQ(call("p", "session.request", {{"request_id", id}, {"action", "prepare"}})["result"]["state"], "prepared");
    // Preparing the same id again changes nothing and gives the same answer, so a client may
    // repeat it.
    EXPECT_EQ(call("p2", "session.request", {{"request_id", id}, {"action", "prepare"}})["result"]["state"], "prepared");
    // Holding back the extension's reply keeps the first start unfinished, so the requests that
    // follow meet a start in progress.
    ext.silent("tool.session_start");
    auto first = open_call("t1", "session.start_tracked", {{"request_id", id}});
    auto held = ext.received("tool.session_start");
    ASSERT_FALSE(held.is_null());
    auto second = open_call("t2", "session.start_tracked", {{"request_id", id}});
    // The id is bound to its parameters: only a request with the same ones may share the start,
    // and this one differs by incognito.
    auto differs = call("t3", "session.start_tracked", {{"request_id", id}, {"incognito", true}});
    EXPECT_EQ(differs["error"]["message"], "request_id already used with different start parameters") << differs.dump();
    // This clash is over the RPC id, not the request id: t1 is still waiting for its reply, so it
    // cannot be used for a second start.
    auto dup = call("t1", "session.start_tracked", {{"request_id", id}});
    EXPECT_EQ(dup["error"]["message"], "duplicate start RPC id") << dup.dump();
    // Without an action the request only reports the status, and does not change it.
    EXPECT_EQ(call("st", "session.request", {{"request_id", id}})["result"]["state"], "starting");
    ext.answer(held["id"], {{"agent_window_id", 9}});
    auto a = first.read();
    auto b = second.read();
    // Comparing whole replies shows that both callers got the same result from the one answer,
    // session id included, and that each reply kept its own RPC id.
    EXPECT_EQ(a, (json{{"id", "t1"}, {"result", b["result"]}})) << a.dump() << b.dump();
    auto session = a["result"]["session_id"];
    // A second start would be on the link ahead of the daemon's answer to a request made now.
    std::vector<json> passed;
    ASSERT_FALSE(ext.round_trip("after-starts", &passed).is_null());
    EXPECT_FALSE(LiveExtension::got_call(passed, "tool.session_start")) << "a second session was started";
    EXPECT_EQ(call("st2", "session.request", {{"request_id", id}})["result"]["state"], "ready");
    auto claimed = call("cl", "session.request", {{"request_id", id}, {"action", "claim"}});
    EXPECT_EQ(claimed["result"]["state"], "active") << claimed.dump();
    EXPECT_EQ(claimed["result"]["session"]["session_id"], session);
    EXPECT_EQ(claimed["result"]["cleanup_error"], nullptr);
    // Started again after the end: the same answer, no new session.
    EXPECT_EQ(call("t4", "session.start_tracked", {{"request_id", id}})["result"], a["result"]);
}

TEST_F(PreparedStarts, RequestIdsAreCheckedAndACancelTombstoneRefusesTheStart) {
    LiveExtension ext(port(), "inst-s");
    struct Case {
        std::string method;
        json params;
        std::string message;
    };
    // Five seconds past the ten-minute limit, so that the id is still too far ahead when the later
    // cases use it.
    auto far = request_id_in(600s + 5s);
    // The cases go from form to state: a missing or malformed id, a deadline that is past or too
    // far off, and then a well-formed id that nobody prepared. The same too-distant deadline gives
    // a different message when preparing than when starting.
    for (const auto& c : std::vector<Case>{
             {"session.start_tracked", json::object(), "request_id is required"},
             {"session.start_tracked", {{"request_id", "soon:abc"}}, "request_id must be <expiry-unix-ms>:<UUID>"},
             {"session.start_tracked", {{"request_id", request_id_in(-1s)}},
              "request expired or admission deadline exceeds ten minutes; use a new request_id"},
             {"session.start_tracked", {{"request_id", far}},
              "request expired or admission deadline exceeds ten minutes; use a new request_id"},
             {"session.start_tracked", {{"request_id", request_id_in(60s)}},
              "request is not prepared or the daemon restarted; prepare a new request before starting"},
             {"session.request", {{"request_id", "12"}}, "invalid request_id"},
             {"session.request", {{"request_id", request_id_in(60s)}, {"action", "go"}},
              "action must be status, prepare, cancel, or claim"},
             {"session.request", {{"request_id", far}, {"action", "prepare"}}, "cannot reserve cancellation tombstone"},
         }) {
        auto r = call("x", c.method, c.params);
        EXPECT_EQ(r["error"]["code"], "invalid_params") << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << c.params.dump();
    }
    auto unknown = request_id_in(60s);
    // Asking about an unknown id is a normal result with state unknown, whereas claiming it is an
    // error.
    EXPECT_EQ(call("u", "session.request", {{"request_id", unknown}})["result"],
              (json{{"request_id", unknown}, {"state", "unknown"}, {"session", nullptr}}));
    EXPECT_EQ(call("u2", "session.request", {{"request_id", unknown}, {"action", "claim"}})["error"]["message"],
              "start request not found");
    auto id = request_id_in(60s);
    // The id was never prepared, yet cancelling it leaves a closed record. That record is why the
    // start below is refused as cancelled and not as unprepared, so a cancel that overtakes its
    // start still wins.
    EXPECT_EQ(call("c", "session.request", {{"request_id", id}, {"action", "cancel"}})["result"]["state"], "closed");
    auto r = call("t", "session.start_tracked", {{"request_id", id}});
    EXPECT_EQ(r["error"]["code"], "cancelled") << r.dump();
    EXPECT_EQ(r["error"]["message"], "start request cancelled; inspect session request for cleanup status");
    std::vector<json> passed;
    ASSERT_FALSE(ext.round_trip("after-refusals", &passed).is_null());
    EXPECT_FALSE(LiveExtension::got_call(passed, "tool.session_start")) << json(passed).dump();
}

class ShortDeadlines : public LiveDaemon {
protected:
    // The idle window is much longer than the 1.5 s request deadline used below, so the deadline
    // falls due well before the session could count as idle.
    std::vector<std::string> daemon_args() override { return {"--session-idle", "10s"}; }
};

TEST_F(ShortDeadlines, AnUnclaimedRequestIsCancelledAtItsDeadlineAndItsSessionStopped) {
    LiveExtension ext(port(), "inst-s");
    // The deadline has to leave time for both the prepare and the start, as a start with an
    // expired id is refused.
    auto id = request_id_in(1500ms);
    call("p", "session.request", {{"request_id", id}, {"action", "prepare"}});
    // The start succeeds but is never claimed, and that is what leaves its session to be stopped
    // at the deadline.
    auto started = call("t", "session.start_tracked", {{"request_id", id}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    auto session = started["result"]["session_id"].get<std::string>();
    auto stop = ext.received("tool.session_stop", 30000ms);
    ASSERT_FALSE(stop.is_null());
    EXPECT_EQ(stop["params"]["session_id"], session);
    json status;
    // The extension sees the stop before the daemon has recorded the end, so the closed state is
    // polled for.
    EXPECT_TRUE(testing::eventually([&] {
        status = call("s", "session.request", {{"request_id", id}})["result"];
        return status["state"] == "closed";
    })) << status.dump();
    EXPECT_EQ(call("l", "session.list", nullptr)["result"]["sessions"], json::array());
    // The record outlives the session: a late claim is told that the request was cancelled, not
    // that it is unknown.
    EXPECT_EQ(call("cl", "session.request", {{"request_id", id}, {"action", "claim"}})["error"]["code"], "cancelled");
}

TEST(StartRequestIds, TheDeadlineAndTheUuidFormsAreRead) {
    const std::string uuid = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> deadline;
    };
    // The number may have a plus sign but not a minus, and must have digits. The UUID may be
    // hyphenated, bare, in braces or a URN, in either case, with nothing after it. The largest
    // 64-bit value is read and one more is rejected rather than wrapped round. A deadline of 5 is
    // long past yet still returned, since parsing does not look at the clock.
    for (const auto& c : std::vector<Case>{
             {"5:" + uuid, 5},
             {"+5:" + uuid, 5},
             {"5:6F9619FF8B86D011B42D00CF4FC964FF", 5},
             {"5:{" + uuid + "}", 5},
             {"5:urn:uuid:" + uuid, 5},
             {":" + uuid, std::nullopt},
             {"+:" + uuid, std::nullopt},
             {"-5:" + uuid, std::nullopt},
             {"5:" + uuid + "x", std::nullopt},
             {"18446744073709551616:" + uuid, std::nullopt},
             {"18446744073709551615:" + uuid, 18446744073709551615ull},
             {"5" + uuid, std::nullopt},
         })
        EXPECT_EQ(sessions::token_expiry(c.text), c.deadline) << c.text;
}

namespace asio = boost::asio;

// Returns while still holding the lock; the test releases it by hand when it chooses. The counter
// is shared, so it outlives whichever of the coroutine and the test ends first, but the lock is a
// plain pointer and must outlive the coroutine.
asio::awaitable<void> take_lock(AsyncLock* lock, std::shared_ptr<int> served) {
    co_await lock->acquire();
    ++*served;
}

// Takes the lock and lets it go at once.
asio::awaitable<void> take_briefly(AsyncLock* lock, std::shared_ptr<int> served) {
    co_await lock->acquire();
    ++*served;
    // If the lock is granted just as the race is being lost, this passes it on. Without it the
    // next waiter would stay queued for ever.
    lock->release();
}

// The || operator finishes when one side succeeds, cancels the other and waits for that one to end
// too. So ended is set only once the queued acquire has completed or been unwound, not merely when
// give_up fires.
asio::awaitable<void> take_unless(AsyncLock* lock, AbortToken give_up, std::shared_ptr<int> served, std::shared_ptr<bool> ended) {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (take_briefly(lock, served) || abort_cancelled(std::move(give_up)));
    *ended = true;
}

// A waiter racing a cancellation, queued behind the holder with another waiter behind it: its
// race is lost while it is queued, or as the holder hands it the lock. Either way it leaves
// nothing queued, and the waiter behind it holds the lock as soon as the holder lets go, with
// nothing else to wake it.
TEST(StartRequestLock, ACancelledWaiterLeavesTheLockToTheNextOne) {
    struct Case {
        const char* name;
        bool settle_before_release;  // the race is over before the holder lets go
    };
    for (const auto& c : std::vector<Case>{{"cancelled while queued", true}, {"cancelled as it is handed the lock", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Runs every handler that is ready, without waiting for anything else.
        auto settle = [&io] {
            // A poll that runs out of work leaves the io_context stopped, and a stopped context
            // runs nothing until it is restarted. The loop repeats until a pass runs no handler.
            io.restart();
            while (io.poll() > 0) io.restart();
        };
        AsyncLock lock;
        auto holder = std::make_shared<int>(0), racer = std::make_shared<int>(0), next = std::make_shared<int>(0);
        auto racer_ended = std::make_shared<bool>(false);
        auto give_up = std::make_shared<AbortInner>();
        asio::co_spawn(io, take_lock(&lock, holder), asio::detached);
        settle();
        ASSERT_EQ(*holder, 1);
        asio::co_spawn(io, take_unless(&lock, give_up, racer, racer_ended), asio::detached);
        // Settling after each spawn fixes the queue order: the racer is queued before the next
        // waiter is started.
        settle();
        asio::co_spawn(io, take_lock(&lock, next), asio::detached);
        settle();
        // The holder is not counted; the two are the racer and the waiter behind it.
        ASSERT_EQ(lock.queued(), 2u);
        // In the second case nothing runs between this and the release, so the cancellation and
        // the handover are both pending when the handlers next get their turn.
        give_up->fire();
        if (c.settle_before_release) {
            settle();
            EXPECT_TRUE(*racer_ended);
            EXPECT_EQ(lock.queued(), 1u);
        }
        lock.release();
        settle();
        // Only the end of the race is checked, not whether the racer was served: when cancellation
        // and handover meet, either may come first, and the lock must reach the next waiter both
        // ways.
        EXPECT_TRUE(*racer_ended);
        EXPECT_EQ(*next, 1) << "the next waiter was not served once the lock was free";
        EXPECT_EQ(lock.queued(), 0u);
    }
}

}  // namespace
}  // namespace tolva::daemon
