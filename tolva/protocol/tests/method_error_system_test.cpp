#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/system.hpp"

namespace tp = tolva::protocol;
namespace cj = common::json;

namespace {

TEST(Methods, OrderAndNames) {
    EXPECT_EQ(tp::wire_name(tp::Method::ToolCooperate), "tool.cooperate");
    EXPECT_EQ(static_cast<int>(tp::Method::ToolCooperate), 0);
    EXPECT_EQ(static_cast<int>(tp::Method::Cancel), 72);
    EXPECT_EQ(static_cast<int>(tp::Method::ToolScrollTo), 32);
    EXPECT_EQ(static_cast<int>(tp::Method::ToolRecordStart), 64);
    std::set<std::string_view> wire;
    for (std::size_t i = 0; i < tp::method_count; ++i) {
        auto m = static_cast<tp::Method>(i);
        wire.insert(tp::wire_name(m));
        EXPECT_EQ(tp::parse_method(tp::wire_name(m)).value(), m);
        // The name in code is the wire name with its parts capitalised and run together.
        std::string expected;
        bool up = true;
        for (char c : tp::wire_name(m)) {
            if (c == '.' || c == '_') {
                up = true;
                continue;
            }
            expected += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            up = false;
        }
        EXPECT_EQ(tp::debug_name(m), expected);
    }
    EXPECT_EQ(wire.size(), tp::method_count);
    EXPECT_EQ(tp::debug_name(tp::Method::SessionStartTracked), "SessionStartTracked");
    EXPECT_EQ(tp::debug_name(tp::Method::ToolGetHtml), "ToolGetHtml");
    EXPECT_EQ(tp::to_json(tp::Method::ToolScrollTo), nlohmann::json("tool.scroll_to"));
}

TEST(Methods, NotMethods) {
    for (const char* text : {"Tool.click", "tool.click ", "tool_click", "", "cancel\n"}) {
        auto m = tp::parse_method(text);
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().message.starts_with(std::string("unknown variant `") + text +
                                                  "`, expected one of `tool.cooperate`, `tool.video`, "));
        EXPECT_TRUE(m.error().message.ends_with("`transfer.release`, `cancel`"));
    }
    auto not_string = cj::from_text<tp::Method>("5");
    ASSERT_FALSE(not_string);
    EXPECT_TRUE(not_string.error().message.starts_with("invalid type: integer `5`"));
}

TEST(Events, OrderAndNames) {
    EXPECT_EQ(tp::event_name_count, 10u);
    EXPECT_EQ(tp::wire_name(tp::EventName::AuditContext), "audit.context");
    EXPECT_EQ(tp::wire_name(tp::EventName::BrowserConnected), "browser.connected");
    EXPECT_EQ(tp::debug_name(tp::EventName::SessionInteractionChanged), "SessionInteractionChanged");
    EXPECT_EQ(tp::parse_event_name("session.user_interrupt").value(), tp::EventName::SessionUserInterrupt);
    EXPECT_EQ(tp::parse_event_name("x").error().message,
              "unknown variant `x`, expected one of `audit.context`, `dialog.changed`, `system.heartbeat`, "
              "`session.activity`, `session.window_closed`, `session.ended`, `session.user_interrupt`, "
              "`session.interaction_changed`, `browser.disconnected`, `browser.connected`");
}

TEST(InterruptGate, AlwaysGated) {
    std::set<int> gated;
    for (std::size_t i = 0; i < tp::method_count; ++i)
        if (tp::requires_interrupt_gate_with_params(static_cast<tp::Method>(i), nlohmann::json())) gated.insert(int(i));
    std::set<int> expected = {16, 17, 44, 48, 54, 56, 64};
    for (int i = 19; i <= 39; ++i) expected.insert(i);
    EXPECT_EQ(gated, expected);
}

