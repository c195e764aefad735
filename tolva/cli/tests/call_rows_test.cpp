// Every call instance of the browser commands (wire method, request label, time limit, params and
// result records), and the request step's handling of what a daemon can send back.

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/cli/call/bindings.hpp"
#include "tolva/ipc_client/results.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"
#include "tolva/protocol/limits.hpp"
#include "tolva/protocol/tools/dialog.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace {

namespace b = tolva::cli::business_rpc::bindings;
namespace r = tolva::cli::business_rpc::bindings::rows;
namespace pt = tolva::protocol::tools;
namespace ic = tolva::ipc_client;
using nlohmann::json;
using namespace std::chrono_literals;

// Pins the call instances at two levels, then exercises the step that sends a request and reads
// its reply. The static assertions fix at compile time which params and result records an instance
// carries, so a changed record stops the build. The CallRows suite binds instances with sample
// budgets and compares wire method, label and time limit at run time. The request-step tests run a
// server inside the test process: its handler reads a request, takes the id out of it and answers
// with scripted bytes, and the test then checks that the call ends in a value or in one particular
// error.
template <auto& Row, class P, class R>
constexpr bool records() {
    using T = std::remove_cvref_t<decltype(Row)>;
    // For a reference template parameter decltype gives a reference type, which has no nested
    // types, so T is stripped before its members are read. Both comparisons are exact: a record
    // that merely converts to the expected one still fails.
    return std::is_same_v<typename T::Params, P> && std::is_same_v<typename T::Result, R>;
}

using Json = json;
using None = std::nullopt_t;

