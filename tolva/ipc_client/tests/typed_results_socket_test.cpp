// The typed replies that carry the largest models, a recorded trace and a debug result, decoded
// by the real client from lines a daemon serves over a Unix socket.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tolva/ipc_client/client.hpp"
#include "tolva/ipc_client/debug_result.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace ic = tolva::ipc_client;
namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
using ic::testing::Peer;
using ic::testing::TestServer;
using namespace std::chrono_literals;

namespace {

// Serves one reply line whose result is `result`, echoing the request's id.
TestServer serving(std::string result) {
    // The server is built directly in the caller's variable, which matters because its thread
    // holds a pointer to it and it cannot be moved. The handler copies `result`, since it runs on
    // another thread after this function has returned.
    return TestServer([result](Peer& peer) {
        auto line = peer.read_request();
        // The result is pasted in unchanged, so it must not contain a real line feed, which would
        // end the reply line early.
        peer.send(R"({"id":")" + ic::testing::request_id(line) + R"(","result":)" + result + "}\n");
    });
}

// R alone decides how the reply is decoded; the server sends its scripted line whatever the method
// or parameters are.
template <class R>
std::expected<R, ic::IpcCallError> call(const TestServer& server, tp::Method method) {
    auto conn = ic::connect(server.path());
    if (!conn) return std::unexpected(ic::IpcCallError(conn.error()));
    return ic::ipc_call_fresh_id<R>(*conn, method, nlohmann::json{{"session_id", "s"}}, ic::Limits(5s));
}

// The version stands after the steps, so decoding cannot depend on key order. Inside the raw
// literal, \n is a backslash and a letter, a JSON escape that keeps the reply on one line.
const std::string trace_v3 =
    R"({"trace":{"steps":[{"op":"fill","id":2,"state":"s1","result":["s2"],"target":{"ref":"e4"},"value":"x",)"
    R"("commit":{"blur":{}}}],"version":3,"recorded_at":"2026-01-01T00:00:00Z","stopped_by":{"cli_stop":null},)"
    R"("entry":{"start_url":"https://a/"},"recorder":{"tolva":"0.4.1","vom":1},)"
    R"("states":[{"id":"s1","url":"https://a/","body":"@vom 1\n@e4 textbox"}]}})";

TEST(TypedResultsOverSocket, RecordStopCarriesTheClassifiedTrace) {
    auto server = serving(trace_v3);
    auto r = call<tt::RecordStopResult>(server, tp::Method::ToolRecordStop);
    ASSERT_TRUE(r) << r.error().to_string();
    // Throws if the trace was classified as another version, which fails the test here.
    const auto& trace = std::get<tt::TraceV3>(r->trace.value);
    EXPECT_EQ(trace.stopped_by, tt::StoppedBy::CliStop);
    ASSERT_EQ(trace.steps.size(), 1u);
    const auto& fill = std::get<tt::StepV3::Fill>(trace.steps[0].op);
    EXPECT_EQ(fill.commit, tt::FillCommitV3::Blur);
    EXPECT_EQ(fill.target.ref, "e4");
    // The step sent its result as the array ["s2"], so the state is taken from the first position.
    EXPECT_EQ(trace.steps[0].common.result.state, "s2");
    // This is an ordinary literal with a real line feed, so it also proves that the JSON escape
    // was decoded.
    EXPECT_EQ(trace.states[0].body, "@vom 1\n@e4 textbox");
}

TEST(TypedResultsOverSocket, BadTraceIsAResultDecodingError) {
    // The three cases are an explicit version 2, no version but keys of both layouts, and nothing
    // to classify by. Each has its own message, compared in full.
    for (const auto& [result, text] : std::vector<std::pair<std::string, std::string>>{
             {R"({"trace":{"version":2,"pages":[]}})", "decode result: unsupported trace version 2"},
             {R"({"trace":{"pages":[],"states":[]}})",
              "decode result: trace v2 must not include states[]; set version: 3 for Trace v3"},
             {R"({"trace":{}})", "decode result: ambiguous or unparseable trace"},
         }) {
        auto server = serving(result);
        auto r = call<tt::RecordAwaitResult>(server, tp::Method::ToolRecordAwait);
        ASSERT_FALSE(r) << result;
        ASSERT_TRUE(r.error().local()) << result;
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(TypedResultsOverSocket, DebugResultDecodesWholeOrNotAtAll) {
    // The two bodies use different encodings: the request body is an array read by position, with
    // its text "{}" in third place, and the response body is an object with named keys.
    const std::string request =
        R"({"id":"q1","run_id":"r","sequence":3,"started_at":1.5,"method":"POST","url":"https://example.org/api",)"
        R"("state":"complete",)"
        R"("request_body":["available",null,"{}",2,0,null,true,true],"response_body":{"state":"omitted"},)"
        R"("intervention":{"rule_id":"rule1","type":"mock","state":"applied"}})";
    auto server = serving(R"({"session_id":"s","requests":[)" + request + R"(],"next_since":9,"output":{"omitted":[]}})");
    auto r = call<ic::DebugResult>(server, tp::Method::ToolDebug);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->requests->size(), 1u);
    const auto& q = (*r->requests)[0];
    EXPECT_EQ(q.url, "https://example.org/api");
    EXPECT_EQ(q.request_body.text, "{}");
    EXPECT_EQ(q.request_body.replay_safe, true);
    EXPECT_EQ(q.intervention->rule_id, "rule1");
    EXPECT_EQ(r->next_since, 9u);

    // The operation has its own state, "done"; the missing one belongs to the nested `after`
    // object. That single gap must refuse the whole reply and not leave a partly filled result.
    auto bad = serving(R"({"session_id":"s","operations":[{"id":"o","run_id":"r","sequence":0,"method":"m",)"
                       R"("started_at":1,"state":"done","request_ids":[],"console_ids":[],"truncated":false,)"
                       R"("after":{"at":2}}]})");
    auto failed = call<ic::DebugResult>(bad, tp::Method::ToolDebug);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "decode result: missing field `state`");
}

}  // namespace
