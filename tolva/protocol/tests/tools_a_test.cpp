#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"
#include "tolva/protocol/tools/session.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

// Reads through text and through a generic value; both paths must agree on the outcome and on
// the message (duplicates exist only in text).
template <class T>
std::expected<T, cj::Error> read_both(const std::string& text) {
    auto from_text = cj::from_text<T>(text);
    auto generic = cj::parse(text);
    bool duplicate = !from_text && from_text.error().message.starts_with("duplicate field");
    if (generic && !duplicate) {
        auto from_value = cj::from_value<T>(*generic);
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (!from_text && !from_value) {
            EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
        }
    }
    return from_text;
}

struct Case {
    std::string text;
    std::string error;  // empty: reads
};

// Each case must read, or fail with exactly the given message.
template <class T>
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = read_both<T>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

// Writing as text keeps declaration order; reading it back gives the same value.
template <class T>
void expect_text_round_trip(const T& value, const std::string& text) {
    EXPECT_EQ(cj::to_text(value), text);
    auto back = cj::from_text<T>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
    auto from_value = cj::from_value<T>(cj::to_value(value));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, value);
}

// ---- dialogs and operations ----

TEST(DialogRecords, DialogInfoRoundTripAndOmittedMembers) {
    tt::JavaScriptDialogInfo plain{7, tt::DialogType::Confirm, "Sure?", std::nullopt, std::nullopt, std::nullopt,
                                   tt::DialogDecision::Dismissed, 3};
    // Absent optional members are left out, not written as null or false.
    expect_text_round_trip(plain,
                           R"({"tab_id":7,"type":"confirm","message":"Sure?","handled":"dismissed","sequence":3})");
    tt::JavaScriptDialogInfo full{-1, tt::DialogType::Prompt, "Name", "https://a.example/", "bob", false,
                                  tt::DialogDecision::Accepted, 18446744073709551615ull};
    expect_text_round_trip(full,
                           R"({"tab_id":-1,"type":"prompt","message":"Name","url":"https://a.example/",)"
                           R"("default_prompt":"bob","has_browser_handler":false,"handled":"accepted",)"
                           R"("sequence":18446744073709551615})");
    auto arr = cj::from_text<tt::JavaScriptDialogInfo>(R"([7,"confirm","Sure?",null,null,null,"dismissed",3])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, plain);
}

TEST(DialogRecords, DialogInfoReading) {
    const std::string tail = R"(,"message":"m","handled":"accepted","sequence":1})";
    check_cases<tt::JavaScriptDialogInfo>({
        {R"({"tab_id":1,"type":"beforeunload")" + tail, ""},
        {R"({"tab_id":1,"type":{"alert":null})" + tail, ""},
        {R"({"tab_id":1,"type":"Alert")" + tail,
         "unknown variant `Alert`, expected one of `alert`, `confirm`, `prompt`, `beforeunload`"},
        {R"({"tab_id":1,"type":"alert","message":"m","handled":"ignored","sequence":1})",
         "unknown variant `ignored`, expected `accepted` or `dismissed`"},
        {R"({"tab_id":1,"type":"alert","message":"m","handled":"accepted","sequence":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"tab_id":1,"type":"alert","message":"m","handled":"accepted"})", "missing field `sequence`"},
        {R"({"tab_id":1,"type":"alert","handled":"accepted","sequence":1})", "missing field `message`"},
        {R"({"tab_id":1,"tab_id":2,"type":"alert")" + tail, "duplicate field `tab_id`"},
        {R"({"tab_id":1.5,"type":"alert")" + tail, "invalid type: floating point `1.5`, expected i64"},
        {R"({"tab_id":1,"type":"alert","has_browser_handler":null,"extra":[1])" + tail, ""},
    });
}

TEST(DialogRecords, ParamsWrittenWithoutAbsentMembers) {
    EXPECT_EQ(cj::to_text(tt::DialogStatusParams{"s1", std::nullopt}), R"({"session_id":"s1"})");
    EXPECT_EQ(cj::to_text(tt::DialogStatusParams{"s1", 4}), R"({"session_id":"s1","tab_id":4})");
    EXPECT_EQ(cj::to_text(tt::DialogDecisionParams{"s1", "d1", std::nullopt}), R"({"session_id":"s1","dialog_id":"d1"})");
    // An empty prompt answer is a real answer, distinct from "use the default".
    expect_text_round_trip(tt::DialogDecisionParams{"s1", "d1", ""}, R"({"session_id":"s1","dialog_id":"d1","text":""})");
    check_cases<tt::DialogDecisionParams>({{R"({"session_id":"s"})", "missing field `dialog_id`"}});
}

TEST(DialogRecords, OperationWaitBounds) {
    struct WaitCase {
        std::string text;
        std::optional<std::uint32_t> wait;  // nullopt: refused
    };
    const std::vector<WaitCase> cases = {
        {R"({"session_id":"s","operation_id":"o"})", 10000},
        {R"({"session_id":"s","operation_id":"o","wait_ms":null})", 10000},
        {R"({"session_id":"s","operation_id":"o","wait_ms":0})", 0},
        {R"({"session_id":"s","operation_id":"o","wait_ms":60000})", 60000},
        {R"({"session_id":"s","operation_id":"o","wait_ms":60001})", std::nullopt},
        {R"({"session_id":"s","operation_id":"o","wait_ms":4294967295})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = read_both<tt::OperationParams>(c.text);
        ASSERT_TRUE(p) << c.text;
        auto w = p->effective_wait_ms();
        if (c.wait) {
            EXPECT_EQ(w.value(), *c.wait) << c.text;
        } else {
            ASSERT_FALSE(w) << c.text;
            EXPECT_EQ(w.error(), "wait_ms must be 0..60000");
        }
    }
    check_cases<tt::OperationParams>({
        {R"({"session_id":"s","operation_id":"o","wait_ms":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"session_id":"s","operation_id":"o","wait_ms":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"session_id":"s"})", "missing field `operation_id`"},
    });
}

TEST(DialogRecords, OperationAwaitReplyByState) {
    using R = tt::OperationAwaitReply;
    R running{"op1", tp::Method::ToolClick, R::Running{}};
    expect_text_round_trip(running, R"({"operation_id":"op1","method":"tool.click","state":"running"})");
    R failed{"op2", tp::Method::ToolDownload, R::Failed{tp::RpcError{tp::ErrorCode::Timeout, "slow", std::nullopt}}};
    expect_text_round_trip(failed, R"({"operation_id":"op2","method":"tool.download","state":"failed",)"
                                   R"("error":{"code":"timeout","message":"slow"}})");
    R completed{"op3", tp::Method::ToolDownload, R::Completed{nlohmann::json{{"transfer_id", "t1"}}}};
    expect_text_round_trip(completed, R"({"operation_id":"op3","method":"tool.download","state":"completed",)"
                                      R"("result":{"transfer_id":"t1"}})");
    // A method whose own answer is null still has its result written and read back.
    R null_result{"op4", tp::Method::ToolEvaluate, R::Completed{nullptr}};
    expect_text_round_trip(null_result,
                           R"({"operation_id":"op4","method":"tool.evaluate","state":"completed","result":null})");
    EXPECT_EQ(cj::to_value(failed)["error"].dump(), R"({"code":"timeout","message":"slow"})");

    check_cases<R>({
        {R"({"operation_id":"o","method":"tool.click","state":"completed"})", "missing field `result`"},
        {R"({"operation_id":"o","method":"tool.click","state":"failed"})", "missing field `error`"},
        {R"({"operation_id":"o","method":"tool.click","state":"done"})",
         "unknown variant `done`, expected one of `running`, `failed`, `completed`"},
        {R"({"operation_id":"o","state":"running"})", "missing field `method`"},
        {R"({"operation_id":"o","method":"tool.click","state":"running","extra":1})", ""},
        {R"("running")", "invalid type: string \"running\", expected struct OperationAwaitReply"},
    });
}

// ---- session tools ----

TEST(SessionRecords, StartParamsWriting) {
    // incognito false is left out; each optional member only when given.
    tt::SessionStartParams plain{.session_id = "s1"};
    EXPECT_EQ(cj::to_text(plain), R"({"session_id":"s1"})");
    EXPECT_EQ(cj::to_value(plain).dump(), R"({"session_id":"s1"})");
    tt::SessionStartParams full{"s1", true, "b1", 800, 600, false};
    EXPECT_EQ(cj::to_text(full),
              R"({"session_id":"s1","incognito":true,"browser_instance_id":"b1","width":800,"height":600,"focused":false})");
    // As a generic value the members come in ascending byte order.
    EXPECT_EQ(cj::write(cj::to_value(full)),
              R"({"browser_instance_id":"b1","focused":false,"height":600,"incognito":true,"session_id":"s1","width":800})");
    auto back = cj::from_text<tt::SessionStartParams>(cj::to_text(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    EXPECT_EQ(cj::from_text<tt::SessionStartParams>(R"({"session_id":"s1"})").value(), plain);

    EXPECT_TRUE(full.validate());
    for (auto p : {tt::SessionStartParams{"s", false, {}, 800, {}, {}}, tt::SessionStartParams{"s", false, {}, {}, 600, {}}}) {
        ASSERT_FALSE(p.validate());
        EXPECT_EQ(p.validate().error(), "width and height must be given together");
    }
    check_cases<tt::SessionStartParams>({{R"({"session_id":"s","width":800})", "width and height must be given together"}});
    EXPECT_EQ(cj::to_text(tt::SessionResumeParams{"s2"}), R"({"session_id":"s2"})");
    EXPECT_EQ(cj::to_text(tt::SessionStopParams{"s3"}), R"({"session_id":"s3"})");
}

TEST(SessionRecords, StartResultReading) {
    check_cases<tt::SessionStartResult>({
        {R"({})", ""},
        {R"({"interaction":null,"agent_window_id":null})", ""},
        {R"({"interaction":{"borrow_confirmation":"never"}})", "missing field `request_help`"},
        {R"({"interaction":{"borrow_confirmation":"sometimes","request_help":"enabled"}})",
         "unknown variant `sometimes`, expected `always` or `never`"},
        {R"({"interaction":["always","disabled"]})", ""},
        {R"({"interaction":["always"]})", "invalid length 1, expected struct InteractionPolicy with 2 elements"},
        {R"({"agent_window_id":9223372036854775807})", ""},
        {R"({"agent_window_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"agent_window_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
    });
    auto array_policy = cj::from_text<tt::SessionStartResult>(R"({"interaction":["always","disabled"],"agent_window_id":5})");
    ASSERT_TRUE(array_policy);
    EXPECT_EQ(array_policy->interaction,
              (tt::InteractionPolicy{tt::BorrowConfirmation::Always, tt::RequestHelpPolicy::Disabled}));
    EXPECT_EQ(array_policy->resumable_window(), 5);

    // A resume needs a window it can take up.
    struct ResumeCase {
        std::string text;
        std::optional<std::int64_t> window;
    };
    for (const auto& c : std::vector<ResumeCase>{{R"({"agent_window_id":0})", 0},
                                                 {R"({"agent_window_id":-1})", std::nullopt},
                                                 {R"({})", std::nullopt}}) {
        auto r = cj::from_text<tt::SessionStartResult>(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->resumable_window(), c.window) << c.text;
    }
    tt::SessionStartResult none;
    EXPECT_EQ(cj::to_text(none), "{}");
    tt::SessionStartResult both{tt::InteractionPolicy{tt::BorrowConfirmation::Never, tt::RequestHelpPolicy::Enabled}, 3};
    expect_text_round_trip(both,
                           R"({"interaction":{"borrow_confirmation":"never","request_help":"enabled"},"agent_window_id":3})");
}

TEST(SessionRecords, StopResultReading) {
    auto empty = cj::from_text<tt::SessionStopResult>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->returned_tab_ids.empty());
    EXPECT_TRUE(empty->return_failures.empty());
    check_cases<tt::SessionStopResult>({
        {R"({"returned_tab_ids":[1,-2],"return_failures":[{"tab_id":3,"code":"not_found","message":"gone"}]})", ""},
        {R"({"return_failures":[[3,"timeout","slow"]]})", ""},
        {R"({"return_failures":[{"tab_id":3,"code":"lost","message":"gone"}]})",
         "unknown variant `lost`, expected one of `unknown_method`, `unsupported`, `invalid_params`, `not_found`, "
         "`permission_denied`, `timeout`, `dialog_pending`, `cdp_failed`, `protocol_error`, `cancelled`, "
         "`user_aborted`, `version_too_old`, `multiple_browsers_online`, `no_browser_connected`"},
        {R"({"return_failures":[{"tab_id":3,"code":"timeout"}]})", "missing field `message`"},
        {R"({"returned_tab_ids":null})", "invalid type: null, expected a sequence"},
        {R"({"returned_tab_ids":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
    });
    tt::SessionStopResult r{{4}, {tt::ReturnFailure{4, tp::ErrorCode::Timeout, "slow"}}};
    expect_text_round_trip(
        r, R"({"returned_tab_ids":[4],"return_failures":[{"tab_id":4,"code":"timeout","message":"slow"}]})");
}

// ---- daemon status, lists, cancel, events ----

TEST(StatusRecords, ParamsMayBeAbsentOrNull) {
    for (const auto& params : std::vector<std::optional<nlohmann::json>>{
             std::nullopt, nlohmann::json(nullptr), nlohmann::json::object(), nlohmann::json{{"other", 1}}}) {
        auto p = tt::read_optional_params<tt::StatusParams>(params);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->wait_for_browser_ms);
        auto b = tt::read_optional_params<tt::BrowserListParams>(params);
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->wait_for_browser_ms);
    }
    EXPECT_EQ(tt::read_optional_params<tt::StatusParams>(nlohmann::json{{"wait_for_browser_ms", 2500}})
                  ->wait_for_browser_ms,
              2500u);
    check_cases<tt::StatusParams>({
        {R"({"wait_for_browser_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"wait_for_browser_ms":"5"})", "invalid type: string \"5\", expected u64"},
        {R"([])", ""},
    });
    EXPECT_EQ(cj::to_text(tt::StatusParams{}), "{}");
    EXPECT_EQ(cj::to_text(tt::BrowserListParams{7}), R"({"wait_for_browser_ms":7})");
}

TEST(StatusRecords, StatusResult) {
    const std::string base =
        R"({"daemon_version":"0.9.1","protocol_version":"1.8","pid":42,"uptime_secs":5,"ws_port":9333,)"
        R"("sock_path":"/run/d.sock","browsers":[],"sessions":[])";
    auto r = read_both<tt::StatusResult>(base + "}");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->version_skew_browsers.empty());
    check_cases<tt::StatusResult>({
        {R"({"daemon_version":"0.9.1","protocol_version":"1.8","pid":42,"uptime_secs":5,"ws_port":9333,)"
         R"("sock_path":"/run/d.sock","browsers":[]})",
         "missing field `sessions`"},
        {R"({"daemon_version":"0.9.1","protocol_version":"1.8","pid":42,"uptime_secs":5,"ws_port":65536,)"
         R"("sock_path":"/run/d.sock","browsers":[],"sessions":[]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"daemon_version":"0.9.1","protocol_version":"1.8","pid":4294967296,"uptime_secs":5,"ws_port":1,)"
         R"("sock_path":"/run/d.sock","browsers":[],"sessions":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {base + R"(,"version_skew_browsers":[{"instance_id":"i","browser_name":"b","label":"l",)"
                R"("server_version":"1","client_version":"2"}]})",
         ""},
        {base + R"(,"version_skew_browsers":[{"instance_id":"i","browser_name":"b","label":"l","server_version":"1"}]})",
         "missing field `client_version`"},
    });

    tt::StatusResult full{"0.9.1", "1.8", 42, 5, 9333, "/run/d.sock",
                          {tt::BrowserStatusEntry{"i1", "Chrome", "126", "1.2.0", "work", 1, 1700000000000, true, "1.7", false}},
                          {tt::SessionStatusEntry{std::nullopt, "s1", "i1", std::nullopt, 1700000000001}},
                          {tt::VersionSkewEntry{"i1", "Chrome", "work", "0.9.1", "1.2.0", "1.8", "1.7"}}};
    auto back = cj::from_value<tt::StatusResult>(cj::to_value(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

TEST(StatusRecords, BrowserEntryFromOlderDaemon) {
    auto old = read_both<tt::BrowserStatusEntry>(
        R"({"instance_id":"i","browser_name":"Chrome","browser_version":"126","extension_version":"1.0.0",)"
        R"("label":"","session_count":0})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->connected_at_ms, 0);
    EXPECT_FALSE(old->version_skew);
    EXPECT_EQ(old->extension_protocol_version, "");
    EXPECT_FALSE(old->unresponsive);
    check_cases<tt::BrowserStatusEntry>({
        {R"({"instance_id":"i","browser_name":"Chrome","browser_version":"126","extension_version":"1.0.0",)"
         R"("label":""})",
         "missing field `session_count`"},
        {R"({"instance_id":"i","browser_name":"Chrome","browser_version":"126","extension_version":"1.0.0",)"
         R"("label":"","session_count":0,"unresponsive":null})",
         "invalid type: null, expected a boolean"},
    });
}

TEST(StatusRecords, BrowserListPrintedIndentedInFieldOrder) {
    std::vector<tt::BrowserStatusEntry> list{{"i1", "Chrome", "126", "1.2.0", "work", 2, 5, false, "1.8", true}};
    EXPECT_EQ(cj::to_text(list, cj::Style::Pretty),
              "[\n"
              "  {\n"
              "    \"instance_id\": \"i1\",\n"
              "    \"browser_name\": \"Chrome\",\n"
              "    \"browser_version\": \"126\",\n"
              "    \"extension_version\": \"1.2.0\",\n"
              "    \"label\": \"work\",\n"
              "    \"session_count\": 2,\n"
              "    \"connected_at_ms\": 5,\n"
              "    \"version_skew\": false,\n"
              "    \"extension_protocol_version\": \"1.8\",\n"
              "    \"unresponsive\": true\n"
              "  }\n"
              "]");
    auto reply = cj::from_text<tt::BrowserListResult>(R"({"browsers":[]})");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->browsers.empty());
    check_cases<tt::SessionListResult>({{"{}", "missing field `sessions`"}});
}

TEST(StatusRecords, SessionEntryWithoutOptionalMembers) {
    tt::SessionStatusEntry bare{std::nullopt, "s1", "i1", std::nullopt, 17};
    expect_text_round_trip(bare, R"({"session_id":"s1","browser_instance_id":"i1","created_at_ms":17})");
    tt::SessionStatusEntry full{tt::InteractionPolicy{tt::BorrowConfirmation::Always, tt::RequestHelpPolicy::Disabled},
                                "s1", "i1", -3, 17};
    expect_text_round_trip(full, R"({"interaction":{"borrow_confirmation":"always","request_help":"disabled"},)"
                                 R"("session_id":"s1","browser_instance_id":"i1","agent_window_id":-3,"created_at_ms":17})");
}

TEST(StatusRecords, Cancel) {
    expect_text_round_trip(tt::CancelParams{"r-17"}, R"({"rpc_id":"r-17"})");
    expect_text_round_trip(tt::CancelResult{false}, R"({"cancelled":false})");
    check_cases<tt::CancelParams>({{"{}", "missing field `rpc_id`"}, {R"({"rpc_id":7})", "invalid type: integer `7`, expected a string"}});
    check_cases<tt::CancelResult>({{R"({"cancelled":"yes"})", "invalid type: string \"yes\", expected a boolean"}});
}

TEST(StatusRecords, EventPayloads) {
    auto frame = tp::Frame::parse(R"({"event":"session.activity","payload":{"session_id":"s1","idle_protected":true}})");
    ASSERT_TRUE(frame) << frame.error().to_string();
    ASSERT_TRUE(frame->event());
    auto activity = tt::activity_payload(*frame->event());
    ASSERT_TRUE(activity) << activity.error().to_string();
    EXPECT_EQ(*activity, (tt::Activity{"s1", true}));
    // The generic payload is still there for whoever forwards the frame as it came.
    EXPECT_EQ(frame->event()->payload["idle_protected"], true);
    auto wrong = tt::change_payload(*frame->event());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "event `session.activity` does not carry a `session.interaction_changed` payload");

    tt::Change change{"s2", tt::InteractionPolicy{tt::BorrowConfirmation::Never, tt::RequestHelpPolicy::Disabled}};
    auto encoded = tp::Frame::encode(tt::change_event(change));
    auto decoded = tp::Frame::parse(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(tt::change_payload(*decoded->event()).value(), change);
    EXPECT_EQ(tt::activity_payload(tt::activity_event(tt::Activity{"s3", false})).value(), (tt::Activity{"s3", false}));

    auto missing = tt::change_payload(tp::EventFrame{tp::EventName::SessionInteractionChanged, {{"session_id", "s"}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `interaction`");
}

}  // namespace