// The records each instance carries. A params record of `Json` is an object the call builds
// itself; a `Json` result is the reply's result untouched, shared by every untyped call.
static_assert(records<r::session_start, Json, ic::StartReply>());
static_assert(records<r::session_start_tracked, Json, ic::StartReply>());
static_assert(records<r::session_list, None, pt::SessionListResult>());
// Shares the wire method session.list with session_list, but decodes the reply into another record
// and, as the table below shows, has its own label and 35 s instead of 5 s. A change to one leaves
// the other as it was.
static_assert(records<r::video_session_lookup, None, ic::Sessions>());
static_assert(records<r::session_stop, Json, ic::StopReply>());
static_assert(records<r::session_request, Json, Json>());
static_assert(records<r::request_help, pt::RequestHelpParams, pt::RequestHelpResult>());
static_assert(records<r::cooperate, pt::CooperateParams, Json>());
static_assert(records<r::click, pt::ClickParams, pt::ClickResult>());
static_assert(records<r::hover, pt::HoverParams, pt::HoverResult>());
static_assert(records<r::wheel, pt::WheelParams, pt::WheelResult>());
static_assert(records<r::scroll_to, pt::ScrollToParams, pt::ScrollToResult>());
static_assert(records<r::blur, pt::BlurParams, pt::BlurResult>());
static_assert(records<r::focus, pt::FocusParams, pt::FocusResult>());
static_assert(records<r::fill, pt::FillParams, pt::FillResult>());
static_assert(records<r::press, pt::PressParams, pt::PressResult>());
static_assert(records<r::select, pt::SelectParams, pt::SelectResult>());
static_assert(records<r::navigate, pt::NavigateParams, pt::NavigateResult>());
static_assert(records<r::reload, pt::ReloadParams, pt::ReloadResult>());
// Back and forward take the same params record; the direction lies in the wire method, and each
// has its own result type.
static_assert(records<r::navigate_back, pt::NavigateHistoryParams, pt::NavigateBackResult>());
static_assert(records<r::navigate_forward, pt::NavigateHistoryParams, pt::NavigateForwardResult>());
static_assert(records<r::wait_ms, pt::WaitMsParams, pt::WaitMsResult>());
static_assert(records<r::wait_for_element, pt::WaitForElementParams, pt::WaitForElementResult>());
static_assert(records<r::wait_for_navigation, pt::WaitForNavigationParams, pt::WaitForNavigationResult>());
static_assert(records<r::window_resize, pt::WindowResizeParams, pt::WindowResizeResult>());
static_assert(records<r::emulate, pt::EmulateParams, pt::EmulateResult>());
static_assert(records<r::get_html, pt::GetHtmlParams, pt::GetHtmlResult>());
static_assert(records<r::evaluate, pt::EvaluateParams, pt::EvaluateResult>());
static_assert(records<r::console, pt::ConsoleParams, pt::ConsoleResult>());
static_assert(records<r::network, pt::NetworkParams, pt::NetworkResult>());
static_assert(records<r::extract, pt::ExtractParams, pt::ExtractResult>());
// The five video instances share one wire method, one label and one params record and differ in
// the result record alone. Choosing the wrong instance therefore sends a valid request and shows
// up only when the reply is decoded.
static_assert(records<r::video_start, pt::VideoParams, ic::VideoToolResult>());
static_assert(records<r::video_status, pt::VideoParams, pt::Status>());
static_assert(records<r::video_list, pt::VideoParams, pt::Listing>());
static_assert(records<r::video_value, pt::VideoParams, Json>());
static_assert(records<r::video_read, pt::VideoParams, pt::VideoReadResult>());
static_assert(records<r::record_start, pt::RecordStartParams, pt::RecordStartResult>());
static_assert(records<r::record_await, pt::RecordAwaitParams, pt::RecordAwaitResult>());
static_assert(records<r::record_stop, pt::RecordStopParams, pt::RecordStopResult>());
static_assert(records<r::dialog_status, pt::DialogStatusParams, Json>());
static_assert(records<r::dialog_accept, pt::DialogDecisionParams, Json>());
static_assert(records<r::dialog_dismiss, pt::DialogDecisionParams, Json>());
static_assert(records<r::operation_await, pt::OperationParams, Json>());
static_assert(records<r::operation_cancel, pt::OperationParams, Json>());
static_assert(records<r::transfer_begin, pt::TransferBeginParams, pt::TransferBeginResult>());
static_assert(records<r::transfer_chunk, pt::TransferChunkParams, pt::TransferChunkResult>());
static_assert(records<r::transfer_finish, pt::TransferIdParams, pt::TransferReadyResult>());
// Reading goes through the same two records as sending a chunk, so a change to either record
// touches both directions of a transfer.
static_assert(records<r::transfer_read, pt::TransferChunkParams, pt::TransferChunkResult>());
static_assert(records<r::upload, pt::UploadParams, pt::UploadResult>());
static_assert(records<r::download, pt::DownloadParams, pt::DownloadResult>());

