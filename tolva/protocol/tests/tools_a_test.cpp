#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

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

}  // namespace