TEST(InterruptGate, ByAction) {
    auto p = [](const char* text) { return nlohmann::json::parse(text); };
    struct Case {
        tp::Method method;
        nlohmann::json params;
        bool gated;
    };
    const std::vector<Case> cases = {
        {tp::Method::ToolVideo, p(R"({"action":"start"})"), true},
        {tp::Method::ToolVideo, p(R"({"action":"stop"})"), false},
        {tp::Method::ToolVideo, p(R"({"action":"START"})"), false},
        {tp::Method::ToolVideo, p(R"({})"), false},
        {tp::Method::ToolVideo, p(R"(null)"), false},
        {tp::Method::ToolVideo, p(R"({"action":1})"), false},
        {tp::Method::ToolVideo, p(R"(["start"])"), false},
        {tp::Method::ToolDebug, p(R"({"action":"rule_enable"})"), true},
        {tp::Method::ToolDebug, p(R"({"action":"replay"})"), true},
        {tp::Method::ToolDebug, p(R"({"action":"rule_add"})"), true},
        {tp::Method::ToolDebug, p(R"({"action":"rule_disable"})"), false},
        {tp::Method::ToolDebug, p(R"({"action":"rules"})"), false},
        {tp::Method::ToolDialogAccept, p("null"), true},
        {tp::Method::ToolDialogDismiss, p("null"), false},
        {tp::Method::ToolScreenshotFullPage, p("{}"), true},
        {tp::Method::ToolScreenshot, p("{}"), false},
        {tp::Method::ToolObserve, p("{}"), true},
        {tp::Method::ToolSnapshot, p("{}"), false},
        {tp::Method::Cancel, p(R"({"action":"start"})"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tp::requires_interrupt_gate_with_params(c.method, c.params), c.gated)
            << tp::wire_name(c.method) << " " << c.params.dump();
    EXPECT_FALSE(tp::requires_interrupt_gate_with_params(tp::Method::ToolVideo, std::optional<nlohmann::json>{}));
}

TEST(ErrorCodes, NamesAndParsing) {
    EXPECT_EQ(tp::error_code_count, 14u);
    EXPECT_EQ(tp::wire_name(tp::ErrorCode::UnknownMethod), "unknown_method");
    EXPECT_EQ(tp::wire_name(tp::ErrorCode::NoBrowserConnected), "no_browser_connected");
    EXPECT_EQ(tp::debug_name(tp::ErrorCode::MultipleBrowsersOnline), "MultipleBrowsersOnline");
    EXPECT_EQ(tp::to_json(tp::ErrorCode::UserAborted), nlohmann::json("user_aborted"));
    for (std::size_t i = 0; i < tp::error_code_count; ++i) {
        auto c = static_cast<tp::ErrorCode>(i);
        EXPECT_EQ(tp::parse_error_code(tp::wire_name(c)).value(), c);
    }
    EXPECT_EQ(tp::parse_error_code("Timeout").error().message,
              "unknown variant `Timeout`, expected one of `unknown_method`, `unsupported`, `invalid_params`, "
              "`not_found`, `permission_denied`, `timeout`, `dialog_pending`, `cdp_failed`, `protocol_error`, "
              "`cancelled`, `user_aborted`, `version_too_old`, `multiple_browsers_online`, `no_browser_connected`");
}

TEST(RpcErrors, ObjectAndArrayForms) {
    auto a = cj::from_text<tp::RpcError>(R"({"code":"timeout","message":"m"})");
    auto b = cj::from_text<tp::RpcError>(R"(["timeout","m"])");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(a->data.has_value());
    auto with_null = cj::from_text<tp::RpcError>(R"({"code":"timeout","message":"m","data":null})");
    ASSERT_TRUE(with_null);
    EXPECT_FALSE(with_null->data.has_value());
    EXPECT_EQ(cj::to_text(*with_null), R"({"code":"timeout","message":"m"})");
    auto from_value = cj::from_value<tp::RpcError>(nlohmann::json::parse(R"({"message":"m","code":"cancelled","data":[1]})"));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(cj::to_text(*from_value), R"({"code":"cancelled","message":"m","data":[1]})");
    EXPECT_EQ(cj::from_text<tp::RpcError>("5").error().message, "invalid type: integer `5`, expected struct RpcError");
    EXPECT_EQ(cj::from_text<tp::RpcError>(R"({"code":{"timeout":null},"message":"m"})")->code, tp::ErrorCode::Timeout);
}

TEST(ProtocolVersions, Parsing) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(tp::parse_major_minor("1.8"), (P{1, 8}));
    EXPECT_EQ(tp::parse_major_minor("1"), (P{1, 0}));
    EXPECT_EQ(tp::parse_major_minor("1."), (P{1, 0}));
    EXPECT_EQ(tp::parse_major_minor("1.08"), (P{1, 8}));
    EXPECT_EQ(tp::parse_major_minor("1.8.0"), (P{1, 8}));
    EXPECT_EQ(tp::parse_major_minor("1.8.x"), (P{1, 8}));
    EXPECT_EQ(tp::parse_major_minor("9007199254740991.1"), (P{9007199254740991ull, 1}));
    for (const char* bad : {"", "1.x", "x.1", "+1.2", " 1.2", "1.-2", "9007199254740992.0", "1.9007199254740992",
                            "99999999999999999999999.1", ".1"})
        EXPECT_FALSE(tp::parse_major_minor(bad)) << bad;
    EXPECT_EQ(tp::parse_protocol_major("1.x"), 1u);
    EXPECT_FALSE(tp::parse_protocol_major("one.8"));
}

TEST(ProtocolVersions, HandshakeCompat) {
    using tp::HandshakeCompat;
    struct Case {
        const char* peer;
        std::optional<std::string_view> peer_min;
        std::expected<HandshakeCompat, std::string> result;
    };
    const std::vector<Case> cases = {
        {"1.8", std::nullopt, HandshakeCompat::Exact},
        {"1.8.0", std::nullopt, HandshakeCompat::Compatible},
        {"1.08", std::nullopt, HandshakeCompat::Compatible},
        {"1.5", std::nullopt, HandshakeCompat::Compatible},
        {"1", std::nullopt, HandshakeCompat::Compatible},
        {"1.", std::nullopt, HandshakeCompat::Compatible},
        {"1.0", std::nullopt, HandshakeCompat::Compatible},
        {"2.0", std::nullopt, std::unexpected("protocol major mismatch (peer=2.0, local=1.8)")},
        {"one.8", std::nullopt, std::unexpected("protocol major mismatch (peer=one.8, local=1.8)")},
        {"0.9", std::nullopt, std::unexpected("protocol major mismatch (peer=0.9, local=1.8)")},
        {"1.x", std::nullopt, std::unexpected("peer protocol version unparseable: 1.x")},
        {"1.8", "1.9", std::unexpected("local protocol 1.8 is below peer min_compatible_protocol 1.9")},
        {"1.8", "abc", std::unexpected("peer min_compatible_protocol unparseable: abc")},
        {"1.8", "1.8", HandshakeCompat::Exact},
        {"1.9", "1.2", HandshakeCompat::Compatible},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tp::evaluate_handshake_compat(c.peer, c.peer_min, tp::PROTOCOL_VERSION, tp::MIN_COMPATIBLE_PROTOCOL),
                  c.result)
            << c.peer;
    auto below = tp::evaluate_handshake_compat("1.1", std::nullopt, "1.8", "1.2");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), "peer protocol 1.1 is below local min_compatible_protocol 1.2");
}

