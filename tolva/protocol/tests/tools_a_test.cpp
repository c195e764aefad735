#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/cooperate.hpp"
#include "tolva/protocol/tools/dialog.hpp"
#include "tolva/protocol/tools/emulation.hpp"
#include "tolva/protocol/tools/interaction.hpp"
#include "tolva/protocol/tools/navigation.hpp"
#include "tolva/protocol/tools/session.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "tolva/protocol/tools/tabs.hpp"

#include "common/tests/json_read_both.hpp"

// Designated initializers naming only the members a case sets are the point of these tables.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

using common::json::testing::Case;
using common::json::testing::check_cases;
using common::json::testing::read_both;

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

// ---- navigation and waits ----

TEST(NavigationRecords, ParamsWriting) {
    // Optional members not given leave no key behind, never a null.
    EXPECT_EQ(cj::write(cj::to_value(tt::NavigateParams{.session_id = "s", .url = "https://a.example/"})),
              R"({"session_id":"s","url":"https://a.example/"})");
    EXPECT_EQ(cj::to_text(tt::NavigateParams{"s", "u", 3, tt::WaitUntil::NetworkIdle, 5000}),
              R"({"session_id":"s","url":"u","tab_id":3,"wait_until":"networkidle","timeout_ms":5000})");
    EXPECT_EQ(cj::to_text(tt::NavigateHistoryParams{.session_id = "s", .wait_until = tt::WaitUntil::DomContentLoaded}),
              R"({"session_id":"s","wait_until":"domcontentloaded"})");
    EXPECT_EQ(cj::to_text(tt::WaitForNavigationParams{"s", -1, tt::WaitUntil::Commit, 10}),
              R"({"session_id":"s","tab_id":-1,"wait_until":"commit","timeout_ms":10})");
    EXPECT_EQ(cj::to_text(tt::ReloadParams{.session_id = "s"}), R"({"session_id":"s"})");
    EXPECT_EQ(cj::to_text(tt::ReloadParams{.session_id = "s", .hard = true}), R"({"session_id":"s","hard":true})");
    EXPECT_EQ(cj::to_text(tt::ReloadParams{.session_id = "s", .hard = false}), R"({"session_id":"s","hard":false})");
    // The element state is written even when the caller named only a selector.
    EXPECT_EQ(cj::write(cj::to_value(tt::WaitForElementParams{.session_id = "s", .selector = "#go"})),
              R"({"selector":"#go","session_id":"s","state":"visible"})");
    expect_text_round_trip(tt::WaitForElementParams{"s", "e3", std::nullopt, tt::ElementState::Detached, 2, 100, 50},
                           R"({"session_id":"s","ref":"e3","state":"detached","tab_id":2,"timeout_ms":100,"poll_ms":50})");
    check_cases<tt::NavigateParams>({
        {R"({"session_id":"s","url":"u","wait_until":"idle"})",
         "unknown variant `idle`, expected one of `load`, `domcontentloaded`, `networkidle`, `commit`"},
        {R"({"session_id":"s","url":"u","timeout_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
    check_cases<tt::WaitForElementParams>({
        {R"({"session_id":"s","state":"gone"})",
         "unknown variant `gone`, expected one of `visible`, `hidden`, `attached`, `detached`"},
    });
}

TEST(NavigationRecords, WaitMsParams) {
    auto p = read_both<tt::WaitMsParams>(R"({"duration_ms":1500,"context_id":"c","depends_on":["x"]})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->duration_ms, 1500u);
    check_cases<tt::WaitMsParams>({
        {"{}", "missing field `duration_ms`"},
        {R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"duration_ms":18446744073709551615})", ""},
    });
    expect_text_round_trip(tt::WaitMsResult{1500}, R"({"waited_ms":1500})");
}

TEST(NavigationRecords, NavigateResults) {
    auto r = read_both<tt::NavigateResult>(R"({"tab_id":4,"url":"u","reached":"load"})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->dialogs.empty());
    check_cases<tt::NavigateResult>({
        {R"({"tab_id":4,"url":"u"})", "missing field `reached`"},
        // reached is free text here, not the wait-state enumeration.
        {R"({"tab_id":4,"url":"u","reached":"anything at all"})", ""},
        {R"({"tab_id":4,"url":"u","reached":"load","dialogs":null})", "invalid type: null, expected a sequence"},
        {R"({"tab_id":4,"url":"u","reached":"load","dialogs":[{"tab_id":4,"type":"toast","message":"m",)"
         R"("handled":"accepted","sequence":1}]})",
         "unknown variant `toast`, expected one of `alert`, `confirm`, `prompt`, `beforeunload`"},
    });
    auto with_dialog = cj::from_text<tt::NavigateResult>(
        R"({"tab_id":4,"url":"u","reached":"load","final_url":"v","dialogs":[[4,"alert","hi",null,null,true,"dismissed",9]]})");
    ASSERT_TRUE(with_dialog);
    ASSERT_EQ(with_dialog->dialogs.size(), 1u);
    EXPECT_EQ(with_dialog->dialogs[0].has_browser_handler, true);
    EXPECT_EQ(with_dialog->final_url, "v");

    const std::string history = R"({"tab_id":1,"reached":"commit","previous_url":"p","error_text":"e"})";
    auto back = cj::from_text<tt::NavigateBackResult>(history);
    auto forward = cj::from_text<tt::NavigateForwardResult>(history);
    auto reload = cj::from_text<tt::ReloadResult>(history);
    ASSERT_TRUE(back && forward && reload);
    EXPECT_EQ(back->previous_url, "p");
    EXPECT_EQ(forward->error_text, "e");
    EXPECT_FALSE(reload->final_url);
    check_cases<tt::ReloadResult>({{R"({"tab_id":1})", "missing field `reached`"},
                                   {R"([1,"load",null,null,null,[],7])",
                                    "invalid length 7, expected fewer elements in array"}});
}

TEST(NavigationRecords, WaitForNavigationReached) {
    struct ReachedCase {
        std::string reached;
        std::optional<tt::NavigationWaitState> state;  // nullopt: the whole result fails
        std::string error;
    };
    const std::vector<ReachedCase> cases = {
        {R"("timeout")", tt::NavigationWaitState::Timeout, ""},
        {R"("load")", tt::NavigationWaitState::Load, ""},
        {R"({"load":null})", tt::NavigationWaitState::Load, ""},
        {R"("networkidle")", tt::NavigationWaitState::NetworkIdle, ""},
        {R"("loaded")", std::nullopt,
         "unknown variant `loaded`, expected one of `load`, `domcontentloaded`, `networkidle`, `commit`, `timeout`"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {"3", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"({"load":null,"commit":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"loaded":1,"commit":null})", std::nullopt, "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        auto r = read_both<tt::WaitForNavigationResult>(R"({"tab_id":1,"reached":)" + c.reached + "}");
        if (c.state) {
            ASSERT_TRUE(r) << c.reached << ": " << r.error().to_string();
            EXPECT_EQ(r->reached, *c.state);
        } else {
            ASSERT_FALSE(r) << c.reached;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(NavigationRecords, WaitForElementResult) {
    check_cases<tt::WaitForElementResult>({
        {R"({"tab_id":-1,"satisfied":true,"elapsed_ms":0})", ""},
        {R"({"tab_id":1,"satisfied":true,"elapsed_ms":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"tab_id":1,"elapsed_ms":5})", "missing field `satisfied`"},
        {R"({"tab_id":1,"satisfied":false})", "missing field `elapsed_ms`"},
    });
    tt::WaitForElementResult r{7, "e2", std::nullopt, true, true, false, 120, {}};
    expect_text_round_trip(r, R"({"tab_id":7,"used_ref":"e2","satisfied":true,"attached":true,"visible":false,)"
                              R"("elapsed_ms":120,"dialogs":[]})");
}

// ---- tabs and windows ----

TEST(TabRecords, TabInfoAndList) {
    auto only_id = read_both<tt::TabInfo>(R"({"tab_id":5})");
    ASSERT_TRUE(only_id);
    EXPECT_EQ(*only_id, tt::TabInfo{.tab_id = 5});
    check_cases<tt::TabInfo>({
        {R"({"tab_id":5,"scope":"all"})", ""},
        {R"({"tab_id":5,"scope":"mine"})", "unknown variant `mine`, expected one of `user`, `agent`, `all`"},
        {R"({"tab_id":5,"active":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"title":"x"})", "missing field `tab_id`"},
    });
    auto empty = read_both<tt::TabListResult>(R"({"tabs":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tabs.empty());
    check_cases<tt::TabListResult>({
        {"{}", "missing field `tabs`"},
        {R"({"tabs":[{"tab_id":1},{"tab_id":"2"}]})", "invalid type: string \"2\", expected i64"},
    });
    tt::TabListResult list{{tt::TabInfo{1, "Home", "https://a.example/", 9, true, tt::TabScope::Agent}}};
    expect_text_round_trip(list, R"({"tabs":[{"tab_id":1,"title":"Home","url":"https://a.example/","window_id":9,)"
                                 R"("active":true,"scope":"agent"}]})");
}

TEST(TabRecords, ParamsWriting) {
    EXPECT_EQ(cj::to_text(tt::TabListParams{"s", tt::TabScope::User}), R"({"session_id":"s","scope":"user"})");
    EXPECT_EQ(cj::to_text(tt::TabCreateParams{.session_id = "s"}), R"({"session_id":"s"})");
    EXPECT_EQ(cj::to_text(tt::TabCreateParams{"s", "https://a.example/", false, -1}),
              R"({"session_id":"s","url":"https://a.example/","active":false,"index":-1})");
    EXPECT_EQ(cj::to_text(tt::TabCloseParams{"s", 3}), R"({"session_id":"s","tab_id":3})");
    EXPECT_EQ(cj::to_text(tt::TabSelectParams{"s", 3}), R"({"session_id":"s","tab_id":3})");
    EXPECT_EQ(cj::to_text(tt::TabReturnParams{"s", 3}), R"({"session_id":"s","tab_id":3})");
    EXPECT_EQ(cj::to_text(tt::TabBorrowParams{.session_id = "s", .tab_id = 3, .confirmation_timeout_ms = 30000}),
              R"({"session_id":"s","tab_id":3,"confirmation_timeout_ms":30000})");
    EXPECT_EQ(cj::to_text(tt::WindowResizeParams{"s", 1280, 800}), R"({"session_id":"s","width":1280,"height":800})");
    check_cases<tt::TabCreateParams>({{R"({"session_id":"s","index":2147483648})",
                                       "invalid value: integer `2147483648`, expected i32"}});
}

TEST(TabRecords, BorrowConfirmIsDroppedOrRefused) {
    struct ConfirmCase {
        std::string params;
        std::string error;  // empty: forwarded
    };
    const std::vector<ConfirmCase> cases = {
        {R"({"session_id":"s","tab_id":3,"confirm":false})", ""},
        {R"({"session_id":"s","tab_id":3,"confirm":true})", ""},
        {R"({"session_id":"s","tab_id":3,"confirm":null})", ""},
        {R"({"session_id":"s","tab_id":3})", ""},
        {R"({"session_id":"s","tab_id":3,"confirm":"yes"})", "confirm must be a boolean"},
        {R"({"session_id":"s","tab_id":3,"confirm":1})", "confirm must be a boolean"},
    };
    for (const auto& c : cases) {
        auto params = nlohmann::json::parse(c.params);
        auto r = tt::strip_borrow_confirm(params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.params;
            EXPECT_EQ(params, (nlohmann::json{{"session_id", "s"}, {"tab_id", 3}})) << c.params;
        } else {
            ASSERT_FALSE(r) << c.params;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(TabRecords, ResultWidths) {
    check_cases<tt::TabBorrowResult>({
        {R"({"tab_id":1,"original_window_id":2,"original_index":-2147483648,"agent_window_id":3})", ""},
        {R"({"tab_id":1,"original_window_id":2,"original_index":3000000000,"agent_window_id":3})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"tab_id":1,"original_window_id":2,"original_index":-2147483649,"agent_window_id":3})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"tab_id":1,"original_window_id":2,"original_index":0})", "missing field `agent_window_id`"},
    });
    auto plain_return = read_both<tt::TabReturnResult>(R"({"tab_id":1,"returned_to_window_id":2,"returned_to_index":0})");
    ASSERT_TRUE(plain_return);
    EXPECT_FALSE(plain_return->fallback);
    check_cases<tt::TabReturnResult>({
        {R"({"tab_id":1,"returned_to_window_id":2,"returned_to_index":0,"fallback":null})",
         "invalid type: null, expected a boolean"},
        {R"([1,2,0])", ""},
        {R"([1,2])", "invalid length 2, expected struct TabReturnResult with 4 elements"},
    });
    check_cases<tt::WindowResizeResult>({
        {R"({"window_id":1,"width":1280,"height":800})", ""},
        {R"({"window_id":1,"width":-1,"height":800})", "invalid value: integer `-1`, expected u32"},
        {R"({"window_id":1,"width":1280.5,"height":800})", "invalid type: floating point `1280.5`, expected u32"},
        {R"({"window_id":1,"width":1280,"height":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
    auto created = read_both<tt::TabCreateResult>(R"({"tab_id":1,"window_id":2})");
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->url);
    check_cases<tt::TabSelectResult>({{R"({"tab_id":1})", "missing field `window_id`"}});
    check_cases<tt::TabCloseResult>({{R"({"tab_id":-9})", ""}});
}

// ---- emulation ----

TEST(EmulationRecords, Params) {
    // Clearing names the session, off and the tab when one was given; no overrides.
    EXPECT_EQ(cj::write(cj::to_value(tt::EmulateParams{.session_id = "s", .tab_id = 4, .off = true})),
              R"({"off":true,"session_id":"s","tab_id":4})");
    EXPECT_EQ(cj::to_text(tt::EmulateParams{.session_id = "s", .off = false}), R"({"session_id":"s","off":false})");
    tt::EmulateOverrides o{.width = 390, .height = 844, .device_scale_factor = 3.0, .mobile = true,
                           .user_agent_metadata = tt::UserAgentMetadata{.brands = std::vector<tt::UserAgentBrandVersion>{
                                                                            {"Chromium", "126"}},
                                                                        .platform = "Android"},
                           .touch = true, .max_touch_points = 5};
    tt::EmulateParams apply{.session_id = "s", .overrides = o};
    expect_text_round_trip(apply,
                           R"({"session_id":"s","overrides":{"width":390,"height":844,"device_scale_factor":3.0,)"
                           R"("mobile":true,"user_agent_metadata":{"brands":[{"brand":"Chromium","version":"126"}],)"
                           R"("platform":"Android"},"touch":true,"max_touch_points":5}})");
}

TEST(EmulationRecords, OverridesAndResult) {
    auto empty = read_both<tt::EmulateOverrides>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, tt::EmulateOverrides{});
    auto ratio = read_both<tt::EmulateOverrides>(R"({"device_scale_factor":3})");
    ASSERT_TRUE(ratio);
    EXPECT_EQ(ratio->device_scale_factor, 3.0);
    check_cases<tt::EmulateOverrides>({
        {R"({"width":390.5})", "invalid type: floating point `390.5`, expected u32"},
        {R"({"max_touch_points":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"user_agent_metadata":{"brands":[{"brand":"Chromium"}]}})", "missing field `version`"},
        {R"({"device_scale_factor":"2"})", "invalid type: string \"2\", expected f64"},
        {R"({"width":null,"touch":null})", ""},
    });
    auto cleared = read_both<tt::EmulateResult>(R"({"tab_id":4,"cleared":true})");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->cleared);
    EXPECT_FALSE(cleared->applied);
    EXPECT_FALSE(cleared->note);
    check_cases<tt::EmulateResult>({
        {R"({"tab_id":4})", "missing field `cleared`"},
        {R"({"tab_id":4,"cleared":false,"applied":{"width":1},"note":"n"})", ""},
    });
}

// ---- element interaction ----

template <class T>
std::string empty_array_error() {
    auto r = cj::from_text<T>("[]");
    return r ? std::string("read") : r.error().message;
}

TEST(InteractionRecords, MemberCounts) {
    // An empty array names each record's declared member count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {empty_array_error<tt::ClickParams>(), "struct ClickParams with 11 elements"},
        {empty_array_error<tt::HoverParams>(), "struct HoverParams with 7 elements"},
        {empty_array_error<tt::FillParams>(), "struct FillParams with 7 elements"},
        {empty_array_error<tt::PressParams>(), "struct PressParams with 8 elements"},
        {empty_array_error<tt::SelectParams>(), "struct SelectParams with 6 elements"},
        {empty_array_error<tt::DragParams>(), "struct DragParams with 12 elements"},
        {empty_array_error<tt::WheelParams>(), "struct WheelParams with 8 elements"},
        {empty_array_error<tt::ScrollToParams>(), "struct ScrollToParams with 5 elements"},
        {empty_array_error<tt::ClickResult>(), "struct ClickResult with 6 elements"},
        {empty_array_error<tt::HoverResult>(), "struct HoverResult with 6 elements"},
        {empty_array_error<tt::FocusResult>(), "struct FocusResult with 5 elements"},
        {empty_array_error<tt::BlurResult>(), "struct BlurResult with 6 elements"},
        {empty_array_error<tt::FillResult>(), "struct FillResult with 5 elements"},
        {empty_array_error<tt::PressResult>(), "struct PressResult with 5 elements"},
        {empty_array_error<tt::SelectResult>(), "struct SelectResult with 7 elements"},
        {empty_array_error<tt::DragResult>(), "struct DragResult with 4 elements"},
        {empty_array_error<tt::WheelResult>(), "struct WheelResult with 8 elements"},
        {empty_array_error<tt::ScrollToResult>(), "struct ScrollToResult with 8 elements"},
        {empty_array_error<tt::DragPoint>(), "struct DragPoint with 2 elements"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, "invalid length 0, expected " + expected);
}

TEST(InteractionRecords, ParamsWriting) {
    tt::ClickParams click{.session_id = "s", .ref = "@e3", .button = tt::MouseButton::Right, .click_count = 2,
                          .modifiers = std::vector{tt::KeyModifier::Shift, tt::KeyModifier::Alt}};
    // Modifiers keep the order they were held in.
    expect_text_round_trip(click, R"({"session_id":"s","ref":"@e3","button":"right","click_count":2,)"
                                  R"("modifiers":["shift","alt"]})");
    tt::ClickParams canvas{.capture_id = "cap1", .image_x = 10.5, .image_y = 4.0, .session_id = "s", .selector = "canvas"};
    EXPECT_EQ(cj::write(cj::to_value(canvas)),
              R"({"capture_id":"cap1","image_x":10.5,"image_y":4.0,"selector":"canvas","session_id":"s"})");
    // A modifier list that was given, even empty, is written.
    EXPECT_EQ(cj::to_text(tt::HoverParams{.session_id = "s", .modifiers = std::vector<tt::KeyModifier>{}}),
              R"({"session_id":"s","modifiers":[]})");
    EXPECT_EQ(cj::to_text(tt::FocusParams{.session_id = "s", .selector = "#a"}), R"({"session_id":"s","selector":"#a"})");
    EXPECT_EQ(cj::to_text(tt::BlurParams{.session_id = "s", .tab_id = 1, .timeout_ms = 9}),
              R"({"session_id":"s","tab_id":1,"timeout_ms":9})");
    EXPECT_EQ(cj::to_text(tt::FillParams{.session_id = "s", .value = "", .ref = "e1", .clear_before = false}),
              R"({"session_id":"s","value":"","ref":"e1","clear_before":false})");
    EXPECT_EQ(cj::to_text(tt::PressParams{.session_id = "s", .key = "Control+a", .hold_ms = 50}),
              R"({"session_id":"s","key":"Control+a","hold_ms":50})");
    EXPECT_EQ(cj::to_text(tt::SelectParams{.session_id = "s", .values = {"a", "b"}, .selector = "select"}),
              R"({"session_id":"s","values":["a","b"],"selector":"select"})");
    // Wheel deltas are always written.
    EXPECT_EQ(cj::to_text(tt::WheelParams{.session_id = "s"}), R"({"session_id":"s","delta_x":0.0,"delta_y":0.0})");
    EXPECT_EQ(cj::to_text(tt::ScrollToParams{.session_id = "s", .ref = "e9"}), R"({"session_id":"s","ref":"e9"})");
    tt::DragParams drag{.session_id = "s",
                        .source = tt::DragTarget{.ref = "e1", .offset = tt::DragPoint{-2.5, 3}},
                        .mode = tt::DragMode::ClickMoveClick,
                        .target = tt::DragTarget{.selector = "#bin"},
                        .button = tt::MouseButton::Left,
                        .hold_ms = 0,
                        .duration_ms = 500,
                        .observation_id = "o1"};
    expect_text_round_trip(drag, R"({"session_id":"s","source":{"ref":"e1","offset":{"x":-2.5,"y":3.0}},)"
                                 R"("mode":"click-move-click","target":{"selector":"#bin"},"button":"left",)"
                                 R"("hold_ms":0,"duration_ms":500,"observation_id":"o1"})");
    EXPECT_EQ(cj::to_text(std::vector{tt::KeyModifier::Ctrl, tt::KeyModifier::Meta}, cj::Style::Pretty),
              "[\n  \"ctrl\",\n  \"meta\"\n]");
}

TEST(InteractionRecords, ParamsReading) {
    check_cases<tt::ClickParams>({
        {R"({"ref":"e1"})", "missing field `session_id`"},
        {R"({"session_id":"s","button":"back"})", "unknown variant `back`, expected one of `left`, `middle`, `right`"},
        {R"({"session_id":"s","click_count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"session_id":"s","modifiers":["ctrl","hyper"]})",
         "unknown variant `hyper`, expected one of `alt`, `ctrl`, `meta`, `shift`"},
        {R"({"session_id":"s","image_x":3})", ""},
        // Both element names are accepted by the record; refusing them is the caller's check.
        {R"({"session_id":"s","ref":"e1","selector":"#a","observation_id":"o"})", ""},
    });
    check_cases<tt::FillParams>({{R"({"session_id":"s"})", "missing field `value`"}});
    check_cases<tt::PressParams>({{R"({"session_id":"s"})", "missing field `key`"}});
    check_cases<tt::SelectParams>({{R"({"session_id":"s"})", "missing field `values`"},
                                   {R"({"session_id":"s","values":"a"})", "invalid type: string \"a\", expected a sequence"}});
    check_cases<tt::DragParams>({
        {R"({"session_id":"s","target":{"ref":"e2"}})", "missing field `source`"},
        {R"({"session_id":"s","source":{"ref":"e1"},"mode":"drag"})",
         "unknown variant `drag`, expected `press-move-release` or `click-move-click`"},
        {R"({"session_id":"s","source":{},"delta":[5,-5]})", ""},
        {R"({"session_id":"s","source":{"ref":"e1"},"delta":{"x":5}})", "missing field `y`"},
        {R"({"session_id":"s","source":{"ref":"e1"},"hold_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
    });
    auto wheel = read_both<tt::WheelParams>(R"({"session_id":"s","ref":"e4"})");
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->delta_x, 0.0);
    EXPECT_EQ(wheel->delta_y, 0.0);
    check_cases<tt::WheelParams>({{R"({"session_id":"s","delta_x":null})", "invalid type: null, expected f64"},
                                  {R"({"session_id":"s","delta_y":-120})", ""}});
    auto point = read_both<tt::DragPoint>("[1,2.5]");
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, (tt::DragPoint{1, 2.5}));
    check_cases<tt::DragPoint>({{R"({"x":1})", "missing field `y`"}});
    EXPECT_EQ(read_both<tt::DragTarget>("{}").value(), tt::DragTarget{});
}

TEST(InteractionRecords, Results) {
    auto click = read_both<tt::ClickResult>(R"({"tab_id":3,"x":10,"y":20.5})");
    ASSERT_TRUE(click);
    EXPECT_EQ(*click, (tt::ClickResult{3, std::nullopt, std::nullopt, 10, 20.5, {}}));
    check_cases<tt::ClickResult>({{R"({"tab_id":3,"x":10})", "missing field `y`"}});
    check_cases<tt::HoverResult>({{R"({"tab_id":3,"x":1,"y":2,"used_ref":"e1","used_selector":null})", ""}});

    auto press = read_both<tt::PressResult>(R"({"tab_id":3,"key":"a","code":"KeyA"})");
    ASSERT_TRUE(press);
    EXPECT_TRUE(press->modifiers.empty());
    check_cases<tt::PressResult>({
        {R"({"tab_id":3,"key":"a","code":"KeyA","modifiers":["super"]})",
         "unknown variant `super`, expected one of `alt`, `ctrl`, `meta`, `shift`"},
        {R"({"tab_id":3,"key":"a"})", "missing field `code`"},
    });
    check_cases<tt::SelectResult>({
        {R"({"tab_id":3,"multiple":false,"selected_values":["a"]})", "missing field `selected_labels`"},
        {R"({"tab_id":3,"multiple":false,"selected_values":["a"],"selected_labels":[]})", ""},
    });
    check_cases<tt::FillResult>({
        {R"({"tab_id":3,"value_length":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"tab_id":3,"value_length":4294967295})", ""},
    });
    check_cases<tt::FocusResult>({{R"({"tab_id":3})", "missing field `focused`"}});
    check_cases<tt::BlurResult>({{R"({"tab_id":3,"focused":false})", "missing field `was_focused`"}});
    check_cases<tt::DragResult>({{R"({"tab_id":3,"source":[1,2],"target":{"x":3,"y":4}})", ""},
                                 {R"({"tab_id":3,"source":[1,2]})", "missing field `target`"}});
    check_cases<tt::WheelResult>({{R"({"tab_id":3,"x":1,"y":2,"delta_x":0,"delta_y":100})", ""},
                                  {R"({"tab_id":3,"x":1,"y":2,"delta_x":0})", "missing field `delta_y`"}});
    tt::ScrollToResult scrolled{3, "e2", std::nullopt, 1, 2, 300, 40.5, {}};
    expect_text_round_trip(scrolled, R"({"tab_id":3,"used_ref":"e2","x":1.0,"y":2.0,"width":300.0,"height":40.5,"dialogs":[]})");
}

// ---- expectations and cooperation ----

// Builds a text of `n` copies of `unit`.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Expectations, ParseAndValidate) {
    struct ExpectCase {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::string e = "invalid --expect JSON: ";
    const std::vector<ExpectCase> cases = {
        {"[]", ""},
        {" [ ] \n", ""},
        {R"([{"target":"#title","field":"text","equals":"  Hello "}])", ""},
        {R"([{"target":"@e1","field":"value","equals":""}])", ""},
        {R"([{"target":"#a","field":"checked","equals":true}])", ""},
        {R"([{"target":"#a","field":"checked","equals":"true"}])", "expect equals has the wrong type for its field"},
        {R"([{"target":"#a","field":"exists","equals":null}])", "expect equals has the wrong type for its field"},
        {R"([{"target":"#a","field":"text","equals":false}])", "expect equals has the wrong type for its field"},
        {R"([{"target":"#a","field":"attribute","attribute":"href","equals":"/x"}])", ""},
        {R"([{"target":"#a","field":"attribute","attribute":"disabled","equals":null}])", ""},
        {R"([{"target":"#a","field":"attribute","attribute":"disabled","equals":true}])",
         "expect equals has the wrong type for its field"},
        {R"([{"target":"#a","field":"attribute","equals":"/x"}])",
         "attribute expectations require a name of 1..=256 Unicode code points"},
        {R"([{"target":"#a","field":"attribute","attribute":null,"equals":"/x"}])",
         "attribute expectations require a name of 1..=256 Unicode code points"},
        {R"([{"target":"#a","field":"attribute","attribute":"   ","equals":"/x"}])",
         "attribute expectations require a name of 1..=256 Unicode code points"},
        {R"([{"target":"#a","field":"attribute","attribute":")" + repeat("a", 256) + R"(","equals":"/x"}])", ""},
        {R"([{"target":"#a","field":"attribute","attribute":")" + repeat("a", 257) + R"(","equals":"/x"}])",
         "attribute expectations require a name of 1..=256 Unicode code points"},
        {R"([{"target":"#a","field":"text","attribute":"href","equals":"x"}])",
         "attribute is only valid with the attribute field"},
        // Multi-byte characters count once each.
        {R"([{"target":")" + repeat("é", 1024) + R"(","field":"exists","equals":true}])", ""},
        {R"([{"target":")" + repeat("é", 1025) + R"(","field":"exists","equals":true}])",
         "expect target must contain 1..=1024 Unicode code points"},
        {R"([{"target":")" + repeat("a", 1024) + R"(","field":"exists","equals":true}])", ""},
        {R"([{"target":"","field":"exists","equals":true}])", "expect target must contain 1..=1024 Unicode code points"},
        {R"([{"target":"   ","field":"exists","equals":true}])",
         "expect target must contain 1..=1024 Unicode code points"},
        // Blank is Unicode white space, not only ASCII.
        {"[{\"target\":\"\u3000\u00a0\",\"field\":\"exists\",\"equals\":true}]",
         "expect target must contain 1..=1024 Unicode code points"},
        // The target check comes before the type check.
        {R"([{"target":"","field":"checked","equals":"x"}])", "expect target must contain 1..=1024 Unicode code points"},
        {R"([["#a","exists",false]])", ""},
        {R"([["#a","attribute",null,"hidden"]])", ""},
        {R"([["#a","exists"]])", e + "invalid length 2, expected struct ActionExpectation with 4 elements at line 1 column 16"},
        {R"([{"target":"#a","field":"text","equals":5}])",
         e + "data did not match any variant of untagged enum ExpectedValue at line 1 column 41"},
        {R"([{"target":"#a","field":"text"}])", e + "missing field `equals` at line 1 column 31"},
        {R"([{"target":"#a","field":"text","equals":"x","extra":1}])",
         e + "unknown field `extra`, expected one of `target`, `field`, `equals`, `attribute` at line 1 column 51"},
        {R"([{"target":"#a","target":"#b","field":"text","equals":"x"}])",
         e + "duplicate field `target` at line 1 column 24"},
        {R"([{"target":"#a","field":"html","equals":"x"}])",
         e + "unknown variant `html`, expected one of `text`, `value`, `checked`, `attribute`, `exists` at line 1 column 30"},
        {R"([] x)", e + "trailing characters at line 1 column 4"},
        {R"({})", e + "invalid type: map, expected a sequence at line 1 column 0"},
        {R"("x")", e + "invalid type: string \"x\", expected a sequence at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = tt::parse_expectations(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(Expectations, CountLimitAndNesting) {
    const std::string valid = R"({"target":"#a","field":"exists","equals":true})";
    const std::string invalid = R"({"target":"#a","field":"checked","equals":"x"})";
    auto list = [&](std::size_t n, bool one_invalid) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + (one_invalid && i == 3 ? invalid : valid);
        return text + "]";
    };
    auto sixteen = tt::parse_expectations(list(16, false));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->size(), 16u);
    // The count is refused before any element is checked.
    for (bool one_invalid : {false, true}) {
        auto r = tt::parse_expectations(list(17, one_invalid));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "expect supports at most 16 conditions");
    }
    // Nesting is bounded even inside a value that is only skipped.
    auto deep = tt::parse_expectations(R"([["#a","exists",)" + repeat("[", 200) + repeat("]", 200) + "]]");
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("invalid --expect JSON: recursion limit exceeded")) << deep.error();
}

TEST(Expectations, WrittenAsGiven) {
    auto r = tt::parse_expectations(R"([{"attribute":"aria-checked","equals":null,"field":"attribute","target":"@e2"},)"
                                    R"(["#t","text","Total: 3"]])");
    ASSERT_TRUE(r) << r.error();
    // The list travels as the action's `expect` member: equals as given, attribute only when given.
    EXPECT_EQ(cj::to_text(*r), R"([{"target":"@e2","field":"attribute","equals":null,"attribute":"aria-checked"},)"
                               R"({"target":"#t","field":"text","equals":"Total: 3"}])");
    EXPECT_EQ(cj::write(cj::to_value((*r)[1])), R"({"equals":"Total: 3","field":"text","target":"#t"})");
    tt::ActionExpectation checked{"#box", tt::ExpectationField::Checked, tt::ExpectedValue{false}, std::nullopt};
    expect_text_round_trip(checked, R"({"target":"#box","field":"checked","equals":false})");
    EXPECT_TRUE(checked.validate());
}

TEST(CooperateRecords, Params) {
    EXPECT_EQ(cj::to_text(tt::CooperateParams{.session_id = "s", .action = tt::CooperateAction::Sync}),
              R"({"session_id":"s","action":"sync"})");
    tt::CooperateParams full{tt::ControlPolicy::Target, "s", tt::CooperateAction::Wait, 7, 25000, 2000};
    expect_text_round_trip(full, R"({"control_policy":"target","session_id":"s","action":"wait","tab_id":7,)"
                                 R"("timeout_ms":25000,"max_tokens":2000})");
    check_cases<tt::CooperateParams>({
        {R"({"session_id":"s","action":"enable","control_policy":"auto"})", ""},
        {R"({"action":"sync"})", "missing field `session_id`"},
        {R"({"session_id":"s"})", "missing field `action`"},
        {R"({"session_id":"s","action":"pause"})",
         "unknown variant `pause`, expected one of `enable`, `status`, `sync`, `wait`"},
        {R"({"session_id":"s","action":"sync","control_policy":"loose"})",
         "unknown variant `loose`, expected one of `auto`, `strict`, `target`"},
        {R"({"session_id":"s","action":"wait","timeout_ms":25001})", "cooperation wait is bounded to 25000ms"},
        {R"({"session_id":"s","action":"wait","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","action":"sync","max_tokens":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"session_id":"s","action":"sync","context_id":"c"})", ""},
    });
}

}  // namespace
