#include <gtest/gtest.h>

#include <cmath>

#include "common/json/codec.hpp"
#include "tolva/protocol/wire/context.hpp"
#include "tolva/protocol/wire/params.hpp"
#include "tolva/protocol/wire/tests/wire_text.hpp"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

using tolva::protocol::testing::wire;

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

namespace {

TEST(ElementWire, EdgeForms) {
    EXPECT_EQ(wire(tt::serialize(tt::FillParams{"s", "v", std::nullopt, "#q", std::nullopt, false})),
              R"({"clear_before":false,"selector":"#q","session_id":"s","value":"v"})");
    EXPECT_EQ(wire(tt::serialize(tt::FillParams{"s", "v"})), R"({"session_id":"s","value":"v"})");
    EXPECT_EQ(wire(tt::serialize(tt::SelectParams{"s", {}})), R"({"session_id":"s","values":[]})");

    tt::HoverParams h{"s"};
    EXPECT_EQ(wire(tt::serialize(h)), R"({"session_id":"s"})");
    h.modifiers.emplace();
    EXPECT_EQ(wire(tt::serialize(h)), R"({"modifiers":[],"session_id":"s"})");
    h.modifiers = std::vector{tt::KeyModifier::Ctrl, tt::KeyModifier::Alt, tt::KeyModifier::Ctrl};
    EXPECT_EQ(wire(tt::serialize(h)), R"({"modifiers":["ctrl","alt","ctrl"],"session_id":"s"})");

    tt::DragParams d;
    d.session_id = "s";
    d.mode = tt::DragMode::ClickMoveClick;
    d.target = tt::DragTarget{std::nullopt, std::nullopt, tt::DragPoint{10, 20}};
    d.tab_id = -1;
    EXPECT_EQ(wire(tt::serialize(d)),
              R"({"mode":"click-move-click","session_id":"s","source":{},"tab_id":-1,"target":{"offset":{"x":10.0,"y":20.0}}})");

    tt::WheelParams w{"s"};
    w.delta_y = 120;
    EXPECT_EQ(wire(tt::serialize(w)), R"({"delta_x":0.0,"delta_y":120.0,"session_id":"s"})");
    w.delta_x = std::nan("");
    EXPECT_EQ(wire(tt::serialize(w)), R"({"delta_x":null,"delta_y":120.0,"session_id":"s"})");
}

TEST(ElementWire, FieldWriters) {
    nlohmann::json map = nlohmann::json::object();
    tt::serialize_button_field(map, tt::MouseButton::Middle);
    tt::serialize_modifiers_list(map, std::vector{tt::KeyModifier::Meta, tt::KeyModifier::Shift});
    tt::serialize_point(map, "delta", tt::DragPoint{1.5, -2});
    map["source"] = tt::serialize_target(tt::DragTarget{"e3", std::nullopt, tt::DragPoint{0, 0}});
    EXPECT_EQ(wire(map),
              R"({"button":"middle","delta":{"x":1.5,"y":-2.0},"modifiers":["meta","shift"],"source":{"offset":{"x":0.0,"y":0.0},"ref":"e3"}})");
}

TEST(ElementWire, DragObservationMeetsTheGlobalOne) {
    tt::DragParams d;
    d.session_id = "s";
    d.observation_id = "obs-1";
    tp::CallContext same;
    same.observation_id = "obs-1";
    auto p = tt::serialize(d);
    ASSERT_TRUE(tp::insert_context_keys(p, same));
    EXPECT_EQ(p["observation_id"], "obs-1");
    tp::CallContext other;
    other.observation_id = "obs-2";
    auto q = tt::serialize(d);
    EXPECT_FALSE(tp::insert_context_keys(q, other));
}

}  // namespace
