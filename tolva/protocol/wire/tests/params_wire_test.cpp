#include <gtest/gtest.h>

#include <cmath>

#include "common/json/codec.hpp"
#include "tolva/protocol/wire/context.hpp"
#include "tolva/protocol/wire/params.hpp"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

std::string wire(const nlohmann::json& v) { return cj::write(v); }

TEST(NavigationWire, RequiredOnlyAndFullForms) {
    EXPECT_EQ(wire(tt::serialize(tt::NavigateParams{"s", "https://a.example/"})),
              R"({"session_id":"s","url":"https://a.example/"})");
    tt::NavigateParams full{"s", "u", -4, tt::WaitUntil::DomContentLoaded, 5000};
    EXPECT_EQ(wire(tt::serialize(full)),
              R"({"session_id":"s","tab_id":-4,"timeout_ms":5000,"url":"u","wait_until":"domcontentloaded"})");
    EXPECT_EQ(wire(tt::serialize(tt::ReloadParams{"s", std::nullopt, tt::WaitUntil::Commit})),
              R"({"session_id":"s","wait_until":"commit"})");
}

TEST(NavigationWire, WaitUntilFieldWords) {
    nlohmann::json map = nlohmann::json::object();
    for (auto [v, word] : {std::pair{tt::WaitUntil::Load, "load"}, std::pair{tt::WaitUntil::NetworkIdle, "networkidle"}}) {
        tt::serialize_wait_until_field(map, v);
        EXPECT_EQ(map["wait_until"], word);
    }
    EXPECT_EQ(map.size(), 1u);
}

TEST(ContextKeys, InsertedByTheCallPathRules) {
    nlohmann::json p = {{"session_id", "s"}};
    tp::CallContext c;
    c.depends_on = {"a"};
    ASSERT_TRUE(tp::insert_context_keys(p, c));
    EXPECT_EQ(wire(p), R"({"session_id":"s"})");  // depends-on without a context adds nothing

    c.context_id = "ctx";
    c.observation_id = "obs";
    c.expect = nlohmann::json::array({{{"field", "url"}}});
    ASSERT_TRUE(tp::insert_context_keys(p, c));
    EXPECT_EQ(wire(p),
              R"({"context_id":"ctx","depends_on":["a"],"expect":[{"field":"url"}],"observation_id":"obs","session_id":"s"})");

    nlohmann::json same = {{"observation_id", "obs"}};
    EXPECT_TRUE(tp::insert_context_keys(same, c));
    for (nlohmann::json other : {nlohmann::json{{"observation_id", "o2"}}, nlohmann::json{{"observation_id", 3}}}) {
        auto r = tp::insert_context_keys(other, c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "--observation conflicts with the action's observation_id");
    }
}

TEST(ParseParams, ReencodesCanonically) {
    auto r = tt::parse_params<tt::NavigateParams>(
        nlohmann::json::parse(R"({"url":"u","wait_until":null,"junk":1,"session_id":"s"})"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(wire(*r), R"({"session_id":"s","url":"u"})");
    auto missing = tt::parse_params<tt::NavigateParams>(nlohmann::json::parse(R"({"session_id":"s"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `url`");
}

}  // namespace