struct RowCase {
    // Becomes the last part of the GoogleTest name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Filled by bind() while the value list is built, before a test body runs; the body only
    // compares.
    b::Binding got;
    const char* method;
    // The start of the request's id: the label click-1 gives ids that begin with click-1- and end
    // in a part made for that request.
    const char* label;
    // Kept in milliseconds so that rows can write 45s as well as 15001ms; whole seconds convert
    // without loss.
    std::chrono::milliseconds limit;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RowCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class CallRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(CallRows, MethodLabelAndLimit) {
    const auto& c = GetParam();
    EXPECT_EQ(tolva::protocol::wire_name(c.got.method), c.method);
    EXPECT_EQ(c.got.label, c.label);
    // The expected limit is cast to the binding's own duration type, so the comparison is made in
    // the unit the call really uses.
    EXPECT_EQ(c.got.limit, std::chrono::duration_cast<tolva::cli::business_rpc::Duration>(c.limit));
}

// The budget a command hands its row: its --timeout (default shown), --wait-ms or duration.
constexpr std::uint64_t u32_max = 4294967295;

// The limit is the command's budget plus a margin that depends on the row. Click adds 15 s (30000
// ms gives 45 s), operation_await 10 s (0 gives 10 s), upload and download 5 s (120 s gives 125
// s). Extract and window_resize stay at 35 s whatever they are given, even 999999. The largest
// budget guards the width of the sum: 4294967295 + 15000 is 4294982295, which in 32 bits would
// wrap to 14999 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, CallRows,
    ::testing::Values(
        RowCase{"session_start", r::session_start.bind(), "session.start", "session", 45s},
        RowCase{"session_start_tracked", r::session_start_tracked.bind(), "session.start_tracked", "session", 45s},
        RowCase{"session_list", r::session_list.bind(), "session.list", "session", 5s},
        RowCase{"video_session_lookup", r::video_session_lookup.bind(), "session.list", "quillary-video-session", 35s},
        RowCase{"session_stop", r::session_stop.bind(), "session.stop", "session", 3600s},
        RowCase{"session_request", r::session_request.bind(), "session.request", "session", 40s},
        RowCase{"request_help_default", r::request_help.bind(300000), "tool.request_help", "request-help", 315s},
        RowCase{"cooperate", r::cooperate.bind(), "tool.cooperate", "cooperate", 35s},
        RowCase{"click", r::click.bind(30000), "tool.click", "click-1", 45s},
        RowCase{"click_largest_timeout", r::click.bind(u32_max), "tool.click", "click-1", std::chrono::milliseconds(u32_max + 15000)},
        RowCase{"hover", r::hover.bind(30000), "tool.hover", "hover-1", 45s},
        RowCase{"wheel", r::wheel.bind(30000), "tool.wheel", "wheel-1", 45s},
        RowCase{"scroll_to", r::scroll_to.bind(30000), "tool.scroll_to", "scroll-to-1", 45s},
        RowCase{"blur", r::blur.bind(30000), "tool.blur", "blur-1", 45s},
        RowCase{"focus_1ms", r::focus.bind(1), "tool.focus", "focus-1", 15001ms},
        RowCase{"fill", r::fill.bind(30000), "tool.fill", "fill-1", 45s},
        RowCase{"press", r::press.bind(30000), "tool.press", "press-1", 45s},
        RowCase{"select", r::select.bind(30000), "tool.select", "select-1", 45s},
        RowCase{"navigate", r::navigate.bind(30000), "tool.navigate", "navigate-1", 45s},
        RowCase{"reload", r::reload.bind(15000), "tool.reload", "reload-1", 30s},
        RowCase{"navigate_back", r::navigate_back.bind(15000), "tool.navigate_back", "navigate-back-1", 30s},
        RowCase{"navigate_forward", r::navigate_forward.bind(15000), "tool.navigate_forward", "navigate-forward-1", 30s},
        RowCase{"wait_ms_1500", r::wait_ms.bind(1500), "tool.wait_ms", "wait-ms", 16500ms},
        RowCase{"wait_ms_0", r::wait_ms.bind(0), "tool.wait_ms", "wait-ms", 15s},
        RowCase{"wait_for_element", r::wait_for_element.bind(10000), "tool.wait_for_element", "wait-for-element", 25s},
        RowCase{"wait_for_navigation", r::wait_for_navigation.bind(30000), "tool.wait_for_navigation", "wait-nav", 45s},
        RowCase{"window_resize", r::window_resize.bind(999999), "tool.window_resize", "window-resize-1", 35s},
        RowCase{"emulate", r::emulate.bind(), "tool.emulate", "emulate", 35s},
        RowCase{"get_html", r::get_html.bind(), "tool.get_html", "get-html", 35s},
        RowCase{"evaluate", r::evaluate.bind(30000), "tool.evaluate", "evaluate", 45s},
        RowCase{"console", r::console.bind(), "tool.console", "console", 35s},
        RowCase{"network", r::network.bind(), "tool.network", "network", 35s},
        RowCase{"extract_keeps_35s", r::extract.bind(15000), "tool.extract", "extract", 35s},
        RowCase{"video_start", r::video_start.bind(), "tool.video", "video", 35s},
        RowCase{"video_status", r::video_status.bind(), "tool.video", "video", 35s},
        RowCase{"video_list", r::video_list.bind(), "tool.video", "video", 35s},
        RowCase{"video_value", r::video_value.bind(), "tool.video", "video", 35s},
        RowCase{"video_read", r::video_read.bind(), "tool.video", "video", 35s},
        RowCase{"record_start", r::record_start.bind(), "tool.record_start", "record-start", 35s},
        RowCase{"record_await", r::record_await.bind(r::record_await_timeout_ms), "tool.record_await", "record-await",
                86415s},
        RowCase{"record_stop", r::record_stop.bind(), "tool.record_stop", "record-stop", 35s},
        RowCase{"dialog_status", r::dialog_status.bind(), "tool.dialog_status", "dialog", 10s},
        RowCase{"dialog_accept", r::dialog_accept.bind(), "tool.dialog_accept", "dialog", 10s},
        RowCase{"dialog_dismiss", r::dialog_dismiss.bind(), "tool.dialog_dismiss", "dialog", 10s},
        RowCase{"operation_await_default", r::operation_await.bind(10000), "tool.operation_await", "operation", 20s},
        RowCase{"operation_await_0", r::operation_await.bind(0), "tool.operation_await", "operation", 10s},
        RowCase{"operation_await_60000", r::operation_await.bind(60000), "tool.operation_await", "operation", 70s},
        RowCase{"operation_cancel", r::operation_cancel.bind(), "tool.operation_cancel", "operation", 10s},
        RowCase{"transfer_begin", r::transfer_begin.bind(), "transfer.begin", "transfer-begin", 10s},
        RowCase{"transfer_chunk", r::transfer_chunk.bind(), "transfer.chunk", "transfer-chunk", 30s},
        RowCase{"transfer_finish", r::transfer_finish.bind(), "transfer.finish", "transfer-finish", 10s},
        RowCase{"transfer_read", r::transfer_read.bind(), "transfer.read", "transfer-read", 30s},
        RowCase{"upload_default", r::upload.bind(120000), "tool.upload", "upload", 125s},
        RowCase{"download_default", r::download.bind(120000), "tool.download", "download", 125s},
        RowCase{"download_largest", r::download.bind(u32_max), "tool.download", "download",
                std::chrono::milliseconds(u32_max + 5000)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the request step ----

using tolva::ipc_client::testing::Peer;
using tolva::ipc_client::testing::TestServer;

// An object without an id gives an empty string, but text that is not JSON, an empty line
// included, makes parse throw.
std::string request_id(const std::string& line) { return json::parse(line).value("id", ""); }

// One scripted reply and the outcome it must lead to; the request is the same in each case.
struct StepCase {
    const char* name;
    // The reply; "{id}" stands for the request's id.
    std::string reply;
    // Empty: the call yields {"ok": true}.
    std::string error;
};

// Prints the name rather than the struct, as for RowCase; one of the replies holds bytes that are
// not valid UTF-8.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class RequestStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(RequestStep, EndsInOneOutcome) {
    const auto& c = GetParam();
    TestServer server([&](Peer& peer) {
        // The request has to be read before the reply can be built, because the id differs from
        // call to call and the client compares it with the one it sent.
        std::string id = request_id(peer.read_request());
        std::string reply = c.reply;
        // Replaces each placeholder, four characters long, and searches again from the start; this
        // ends because an id contains no placeholder itself. The case second_line_ignored has two
        // of them, event_frame none.
        for (auto at = reply.find("{id}"); at != std::string::npos; at = reply.find("{id}")) reply.replace(at, 4, id);
        // An empty reply sends nothing, and the connection then ends when the handler returns. The
        // case without a final newline depends on the same end of stream to complete its line.
        peer.send(reply);
    });
    auto got = tolva::cli::business_rpc::call_sync<json>(server.path(), "click-1", tolva::protocol::Method::ToolClick,
                                                         json::object(), 10s);
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(*got, (json{{"ok", true}}));
    } else {
        ASSERT_FALSE(got);
        // Searches for a part of the message, since the full text can hold the id of this very
        // request, as in the mismatch case.
        EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
}

// Covers what may end a line (CR LF, or the end of the stream), then input that must fail. In the
// UTF-8 case 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The newline after a raw
// literal is a separate literal, because a raw one would keep the backslash as text.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestStep,
    ::testing::Values(
        StepCase{"crlf", "{\"id\":\"{id}\",\"result\":{\"ok\":true}}\r\n", ""},
        StepCase{"eof_without_newline", R"({"id":"{id}","result":{"ok":true}})", ""},
        StepCase{"second_line_ignored", "{\"id\":\"{id}\",\"result\":{\"ok\":true}}\n{\"id\":\"{id}\",\"result\":1}\n", ""},
        StepCase{"invalid_utf8", "{\"id\":\"{id}\",\"result\":\"\xc3\x28\"}\n", "stream did not contain valid UTF-8"},
        StepCase{"id_mismatch", R"({"id":"click-1-00000000","result":{"ok":true}})" "\n",
                 "IPC response id mismatch: expected click-1-"},
        StepCase{"event_frame", R"({"event":"system.heartbeat","payload":{}})" "\n", "unexpected frame from daemon: Event("},
        StepCase{"closed_without_reply", "", "decode IPC response"}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon that sends a reply line of nearly twice the limit meets the cap before this process
// holds more than the limit; without the cap the whole line would be buffered.
TEST(RequestStepCap, AReplyNearTwiceTheLineLimitIsRefused) {
    const std::size_t limit = tolva::protocol::MAX_LINE_BYTES;
    TestServer server([&](Peer& peer) {
        std::string id = request_id(peer.read_request());
        // The reply opens as a well-formed answer with the right id, so its length is the one
        // thing left to refuse.
        peer.send("{\"id\":\"" + id + "\",\"result\":\"");
        const std::string piece(1 << 20, 'x');
        // With a limit of 64 MiB and pieces of 1 MiB the loop runs while sent + 1 MiB is below 128
        // MiB: it sends 127 pieces, just under twice the limit.
        for (std::size_t sent = 0; sent + piece.size() < 2 * limit; sent += piece.size()) peer.send(piece);
        peer.send("\"}\n");
    });
    // Allows 60 s instead of the 10 s above, so that on a slow machine the cap ends the call and
    // not the clock.
    auto got = tolva::cli::business_rpc::call_sync<json>(server.path(), "click-1", tolva::protocol::Method::ToolClick,
                                                         json::object(), 60s);
    ASSERT_FALSE(got);
    // The number is written out, so changing MAX_LINE_BYTES means changing this text too.
    EXPECT_EQ(got.error().message(), "IPC reply line exceeds 67108864 bytes");
    EXPECT_EQ(got.error().exit_code(), 2);
}

// One instance per result type: a null result is a value to the untyped instance and a decode
// failure to a record.
TEST(RequestStepInstances, NullResultIsAValueOnlyToTheUntypedInstance) {
    TestServer server([&](Peer& peer) {
        // Serves up to two requests on a connection. An empty line means the client sent no more,
        // and the handler leaves before request_id would throw on it.
        for (int i = 0; i < 2; ++i) {
            std::string line = peer.read_request();
            if (line.empty()) return;
            peer.send("{\"id\":\"" + request_id(line) + "\",\"result\":null}\n");
        }
    });
    auto untyped = b::call(r::operation_cancel, server.path(), pt::OperationParams{"s", "op-1", std::nullopt});
    // Success and null are separate questions: the call must hold a value, and that value is JSON
    // null.
    ASSERT_TRUE(untyped) << untyped.error().message();
    EXPECT_TRUE(untyped->is_null());
    // Sent to the same server and answered with the same null, so the different outcome comes from
    // the result type alone.
    auto typed = b::call(r::transfer_read, server.path(), pt::TransferChunkParams{"tr_1", 0, ""});
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().message().starts_with("decode result")) << typed.error().message();
}

}  // namespace
