#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "tolva/protocol/wire/session.hpp"
#include "tolva/protocol/wire/tests/wire_text.hpp"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

using tolva::protocol::testing::wire;

TEST(SessionStartParamsWire, OnlyWhatIsSet) {
    EXPECT_EQ(wire(tt::serialize(tt::SessionStartParams{"s1"})), R"({"session_id":"s1"})");
    tt::SessionStartParams p{"s1", false, "b1", std::nullopt, std::nullopt, false};
    EXPECT_EQ(wire(tt::serialize(p)), R"({"browser_instance_id":"b1","focused":false,"session_id":"s1"})");
    p.incognito = true;
    p.width = 800;
    p.height = 600;
    EXPECT_EQ(wire(tt::serialize(p)),
              R"({"browser_instance_id":"b1","focused":false,"height":600,"incognito":true,"session_id":"s1","width":800})");
}

TEST(StopReplyWire, ListsOnlyWhenSomethingHappened) {
    EXPECT_EQ(wire(tt::serialize(tt::StopReply{{"s1", "s2"}})), R"({"stopped":["s1","s2"]})");
    EXPECT_EQ(wire(tt::serialize(tt::StopReply{})), R"({"stopped":[]})");
    tt::StopReply full{{"s1"},
                       {{"s2", tp::ErrorCode::Timeout, "slow"}},
                       {7, -1},
                       {{9, tp::ErrorCode::NotFound, "gone"}}};
    auto text = wire(tt::serialize(full));
    EXPECT_EQ(text,
              R"({"failed":[{"code":"timeout","message":"slow","session_id":"s2"}],)"
              R"("return_failures":[{"code":"not_found","message":"gone","tab_id":9}],)"
              R"("returned_tab_ids":[7,-1],"stopped":["s1"]})");
    auto back = cj::from_text<tt::StopReply>(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, full);
}

struct ReadCase {
    const char* text;
    const char* error;  // nullptr: reads
};

TEST(StopReplyWire, Reading) {
    for (const auto& c : std::initializer_list<ReadCase>{
             {R"({"stopped":[]})", nullptr},
             {R"({"stopped":["a"],"extra":{"x":null}})", nullptr},
             {R"({})", "missing field `stopped`"},
             {R"({"stopped":[],"failed":null})", "invalid type: null, expected a sequence"},
             {R"({"stopped":[],"failed":[{"session_id":"s","message":"m"}]})", "missing field `code`"},
             {R"({"stopped":[],"failed":[{"session_id":"s","code":"nope","message":"m"}]})", "unknown variant `nope`"},
             {R"({"stopped":[],"returned_tab_ids":[1.5]})", "invalid type"},
             {R"({"stopped":[],"returned_tab_ids":[9223372036854775808]})", "invalid value"},
             {R"([["s"],[],[],[]])", nullptr},
             {R"([["s"]])", "invalid length 1, expected struct StopReply with 4 elements"},
             {R"([[],[["s","timeout"]]])", "invalid length 2, expected struct StopFailure with 3 elements"},
         }) {
        auto r = cj::from_value<tt::StopReply>(nlohmann::json::parse(c.text));
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }
    auto only = cj::from_value<tt::StopReply>(nlohmann::json::parse(R"({"stopped":["s"]})"));
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->failed.empty() && only->returned_tab_ids.empty() && only->return_failures.empty());
}

TEST(SessionEntryWire, NullInteractionIsNoneAndPrettyOrderIsDeclared) {
    auto e = tt::deserialize_session_entry(nlohmann::json::parse(
        R"({"created_at_ms":5,"interaction":null,"browser_instance_id":"b","session_id":"s"})"));
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_FALSE(e->interaction);
    EXPECT_FALSE(tt::deserialize_session_entry(nlohmann::json::parse(
        R"({"created_at_ms":9223372036854775808,"browser_instance_id":"b","session_id":"s"})")));

    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    tt::write_pretty_list(w, {*e});
    EXPECT_EQ(out, "[\n  {\n    \"session_id\": \"s\",\n    \"browser_instance_id\": \"b\",\n    \"created_at_ms\": 5\n  }\n]");

    tt::SessionStatusEntry full{tt::InteractionPolicy{tt::BorrowConfirmation::Never, tt::RequestHelpPolicy::Disabled},
                                "s", "b", -3, 7};
    EXPECT_EQ(wire(tt::serialize(tt::Sessions{{full}})),
              R"({"sessions":[{"agent_window_id":-3,"browser_instance_id":"b","created_at_ms":7,)"
              R"("interaction":{"borrow_confirmation":"never","request_help":"disabled"},"session_id":"s"}]})");
    out.clear();
    cj::Writer w2(out, cj::Style::Pretty);
    tt::write_pretty_list(w2, {});
    EXPECT_EQ(out, "[]");
}

TEST(CodeField, WritesTheWord) {
    nlohmann::json map = nlohmann::json::object();
    tt::serialize_code_field(map, tp::ErrorCode::MultipleBrowsersOnline);
    EXPECT_EQ(wire(map), R"({"code":"multiple_browsers_online"})");
    EXPECT_EQ(wire(tt::serialize_list({{1, tp::ErrorCode::Cancelled, "m"}})),
              R"([{"code":"cancelled","message":"m","tab_id":1}])");
}

}  // namespace
