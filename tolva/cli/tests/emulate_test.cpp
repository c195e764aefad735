// emulate: the combination checks run before the daemon; the real binary against a scripted daemon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/cli/commands/emulate.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace em = tolva::cli::emulate;
using nlohmann::json;

namespace {

// Gives an empty string when the arguments are accepted, so a combination that wrongly passes
// shows up as a mismatch with the expected message instead of reading the error of a successful
// result.
std::string refusal(const em::EmulateArgs& a) {
    auto p = em::build_params(a);
    return p ? std::string() : p.error().message();
}

}  // namespace

TEST(Emulate, CombinationRefusals) {
    em::EmulateArgs a;
    a.session = "S";
    EXPECT_EQ(refusal(a), "nothing to do: pass --device <preset> (iphone-14, iphone-14-pro-max, iphone-se, pixel-7, "
                          "galaxy-s23, ipad-mini, galaxy-tab-s8), manual options (--width/--height/--dpr/--mobile/--ua/--touch), or --off");
    // Each variant starts as a copy of the session-only arguments, so a refusal is caused by the
    // fields set on that copy and not by leftovers from an earlier check.
    auto off = a;
    off.off = true;
    off.device = "pixel-7";
    EXPECT_EQ(refusal(off), "--off cannot be combined with --device or manual emulation options");
    auto unknown = a;
    // Preset names are matched with case: "pixel-7" builds in the preset test below, while
    // "Pixel-7" is unknown and is quoted back as typed.
    unknown.device = "Pixel-7";
    EXPECT_TRUE(refusal(unknown).starts_with("unknown device preset \"Pixel-7\" (available: iphone-14,"));
    auto half = a;
    half.width = 400;
    EXPECT_EQ(refusal(half), "--width and --height must be provided together");
    auto dpr = a;
    dpr.dpr = 2;
    EXPECT_EQ(refusal(dpr), "--dpr/--mobile/--no-mobile require --width/--height (viewport metrics need dimensions)");
    auto lang = a;
    lang.accept_language = "de";
    // A manual option is present here, so the refusal concerns the missing --ua and not an empty
    // request.
    lang.touch = true;
    EXPECT_EQ(refusal(lang), "--accept-language requires --ua");
}

TEST(Emulate, PresetWithOverridesOnTop) {
    em::EmulateArgs a;
    a.session = "S";
    a.device = "pixel-7";
    a.no_touch = true;
    a.accept_language = "de-DE";
    // With a preset the pair rule does not apply: the width of 500 replaces the preset's, and the
    // height of 915 still comes from pixel-7. The language is likewise accepted without --ua.
    a.width = 500;
    auto p = em::build_params(a);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->overrides);
    EXPECT_EQ(p->overrides->width, 500u);
    EXPECT_EQ(p->overrides->height, 915u);
    EXPECT_EQ(p->overrides->device_scale_factor, 2.625);
    EXPECT_EQ(p->overrides->touch, false);
    // Turning touch off changes the flag alone; the preset's touch point count stays in the
    // overrides.
    EXPECT_EQ(p->overrides->max_touch_points, 5u);
    EXPECT_FALSE(p->off);
}

TEST(Emulate, RefusesLocallyWithoutContactingTheDaemon) {
    tolva_test::ScriptedDaemon d([](const json& req) { return tolva_test::response(req["id"], {{"tab_id", 1}, {"cleared", true}}); });
    auto o = tolva_test::run_tolva({"emulate", "--session", "S", "--off", "--width", "300"}, d.home());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("--off cannot be combined"), std::string::npos) << o.err;
    // Exit code 1 could also follow a daemon error, so the empty request list is what proves the
    // refusal was local.
    EXPECT_TRUE(d.requests().empty());
    o = tolva_test::run_tolva({"emulate", "--session", "S", "--off"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "tab=1 emulation cleared\n");
    ASSERT_EQ(d.requests().size(), 1u);
    auto req = json::parse(d.requests()[0]);
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("emulate-"));
    // Comparing the whole object shows that unset options are left out of the request, not sent as
    // null.
    EXPECT_EQ(req["params"], json::parse(R"({"session_id":"S","off":true})"));
}

TEST(Emulate, AppliedLineAndJson) {
    tolva_test::ScriptedDaemon d([](const json& req) {
        // The scale factor is sent as the integer 3. The text line prints it as "3x", while the
        // JSON output prints "3.0".
        return tolva_test::response(
            req["id"], {{"tab_id", 2},
                        {"cleared", false},
                        {"applied", {{"width", 390}, {"height", 844}, {"device_scale_factor", 3}, {"mobile", true}, {"user_agent", "x"}, {"touch", true}}},
                        {"note", "reload to apply"}});
    });
    auto o = tolva_test::run_tolva({"emulate", "--session", "S", "--device", "iphone-14"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // The scripted reply holds no preset name, so device=iphone-14 comes from the command line.
    // The user agent is reported only as "ua", without its value.
    EXPECT_EQ(o.out, "tab=2 emulation applied device=iphone-14 viewport=390x844@3x mobile ua touch\nnote: reload to apply\n");
    o = tolva_test::run_tolva({"--json", "emulate", "--session", "S", "--device", "iphone-14"}, d.home());
    EXPECT_NE(o.out.find("\"device_scale_factor\": 3.0,"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.starts_with("{\n  \"tab_id\": 2,\n  \"cleared\": false,\n  \"applied\": {\n    \"width\": 390,")) << o.out;
}
