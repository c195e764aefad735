/*
 * Runs the client's status call over a real Unix socket against a server scripted inside the test.
 * The helper daemon answers with a chosen result and records the request line, so a test can check
 * both the decoded reply and the exact bytes sent. The parameterised part changes one key of a
 * full valid reply and expects either success or a local decoding error. The last test scripts its
 * own server in order to answer with a wrong id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tolva/ipc_client/status.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"

namespace ic = tolva::ipc_client;
namespace tt = tolva::protocol::tools;
using ic::testing::Peer;
using ic::testing::TestServer;
using namespace std::chrono_literals;

namespace {

// Base for the edits below, so it must itself decode. It carries an unknown key, which has to be
// ignored, and leaves out some fields, such as connected_at_ms, so that their defaults can be
// checked.
constexpr const char* k_full = R"({
  "daemon_version":"0.4.1","protocol_version":"1.8","pid":4242,"uptime_secs":12,"ws_port":52800,
  "sock_path":"/h/run/daemon.sock","future_field":{"x":1},
  "browsers":[{"instance_id":"b1","browser_name":"Chrome","browser_version":"120","extension_version":"1.2.0",
               "label":"work","session_count":1}],
  "sessions":[{"session_id":"s1","browser_instance_id":"b1","created_at_ms":1700000000000,
               "interaction":{"borrow_confirmation":"never","request_help":"enabled"}}],
  "version_skew_browsers":[{"instance_id":"b1","browser_name":"Chrome","label":"work","server_version":"0.4.1",
                            "client_version":"0.3.0"}]})";

// Answers a status request with `result` and keeps the request line.
struct StatusDaemon {
    // A reply is one line ended by a line feed. Parsing and dumping the result removes the line
    // breaks of k_full, which would otherwise end the reply early.
    explicit StatusDaemon(std::string result)
        : server([this, result](Peer& peer) {
              auto line = peer.read_request();
              // Recorded before the reply goes out, so the line is already in the list when the
              // client's call returns. In the other order a test could read the list too soon.
              server.record(line);
              peer.send("{\"id\":\"" + ic::testing::request_id(line) + "\",\"result\":" + nlohmann::json::parse(result).dump() + "}\n");
          }) {}
    // Opens a new connection for each call and turns a connection failure into the same error type
    // as a failed call, so tests check one kind of result.
    std::expected<tt::StatusResult, ic::IpcCallError> call(tt::StatusParams params = {}) {
        auto conn = ic::connect_socket(server.path());
        if (!conn) return std::unexpected(ic::IpcCallError(conn.error()));
        return ic::status(*conn, params, 2s);
    }
    // Its destructor joins the worker threads, so the `this` held by the handler stays valid while
    // a handler runs.
    TestServer server;
};

TEST(Status, ReadsTheFullReplyAndSendsEmptyParams) {
    StatusDaemon daemon(k_full);
    auto r = daemon.call();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->pid, 4242u);
    EXPECT_EQ(r->ws_port, 52800);
    ASSERT_EQ(r->browsers.size(), 1u);
    // The key is absent from k_full, so this is the default and not a value that was sent.
    EXPECT_EQ(r->browsers[0].connected_at_ms, 0);
    EXPECT_FALSE(r->browsers[0].unresponsive);
    ASSERT_EQ(r->sessions.size(), 1u);
    ASSERT_TRUE(r->sessions[0].interaction);
    EXPECT_EQ(r->sessions[0].interaction->borrow_confirmation, tt::BorrowConfirmation::Never);
    ASSERT_EQ(r->version_skew_browsers.size(), 1u);
    EXPECT_EQ(r->version_skew_browsers[0].client_protocol_version, "");

    auto seen = daemon.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    auto id = ic::testing::request_id(seen[0]);
    EXPECT_EQ(id.size(), 12u);
    // Compares the whole line, which fixes the key order, the lack of spaces, and that empty
    // params are sent as {} and not left out.
    EXPECT_EQ(seen[0], "{\"id\":\"" + id + "\",\"method\":\"system.status\",\"params\":{}}");
}

TEST(Status, BrowserWaitIsSentAsAnInteger) {
    StatusDaemon daemon(k_full);
    ASSERT_TRUE(daemon.call(tt::StatusParams{1500}));
    auto seen = daemon.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The closing brace in the pattern matters: it rules out 1500.0 and any further parameter.
    EXPECT_NE(seen[0].find(R"("params":{"wait_for_browser_ms":1500})"), std::string::npos) << seen[0];
}

struct Edit {
    const char* name;
    const char* key;
    // Holds JSON text, so "null" stores a null while nullptr drops the key. The two differ: a
    // missing skew list passes, a null one is refused.
    const char* value;  // nullptr: remove the key
    bool ok;
};

void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

class StatusFields : public ::testing::TestWithParam<Edit> {};

TEST_P(StatusFields, AcceptOrRefuseWithDecodeResult) {
    auto value = nlohmann::json::parse(k_full);
    const auto& e = GetParam();
    if (e.value)
        value[e.key] = nlohmann::json::parse(e.value);
    else
        value.erase(e.key);
    StatusDaemon daemon(value.dump());
    auto r = daemon.call();
    if (e.ok) {
        EXPECT_TRUE(r) << r.error().to_string();
    } else {
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().local());
        // The message is compared in full and holds no cause; the detail appears only in
        // to_string().
        EXPECT_EQ(r.error().local()->message, "decode result");
    }
}

// Limits come in pairs: the port fits 16 bits (65535 passes, 65536 fails) and the pid 32 bits.
INSTANTIATE_TEST_SUITE_P(Table, StatusFields,
                         ::testing::Values(Edit{"no_skew_list", "version_skew_browsers", nullptr, true},
                                           Edit{"null_skew_list", "version_skew_browsers", "null", false},
                                           Edit{"no_sessions", "sessions", nullptr, false},
                                           Edit{"null_browsers", "browsers", "null", false},
                                           Edit{"empty_lists", "browsers", "[]", true},
                                           Edit{"port_max", "ws_port", "65535", true},
                                           Edit{"port_over", "ws_port", "65536", false},
                                           Edit{"port_negative", "ws_port", "-1", false},
                                           Edit{"port_fraction", "ws_port", "8080.5", false},
                                           Edit{"pid_zero", "pid", "0", true},
                                           Edit{"pid_max", "pid", "4294967295", true},
                                           Edit{"pid_over", "pid", "4294967296", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The body is a well-formed error reply, yet the mismatch must be what gets reported, so the id
// has to be checked before the error is passed on.
TEST(Status, ReplyWithAnotherIdIsRefusedWhateverItsBody) {
    TestServer server([](Peer& peer) {
        peer.read_request();
        peer.send(R"({"id":"000000000000","error":{"code":"timeout","message":"m"}})" "\n");
    });
    auto conn = ic::connect_socket(server.path());
    ASSERT_TRUE(conn);
    auto r = ic::status(*conn, {}, 2s);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().local());
    // Just the start is compared, because the expected id that follows is new for each call.
    EXPECT_EQ(r.error().local()->message.rfind("IPC response id mismatch: expected ", 0), 0u);
}

}  // namespace
