#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolva/protocol/frame.hpp"

namespace tp = tolva::protocol;

namespace {

std::string reencode(const std::string& text) {
    auto f = tp::Frame::parse(text);
    EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error().to_string());
    return f ? tp::Frame::encode(*f) : std::string();
}

struct RoundTrip {
    const char* in;
    const char* out;
};

class FrameRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, ReadsAndWritesBack) { EXPECT_EQ(reencode(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, FrameRoundTrip,
    ::testing::Values(
        RoundTrip{R"({"id":"a","result":null})", R"({"id":"a","result":null})"},
        RoundTrip{R"({"event":"system.heartbeat"})", R"({"event":"system.heartbeat","payload":{}})"},
        RoundTrip{R"({"event":"session.ended","id":"x","method":"tool.click","payload":{}})",
                  R"({"event":"session.ended","payload":{}})"},
        RoundTrip{R"({"id":"a","method":"system.ping","params":null})",
                  R"({"id":"a","method":"system.ping","params":null})"},
        RoundTrip{R"({"id":"a","method":"system.ping"})", R"({"id":"a","method":"system.ping"})"},
        RoundTrip{R"({"method":"tool.click","params":{"b":1,"a":2},"id":"r"})",
                  R"({"id":"r","method":"tool.click","params":{"a":2,"b":1}})"},
        RoundTrip{R"({"jsonrpc":"2.0","id":"a","result":1})", R"({"id":"a","result":1})"},
        RoundTrip{R"({"id":"a","error":{"code":"timeout","message":"m","data":null}})",
                  R"({"id":"a","error":{"code":"timeout","message":"m"}})"},
        RoundTrip{R"({"id":"a","error":{"data":{"z":1,"y":2},"message":"m","code":"not_found"}})",
                  R"({"id":"a","error":{"code":"not_found","message":"m","data":{"y":2,"z":1}}})"},
        RoundTrip{R"({"id":"a","error":["timeout","m"]})", R"({"id":"a","error":{"code":"timeout","message":"m"}})"},
        RoundTrip{R"({"id":"a","error":{"code":"timeout","message":"m","extra":"x"}})",
                  R"({"id":"a","error":{"code":"timeout","message":"m"}})"},
        RoundTrip{R"({"id":"a","result":1,"params":{},"payload":2})", R"({"id":"a","result":1})"},
        RoundTrip{R"({"id":"a","method":"cancel","result":1,"error":{"code":"timeout","message":""}})",
                  R"({"id":"a","method":"cancel"})"},
        RoundTrip{" \r\n\t{\"id\":\"a\",\"result\":[1.0,2.5,-0,1e20,\"\\u00e9\\n\"]} \n",
                  R"({"id":"a","result":[1.0,2.5,-0.0,1e20,"é\n"]})"},
        RoundTrip{R"({"event":{"browser.connected":null},"payload":null})",
                  R"({"event":"browser.connected","payload":null})"}));

struct Failure {
    const char* in;
    const char* message;
};

class FrameFailures : public ::testing::TestWithParam<Failure> {};

TEST_P(FrameFailures, Message) {
    auto f = tp::Frame::parse(GetParam().in);
    ASSERT_FALSE(f) << GetParam().in;
    EXPECT_EQ(f.error().message, GetParam().message) << GetParam().in;
    EXPECT_TRUE(f.error().has_position());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameFailures,
    ::testing::Values(
        Failure{"", "EOF while parsing a value"},
        Failure{"  \n ", "EOF while parsing a value"},
        Failure{R"({"id":"a","result":1,"error":{"code":"timeout","message":"x"}})",
                "ambiguous response frame: expected exactly one of result or error"},
        Failure{R"({"id":"a"})", "invalid protocol frame: expected result or error"},
        Failure{R"({"method":"system.ping","params":{}})", "missing field `id`"},
        Failure{R"({})", "missing field `id`"},
        Failure{R"({"id":7,"method":"system.ping"})", "invalid type: integer `7`, expected a string"},
        Failure{R"({"id":"a","id":"b","result":1})", "duplicate field `id`"},
        Failure{R"({"id":"a","result":1,"result":2})", "duplicate field `result`"},
        Failure{R"({"id":"a","result":1} x)", "trailing characters"},
        Failure{R"([1,2])", "invalid type: sequence, expected a protocol frame object"},
        Failure{R"("x")", "invalid type: string \"x\", expected a protocol frame object"},
        Failure{R"(null)", "invalid type: null, expected a protocol frame object"},
        Failure{R"(true)", "invalid type: boolean `true`, expected a protocol frame object"},
        Failure{R"(1.5)", "invalid type: floating point `1.5`, expected a protocol frame object"},
        Failure{R"({"id":"a","result":1,"error":null})", "invalid type: null, expected struct RpcError"},
        Failure{R"({"id":"a","error":{"code":"Timeout","message":"m"}})",
                "unknown variant `Timeout`, expected one of `unknown_method`, `unsupported`, `invalid_params`, "
                "`not_found`, `permission_denied`, `timeout`, `dialog_pending`, `cdp_failed`, `protocol_error`, "
                "`cancelled`, `user_aborted`, `version_too_old`, `multiple_browsers_online`, `no_browser_connected`"},
        Failure{R"({"id":"a","error":{"message":"m"}})", "missing field `code`"},
        Failure{R"({"id":"a","error":{"code":"timeout"}})", "missing field `message`"},
        Failure{R"({"id":"a","error":["timeout"]})", "invalid length 1, expected struct RpcError with 3 elements"},
        Failure{R"({"id":"a","error":["timeout","m",1,2]})", "invalid length 4, expected fewer elements in array"},
        Failure{R"({"id":"a","error":"timeout"})", "invalid type: string \"timeout\", expected struct RpcError"},
        Failure{R"({"id":"a","error":{"code":"timeout","message":"m","code":"timeout"}})", "duplicate field `code`"},
        Failure{R"({"id":"a","method":"Tool.click"})",
                "unknown variant `Tool.click`, expected one of `tool.cooperate`, `tool.video`, `audit.request`, "
                "`system.handshake`, `system.ping`, `system.status`, `session.start`, `session.start_tracked`, "
                "`session.request`, `session.stop`, `session.stop_all`, `session.list`, `browser.list`, "
                "`tool.session_start`, `tool.session_resume`, `tool.session_stop`, `tool.window_resize`, "
                "`tool.emulate`, `tool.tab_list`, `tool.tab_create`, `tool.tab_close`, `tool.tab_borrow`, "
                "`tool.tab_return`, `tool.tab_select`, `tool.navigate`, `tool.navigate_back`, "
                "`tool.navigate_forward`, `tool.reload`, `tool.click`, `tool.hover`, `tool.drag`, `tool.wheel`, "
                "`tool.scroll_to`, `tool.focus`, `tool.blur`, `tool.fill`, `tool.press`, `tool.select`, "
                "`tool.upload`, `tool.download`, `tool.download_capabilities`, `tool.download_read`, "
                "`tool.download_release`, `tool.snapshot`, `tool.observe`, `tool.get_html`, `tool.extract`, "
                "`tool.screenshot`, `tool.screenshot_full_page`, `tool.screenshot_read`, "
                "`tool.screenshot_release`, `tool.console`, `tool.debug`, `tool.network`, `tool.evaluate`, "
                "`tool.dialog_status`, `tool.dialog_accept`, `tool.dialog_dismiss`, `tool.operation_await`, "
                "`tool.operation_cancel`, `tool.wait_for_navigation`, `tool.wait_for_element`, `tool.wait_ms`, "
                "`tool.request_help`, `tool.record_start`, `tool.record_stop`, `tool.record_await`, "
                "`transfer.begin`, `transfer.chunk`, `transfer.finish`, `transfer.read`, `transfer.release`, "
                "`cancel`"},
        Failure{R"({"event":"session.started"})",
                "unknown variant `session.started`, expected one of `audit.context`, `dialog.changed`, "
                "`system.heartbeat`, `session.activity`, `session.window_closed`, `session.ended`, "
                "`session.user_interrupt`, `session.interaction_changed`, `browser.disconnected`, "
                "`browser.connected`"},
        Failure{R"({"event":5})", "invalid type: integer `5`, expected string or map"},
        Failure{R"({"id":"a","result":1,"x":[1,}})", "expected value"},
        Failure{R"({"id":"a","result":1,"x":[1,]})", "trailing comma"},
        Failure{R"({"id":"a","method":"cancel","result":1,"error":null})", "invalid type: null, expected struct RpcError"},
        Failure{R"({"id":"a","result":{"a":1,}})", "trailing comma"},
        Failure{R"({"id":"a","result":1)", "EOF while parsing an object"}));

TEST(FrameParse, Positions) {
    auto trailing = tp::Frame::parse(R"({"id":"a","result":1} x)");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 23");
    auto missing = tp::Frame::parse("{\n  \"method\": \"system.ping\"\n}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `id` at line 3 column 1");
    auto type = tp::Frame::parse(R"({"id":7,"method":"system.ping"})");
    EXPECT_EQ(type.error().to_string(), "invalid type: integer `7`, expected a string at line 1 column 7");
}

TEST(FrameParse, NestingLimitIncludesTheFrameObject) {
    auto nested = [](int levels) {
        // The frame object is one level; "result" holds the rest.
        return R"({"id":"a","result":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(tp::Frame::parse(nested(127)));
    auto deep = tp::Frame::parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_TRUE(tp::RequestFrame::parse(R"({"id":"a","method":"system.ping","params":)" + std::string(126, '[') +
                                        std::string(126, ']') + "}"));
    EXPECT_EQ(tp::RequestFrame::parse(R"({"id":"a","method":"system.ping","params":)" + std::string(127, '[') +
                                      std::string(127, ']') + "}")
                  .error()
                  .message,
              "recursion limit exceeded");
}

TEST(FrameParse, KindsAndValues) {
    auto ev = tp::Frame::parse(R"({"event":"session.activity","payload":{"k":[1]}})");
    ASSERT_TRUE(ev);
    ASSERT_NE(ev->event(), nullptr);
    EXPECT_EQ(ev->event()->event, tp::EventName::SessionActivity);
    EXPECT_EQ(ev->event()->payload, nlohmann::json::parse(R"({"k":[1]})"));

    auto req = tp::Frame::parse(R"({"id":"a","method":"system.ping","params":null})");
    ASSERT_TRUE(req && req->request());
    ASSERT_TRUE(req->request()->params.has_value());
    EXPECT_TRUE(req->request()->params->is_null());

    auto err = tp::Frame::parse(R"({"id":"a","error":["timeout","m",{"x":1}]})");
    ASSERT_TRUE(err && err->response());
    ASSERT_FALSE(err->response()->body.has_value());
    EXPECT_EQ(err->response()->body.error(),
              (tp::RpcError{tp::ErrorCode::Timeout, "m", nlohmann::json::parse(R"({"x":1})")}));
}

TEST(RequestFrameParse, FirstMessageRules) {
    auto plain = tp::RequestFrame::parse(R"({"id":"a","method":"system.ping","params":null})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->params.has_value());
    EXPECT_EQ(tp::Frame::encode(*plain), R"({"id":"a","method":"system.ping"})");

    auto array = tp::RequestFrame::parse(R"(["r1","system.handshake"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->id, "r1");
    EXPECT_EQ(array->method, tp::Method::SystemHandshake);
    EXPECT_FALSE(array->params.has_value());

    auto with_params = tp::RequestFrame::parse(R"(["r1","system.handshake",{"a":1}])");
    ASSERT_TRUE(with_params);
    EXPECT_EQ(*with_params->params, nlohmann::json::parse(R"({"a":1})"));

    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"method":"system.ping"})", "missing field `id`"},
        {R"({"id":"a"})", "missing field `method`"},
        {R"({"id":"a","method":"system.ping","id":"b"})", "duplicate field `id`"},
        {R"(["r1"])", "invalid length 1, expected struct RequestFrame with 3 elements"},
        {R"(["r1","system.ping",{},1])", "invalid length 4, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct RequestFrame"},
        {R"(1)", "invalid type: integer `1`, expected struct RequestFrame"},
        {R"({"id":"a","result":1})", "missing field `method`"},
        {R"({"id":"a","method":"system.ping"} x)", "trailing characters"},
    };
    for (const auto& [text, message] : failures) {
        auto r = tp::RequestFrame::parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
    EXPECT_TRUE(tp::RequestFrame::parse(R"({"jsonrpc":"2.0","id":"a","method":"system.ping"})"));
}

TEST(FrameEncode, WritesParamsExactlyWhenPresent) {
    tp::RequestFrame without{"r", tp::Method::ToolScrollTo, std::nullopt};
    EXPECT_EQ(tp::Frame::encode(without), R"({"id":"r","method":"tool.scroll_to"})");
    tp::RequestFrame with_null{"r", tp::Method::Cancel, nlohmann::json()};
    EXPECT_EQ(tp::Frame::encode(with_null), R"({"id":"r","method":"cancel","params":null})");
    tp::ResponseFrame ok{"q\"1", nlohmann::json::parse(R"({"b":[],"a":"\u0001"})")};
    EXPECT_EQ(tp::Frame::encode(ok), R"({"id":"q\"1","result":{"a":"\u0001","b":[]}})");
    EXPECT_EQ(tp::ResponseFrame::serialize(ok), tp::Frame::encode(ok));
    tp::ResponseFrame failed{"x", std::unexpected(tp::RpcError{tp::ErrorCode::NoBrowserConnected, "none", std::nullopt})};
    EXPECT_EQ(tp::ResponseFrame::serialize(failed),
              R"({"id":"x","error":{"code":"no_browser_connected","message":"none"}})");
    tp::EventFrame ev{tp::EventName::DialogChanged, nlohmann::json::array()};
    EXPECT_EQ(tp::Frame::encode(ev), R"({"event":"dialog.changed","payload":[]})");
}

TEST(FrameDebug, NamesAlternativesAndFields) {
    EXPECT_EQ(tp::debug_string(tp::Frame(tp::RequestFrame{"a", tp::Method::ToolClick, nlohmann::json::parse(R"({"x":1})")})),
              R"(Request(RequestFrame { id: "a", method: ToolClick, params: Some({"x":1}) }))");
    EXPECT_EQ(tp::debug_string(tp::Frame(tp::RequestFrame{"a", tp::Method::Cancel, std::nullopt})),
              R"(Request(RequestFrame { id: "a", method: Cancel, params: None }))");
    EXPECT_EQ(tp::debug_string(tp::Frame(tp::ResponseFrame{"a", nlohmann::json(1)})),
              R"(Response(ResponseFrame { id: "a", body: Ok(1) }))");
    EXPECT_EQ(tp::debug_string(tp::Frame(tp::ResponseFrame{
                  "a", std::unexpected(tp::RpcError{tp::ErrorCode::Timeout, "slow", nlohmann::json(2)})})),
              R"(Response(ResponseFrame { id: "a", body: Err(RpcError { code: Timeout, message: "slow", data: Some(2) }) }))");
    EXPECT_EQ(tp::debug_string(tp::Frame(tp::EventFrame{tp::EventName::SessionEnded, nlohmann::json::object()})),
              R"(Event(EventFrame { event: SessionEnded, payload: {} }))");
}

TEST(FrameLarge, MegabyteStringsSurviveUnchanged) {
    std::string b64;
    b64.reserve(2 << 20);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < (2u << 20); ++i) b64 += alphabet[(i * 7919) % 64];
    tp::ResponseFrame resp{"shot", nlohmann::json{{"image_base64", b64}, {"format", "png"}}};
    std::string text = tp::ResponseFrame::serialize(resp);
    auto back = tp::Frame::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tp::Frame(resp));
}

}  // namespace