TEST(ProtocolVersions, FeatureGates) {
    EXPECT_TRUE(tp::supports_target_control("1.8"));
    EXPECT_TRUE(tp::supports_target_control("1.10"));
    EXPECT_FALSE(tp::supports_target_control("1.7"));
    EXPECT_FALSE(tp::supports_target_control("2.0"));
    EXPECT_FALSE(tp::supports_target_control(""));
    EXPECT_TRUE(tp::supports_borrow_confirmation_timeout("1.2"));
    EXPECT_FALSE(tp::supports_borrow_confirmation_timeout("1.1"));
    EXPECT_TRUE(tp::supports_interaction_policy("1.3"));
    EXPECT_FALSE(tp::supports_interaction_policy("1.2.9"));
    EXPECT_TRUE(tp::supports_incognito_sessions("1.4"));
    EXPECT_FALSE(tp::supports_incognito_sessions("1.x"));
    EXPECT_TRUE(tp::supports_click_move_click("1.7"));
    EXPECT_FALSE(tp::supports_click_move_click("1.6"));
    EXPECT_FALSE(tp::supports_click_move_click("3.9"));
}

TEST(Handshake, Params) {
    const char* good = R"({"client":"ext","version":"1.2.3","protocol_version":"1.8","instance_id":"i",
        "browser":{"name":"Chrome","version":"120"},"label":"Work","min_compatible_peer":null,"extra":1})";
    auto p = cj::from_text<tp::HandshakeParams>(good);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->version.to_string(), "1.2.3");
    EXPECT_FALSE(p->min_compatible_peer.has_value());
    EXPECT_FALSE(p->min_compatible_protocol.has_value());
    EXPECT_EQ(cj::to_text(*p),
              R"({"client":"ext","version":"1.2.3","protocol_version":"1.8","instance_id":"i",)"
              R"("browser":{"name":"Chrome","version":"120"},"label":"Work"})");

    auto with_min = cj::from_text<tp::HandshakeParams>(
        R"(["ext","2.0.0-rc.1+b.7","1.8","i",["Chrome","120"],"Work","0.4.1","1.2"])");
    ASSERT_TRUE(with_min) << with_min.error().to_string();
    EXPECT_EQ(with_min->version.to_string(), "2.0.0-rc.1+b.7");
    EXPECT_EQ(with_min->min_compatible_peer->to_string(), "0.4.1");
    EXPECT_EQ(*with_min->min_compatible_protocol, "1.2");

    auto replace_version = [&](const std::string& v) {
        std::string text = good;
        text.replace(text.find("1.2.3"), 5, v);
        return cj::from_text<tp::HandshakeParams>(text);
    };
    for (const char* bad : {"v1.2.3", "1.2", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3.4", "",
                            "1.2.3-a..b", " 1.2.3"})
        EXPECT_FALSE(replace_version(bad)) << bad;
    for (const char* ok : {"0.0.0", "1.2.3-alpha.1", "1.2.3+001", "1.2.3-0.a-b", "10.20.30"})
        EXPECT_TRUE(replace_version(ok)) << ok;

    EXPECT_EQ(cj::from_text<tp::HandshakeParams>(R"({"client":"ext"})").error().message, "missing field `version`");
    EXPECT_EQ(cj::from_text<tp::HandshakeParams>(R"(["ext"])").error().message,
              "invalid length 1, expected struct HandshakeParams with 8 elements");
    EXPECT_EQ(cj::from_text<tp::BrowserPeerInfo>(R"(["Chrome"])").error().message,
              "invalid length 1, expected struct BrowserPeerInfo with 2 elements");
    EXPECT_EQ(cj::from_text<tp::BrowserPeerInfo>(R"({"name":"a","name":"b","version":"1"})").error().message,
              "duplicate field `name`");
}

}  // namespace
