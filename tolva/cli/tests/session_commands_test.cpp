// The pure pieces of the session, status, browsers, request-help and cooperate commands:
// tables of the cases that decide what is sent and shown.

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/cli/commands/browsers.hpp"
#include "tolva/cli/commands/cooperate.hpp"
#include "tolva/cli/commands/human_loop.hpp"
#include "tolva/cli/commands/session.hpp"
#include "tolva/cli/commands/status.hpp"

namespace {

using nlohmann::json;
using namespace tolva::cli;
namespace pt = tolva::protocol::tools;

// Once a larger unit is shown, the smaller ones are padded to two digits, so 3661 seconds (3600 +
// 60 + 1) reads 1h 01m 01s. Hours do not roll over into days: 360000 seconds stays 100h.
TEST(StatusCommand, UptimeAndBrowserWait) {
    for (auto [secs, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0s"}, {59, "59s"}, {60, "1m 00s"}, {61, "1m 01s"}, {3599, "59m 59s"}, {3661, "1h 01m 01s"}, {360000, "100h 00m 00s"}})
        EXPECT_EQ(status::format_uptime(secs), text) << secs;
    struct Case {
        const char* value;
        // No value means the setting is ignored, which differs from a wait of zero.
        std::optional<long> ms;
    };
    // A plain number of milliseconds is accepted, with an optional plus sign, and anything above
    // 60000 is cut to 60000. Text that is empty, negative, padded with a space or too large for
    // the integer type is rejected, so the twenty-digit number gives no value instead of the
    // maximum.
    for (auto c : std::vector<Case>{{"0", 0}, {"+1500", 1500}, {"90000", 60000}, {"", std::nullopt}, {"-5", std::nullopt},
                                    {"abc", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt},
                                    {"99999999999999999999", std::nullopt}}) {
        ::setenv("TOLVA_TEST_WAIT", c.value, 1);
        auto w = browser_wait_from_env("TOLVA_TEST_WAIT");
        EXPECT_EQ(w ? std::optional<long>(w->count()) : std::nullopt, c.ms) << c.value;
    }
    ::unsetenv("TOLVA_TEST_WAIT");
    // An unset variable gives the same result as an empty one.
    EXPECT_FALSE(browser_wait_from_env("TOLVA_TEST_WAIT"));
}

// The second argument says whether the text goes to a terminal. If it does, control characters
// from browser-supplied fields are replaced by U+FFFD (bytes EF BF BD), so an instance id or label
// cannot clear the screen or ring the bell; otherwise the raw bytes are kept.
TEST(StatusCommand, SkewNoticeShowsUnknownsAndFiltersOnATerminal) {
    pt::StatusResult s;
    EXPECT_EQ(status::skew_notice(s, true), "");
    // The empty label must be shown as "-" and the empty last field as an unknown extension
    // protocol, rather than leaving gaps in the line.
    s.version_skew_browsers.push_back({"i1", "Chrome", "", "0.4.1", "1.0.0", "1.8", ""});
    s.version_skew_browsers.push_back({"i2\x1b[2J", "Chrome", "w\x07", "0.4.1", "1.0.0", "1.8", "1.6"});
    auto tty = status::skew_notice(s, true);
    EXPECT_NE(tty.find(" 2 browser(s) report"), std::string::npos);
    EXPECT_NE(tty.find("  i1 (-) \xE2\x80\x94 protocol ext unknown vs CLI 1.8"), std::string::npos) << tty;
    EXPECT_NE(tty.find("  i2\xEF\xBF\xBD[2J (w\xEF\xBF\xBD)"), std::string::npos) << tty;
    EXPECT_NE(status::skew_notice(s, false).find("i2\x1b[2J"), std::string::npos);
}

TEST(BrowsersCommand, TablesAndErrorData) {
    pt::BrowserStatusEntry a{"abc", "Chrome", "120", "1.2.3", "", 2};
    pt::BrowserStatusEntry b{"instance-long", "Edge", "119.0.1", "1.2", "work", 0};
    b.unresponsive = true;
    // Column widths follow the longest cell: "instance-long" has 13 characters, so with a gap of
    // two the next column starts at offset 15. Name and version share one cell, an empty label
    // becomes "-", and an unresponsive browser adds a sentence below the table.
    EXPECT_EQ(browsers::browsers_table({a, b}, false),
              "INSTANCE       BROWSER       EXT    LABEL  SESSIONS\n"
              "abc            Chrome 120    1.2.3  -      2\n"
              "instance-long  Edge 119.0.1  1.2    work   0\n"
              "instance-long is connected, but the extension is not responding\n");
    EXPECT_EQ(browsers::connected_browser_table({a}, false),
              "  INSTANCE  BROWSER     LABEL  SESSIONS\n"
              "  abc       Chrome 120  -      2\n");
    // Entries are decoded one at a time. The number 7 and the object with nothing but an
    // instance_id are dropped, while the valid entries around them survive in order, so one
    // malformed entry does not hide the rest.
    json data = {{"browsers", json::array({common::json::to_value(a), 7, {{"instance_id", "x"}}, common::json::to_value(b)})}};
    auto list = browsers::browsers_from_error_data(data);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].instance_id, "instance-long");
    // Error data of another shape yields an empty list, not an exception, because this runs while
    // another error is already being reported.
    for (auto bad : {json(nullptr), json::array(), json{{"browsers", "x"}}})
        EXPECT_TRUE(browsers::browsers_from_error_data(bad).empty());
    EXPECT_TRUE(browsers::browsers_from_error_data(std::nullopt).empty());
}

TEST(SessionCommand, StartParamsAndExtras) {
    session::StartRecord r;
    // focused is sent even when it is false; the other fields are left out until they are set.
    EXPECT_EQ(session::start_params(r), json({{"focused", false}}));
    r.browser = "b";
    r.request_id = "t";
    r.width = 800;
    r.height = 600;
    r.incognito = true;
    // dump() writes the keys of nlohmann::json in alphabetical order, so the expected text does
    // not depend on the order of the assignments above.
    EXPECT_EQ(session::start_params(r).dump(),
              R"({"browser_instance_id":"b","focused":false,"height":600,"incognito":true,"request_id":"t","width":800})");

    // The extra text depends on both the error code and the shape of its data. When either does
    // not fit, the result is an empty string, so nothing is added to the ordinary error message.
    auto extras = [](CliError e) { return session::StartExtras(e).text(false); };
    json two = {{"browsers", json::array({common::json::to_value(pt::BrowserStatusEntry{"a", "C", "1", "x", "", 0}),
                                          common::json::to_value(pt::BrowserStatusEntry{"b", "C", "1", "x", "l", 1})})}};
    // NotFound with a usable browser list gives an explanation, the table and closing advice; with
    // an empty list it gives nothing. MultipleBrowsersOnline prints the same list under a shorter
    // heading.
    auto nf = extras(CliError::Rpc{ErrorCode::NotFound, "m", two, std::nullopt});
    EXPECT_TRUE(nf.starts_with("no online browser matches the requested selector; connected browsers:\n  INSTANCE"));
    EXPECT_TRUE(nf.ends_with("before starting on another instance\n"));
    EXPECT_EQ(extras(CliError::Rpc{ErrorCode::NotFound, "m", json{{"browsers", json::array()}}, std::nullopt}), "");
    EXPECT_TRUE(extras(CliError::Rpc{ErrorCode::MultipleBrowsersOnline, "m", two, std::nullopt}).starts_with("connected browsers:\n"));
    // Non-string ids are skipped, so 3 vanishes between a and b. A label that is not a string
    // suppresses the whole text, as the next case shows.
    EXPECT_EQ(extras(CliError::Rpc{ErrorCode::InvalidParams, "m", json{{"label", "work"}, {"instance_ids", {"a", 3, "b"}}}, std::nullopt}),
              "label \"work\" matches multiple online browsers:\n  - a\n  - b\n");
    EXPECT_EQ(extras(CliError::Rpc{ErrorCode::InvalidParams, "m", json{{"label", 3}, {"instance_ids", {"a"}}}, std::nullopt}), "");
    // The data holds a good browser list, but this error code does not use it.
    EXPECT_EQ(extras(CliError::Rpc{ErrorCode::NoBrowserConnected, "m", two, std::nullopt}), "");
    EXPECT_EQ(extras(CliError(tolva::ipc_client::local_error("x"))), "");
}

TEST(RequestHelp, TargetsAndCriteria) {
    // The "-" default marks the field that was not set. That is how an empty target is told apart
    // below: it gives a selector that is present but empty, not a missing one.
    auto ref = [](std::string_view t) { return human_loop::parse_target(t).ref.value_or("-"); };
    auto sel = [](std::string_view t) { return human_loop::parse_target(t).selector.value_or("-"); };
    EXPECT_EQ(ref("@e3"), "@e3");
    EXPECT_EQ(ref("e12"), "e12");
    EXPECT_EQ(sel("  #login "), "#login");
    // A ref is a lowercase e followed by digits to the end, with or without a leading @. These
    // near misses fall through to the selector unchanged, so a mistyped ref is treated as a
    // selector and not refused.
    for (auto t : {"@foo", "e", "e3x", "@", "E3"}) EXPECT_EQ(sel(t), t) << t;
    EXPECT_EQ(sel(""), "");

    struct Case {
        std::string text;
        std::optional<std::string> written;  // none: refused
    };
    // Unknown fields are dropped and null counts as absent, but an empty list is kept. An array is
    // read by position, its second element being "all"; four elements are too many. stable_for_ms
    // must fit in 32 unsigned bits, so 4294967295 passes and 4294967296 is refused. Duplicate
    // keys, wrong types and text after the value are refused too.
    for (const auto& c : std::vector<Case>{
             {R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})", R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})"},
             {R"({"all":null,"any":[]})", R"({"any":[]})"},
             {R"({"foo":1})", "{}"},
             {R"( [null,[{"text_exists":"/dashboard"}]] )", R"({"all":[{"text_exists":"/dashboard"}]})"},
             {R"({"any":[{"text_missing":"a","selector_exists":"#b"}]})", R"({"any":[{"selector_exists":"#b","text_missing":"a"}]})"},
             {R"({"stable_for_ms":4294967295})", R"({"stable_for_ms":4294967295})"},
             {R"({"any":[],"any":[]})", std::nullopt},
             {R"({"stable_for_ms":-1})", std::nullopt},
             {R"({"stable_for_ms":4294967296})", std::nullopt},
             {R"([null,null,null,null])", std::nullopt},
             {R"({"any":[{"url_contains":1}]})", std::nullopt},
             {"\"x\"", std::nullopt},
             {"", std::nullopt},
             {"{} x", std::nullopt},
         }) {
        auto r = human_loop::parse_criteria(c.text);
        ASSERT_EQ(r.has_value(), c.written.has_value()) << c.text << (r ? "" : r.error());
        // Fields are written in the order of the type, not of the input, which is why
        // selector_exists comes before text_missing in one case.
        if (r) EXPECT_EQ(common::json::to_text(*r), *c.written) << c.text;
    }
    EXPECT_NE(human_loop::parse_criteria(R"({"any":[],"any":[]})").error().find("duplicate field `any`"), std::string::npos);
    EXPECT_NE(human_loop::parse_criteria("\"x\"").error().find("struct HelpCompletionCriteria"), std::string::npos);

    human_loop::RequestHelpArgs a;
    a.session = "s";
    a.prompt = "p";
    auto p = human_loop::build_params(a);
    ASSERT_TRUE(p);
    // The keys are not alphabetical here: to_text keeps the order of the protocol type. The 300000
    // ms timeout, five minutes, is filled in although the arguments do not set it.
    EXPECT_EQ(common::json::to_text(*p), R"({"session_id":"s","prompt":"p","timeout_ms":300000})");
    pt::RequestHelpResult r;
    r.tab_id = 7;
    r.outcome = pt::HelpOutcome::TimedOut;
    EXPECT_EQ(human_loop::result_text(r, true), "tab=7 outcome=timed_out\n");
    r.note = "n\x1b";
    EXPECT_EQ(human_loop::result_text(r, true), "tab=7 outcome=timed_out note=n\xEF\xBF\xBD\n");
    r.resolved_targets = std::vector<pt::ResolvedTarget>{{"#a", std::nullopt, true}};
    EXPECT_EQ(human_loop::result_json(r), "{\n  \"outcome\": \"timed_out\",\n  \"note\": \"n\\u001b\",\n  \"tab_id\": 7,\n"
                                          "  \"resolved_targets\": [\n    {\n      \"matched\": true,\n      \"selector\": \"#a\"\n"
                                          "    }\n  ]\n}\n");
}

TEST(Cooperate, PolicyAcknowledgementAndTransientRefusals) {
    using P = pt::ControlPolicy;
    struct Case {
        json reply;
        std::optional<P> policy;
        bool accepted;
    };
    // A reply with a context_id must confirm the requested policy. Auto has to come back as a
    // concrete one, strict or target; a missing policy or an echoed "auto" is refused. Target must
    // come back as target. Requests for strict or for no policy pass without confirmation, and
    // replies without a context_id are not judged.
    for (const auto& c : std::vector<Case>{
             {json{{"context_id", "c"}}, P::Auto, false},
             {json{{"context_id", "c"}, {"control_policy", "auto"}}, P::Auto, false},
             {json{{"context_id", "c"}, {"control_policy", "strict"}}, P::Auto, true},
             {json{{"context_id", "c"}, {"control_policy", "target"}}, P::Auto, true},
             {json{{"control_policy", "auto"}}, P::Auto, true},
             {json::array(), P::Auto, true},
             {json{{"context_id", "c"}, {"control_policy", "strict"}}, P::Target, false},
             {json{{"context_id", "c"}, {"control_policy", "target"}}, P::Target, true},
             {json{{"context_id", "c"}}, P::Strict, true},
             {json{{"context_id", "c"}}, std::nullopt, true},
         }) {
        auto r = cooperate::check_policy_acknowledged(c.reply, c.policy);
        EXPECT_EQ(r.has_value(), c.accepted) << c.reply.dump();
        // Refusals in this table occur for Auto and Target alone, so the two-way choice covers
        // them.
        if (!r) EXPECT_EQ(std::get<CliError::Rpc>(r.error().value).data->at("requested_policy"), c.policy == P::Auto ? "auto" : "target");
    }
    auto refusal = [](ErrorCode code, json data) { return CliError(CliError::Rpc{code, "m", std::move(data), std::nullopt}); };
    // All three facts are needed: the PermissionDenied code, the sync reason and an effect_state
    // of "none". With "unknown" the action may already have taken place, so the refusal must not
    // count as transient.
    EXPECT_TRUE(cooperate::is_transient_sync_refusal(
        refusal(ErrorCode::PermissionDenied, {{"reason", "cooperation_sync_required"}, {"effect_state", "none"}})));
    EXPECT_FALSE(cooperate::is_transient_sync_refusal(
        refusal(ErrorCode::PermissionDenied, {{"reason", "cooperation_sync_required"}, {"effect_state", "unknown"}})));
    EXPECT_FALSE(cooperate::is_transient_sync_refusal(
        refusal(ErrorCode::Timeout, {{"reason", "cooperation_sync_required"}, {"effect_state", "none"}})));
    EXPECT_FALSE(cooperate::is_transient_sync_refusal(CliError(tolva::ipc_client::local_error("x"))));
}

// Builds a minimal reply and lets build_presentation rewrite it in place. context is the number of
// lines kept on each side of a match, and refs is a bystander field that must come through
// unchanged.
json folded(const std::string& text, std::vector<std::string> queries, std::uint32_t context, json truncated = false) {
    json reply{{"observation", {{"text", text}, {"truncated", truncated}}}, {"refs", 3}};
    cooperate::presentation::build_presentation(reply, queries, context);
    return reply;
}

TEST(Cooperate, NumberedControlFolding) {
    // The indent and the ref go away when @e is followed by digits and a space. Without digits, or
    // with a letter straight after them, the line is returned as it was.
    EXPECT_EQ(cooperate::presentation::strip_line_ref("  @e12 button \"item 3\""), "button \"item 3\"");
    EXPECT_EQ(cooperate::presentation::strip_line_ref("@e button x"), "@e button x");
    EXPECT_EQ(cooperate::presentation::strip_line_ref("@e1x y"), "@e1x y");

    std::string page = "@vom 1\nmain\n";
    for (int i = 1; i <= 5; ++i) page += fmt::format("  @e{} button \"item {}\"\n", i, i);
    page += "  heading \"Orders\"\n";
    for (int i = 6; i <= 7; ++i) page += fmt::format("  @e{} button \"item {}\"\n", i, i);
    // None of these three buttons may be folded. They differ from the numbered run: item 8 sits
    // under a form, item 9 carries a [disabled] state and Item 10 is capitalised.
    page += "  form \"Pay\"\n    button \"item 8\"\n  button \"item 9\" [disabled]\n  button \"Item 10\"\n";
    auto r = folded(page, {"Orders"}, 0);
    const auto& pres = r["presentation"];
    EXPECT_EQ(r["observation"]["text"],
              "@vom 1\nmain\n\xE2\x80\xA6 5 numbered controls omitted (partial presentation)\n  heading \"Orders\"\n"
              "\xE2\x80\xA6 2 numbered controls omitted (partial presentation)\n  form \"Pay\"\n    button \"item 8\"\n"
              "  button \"item 9\" [disabled]\n  button \"Item 10\"\n");
    // Seven is the two folded runs, 5 + 2. The total of 15 is 14 lines of text plus the empty
    // piece after the final newline, and 15 - 7 leaves 8 shown; the omission notices are not
    // counted.
    EXPECT_EQ(pres["omitted_lines"], 7);
    EXPECT_EQ(pres["total_lines"], 15);
    EXPECT_EQ(pres["shown_lines"], 8);
    EXPECT_EQ(pres["filtered"], true);
    EXPECT_EQ(pres["complete"], false);
    EXPECT_TRUE(pres["fallback_reason"].is_null());
    EXPECT_EQ(pres["matches_per_query"], json::array({1}));
    // truncated becomes true because lines were left out, and the value the capture reported moves
    // to capture_truncated, so the two causes stay distinguishable.
    EXPECT_EQ(r["observation"]["truncated"], true);
    EXPECT_EQ(r["observation"]["capture_truncated"], false);
    EXPECT_EQ(r["refs"], 3);

    // A window of two keeps the buttons next to the match.
    auto near = folded(page, {"Orders"}, 2);
    EXPECT_NE(near["observation"]["text"].get<std::string>().find("@e5 button \"item 5\"\n  heading \"Orders\"\n  @e6 button"),
              std::string::npos);
    // Items 4 to 7 lie within two lines of the heading, so items 1 to 3 are what is left to omit.
    EXPECT_EQ(near["presentation"]["omitted_lines"], 3);

    struct Fallback {
        std::string text;
        std::vector<std::string> q;
        std::string reason;
    };
    // In each case the text must come back unchanged with a reason. The first lacks the @vom
    // header and the second is indented with a tab. In the third, one query without a match is
    // enough even though "Orders" is found. The last has a single button of 17 characters, shorter
    // than an omission notice.
    for (const auto& f : std::vector<Fallback>{{"main\n  button \"item 1\"\n", {"main"}, "unknown_format"},
                                               {"@vom 1\n\tbutton \"item 1\"\n", {"vom"}, "unknown_format"},
                                               {page, {"Orders", "absent"}, "no_match"},
                                               {"@vom 1\nx\n  button \"item 1\"", {"x"}, "no_size_benefit"}}) {
        auto kept = folded(f.text, f.q, 0);
        EXPECT_EQ(kept["presentation"]["fallback_reason"], f.reason) << f.text;
        EXPECT_EQ(kept["observation"]["text"], f.text);
        EXPECT_EQ(kept["presentation"]["omitted_lines"], 0);
        EXPECT_EQ(kept["presentation"]["filtered"], false);
    }
    // When the observation text is not a string the reply is left exactly as it was, without even
    // a presentation key.
    json untouched{{"observation", {{"text", 3}}}};
    auto copy = untouched;
    cooperate::presentation::build_presentation(copy, {"x"}, 1);
    EXPECT_EQ(copy, untouched);
}

}  // namespace

#include "tolva/cli/commands/quillary_tool_args.hpp"
#include "tolva/cli/root.hpp"

namespace {

TEST(QuillaryToolOptions, ReadFromTheParse) {
    auto root = tolva::cli::root_command();
    auto m = tolva::cli::args::parse(root, {"quillary-tool", "screenshot", "--session=s1"});
    ASSERT_TRUE(m);
    auto a = tolva::cli::quillary_tool::read_args(*m->sub);
    EXPECT_EQ(a.name, "screenshot");
    EXPECT_EQ(a.session, "s1");
    EXPECT_EQ(a.params, "{}");
    // Parsing passes the params text on without checking that it is JSON.
    auto with = tolva::cli::args::parse(root, {"quillary-tool", "video_read", "--session", "s", "--params", "not json"});
    ASSERT_TRUE(with);
    EXPECT_EQ(tolva::cli::quillary_tool::read_args(*with->sub).params, "not json");
    // Refused in turn: a capital letter in the tool name, hyphens where underscores are expected,
    // a missing session and a missing tool name.
    for (std::vector<std::string> bad : {std::vector<std::string>{"quillary-tool", "Screenshot", "--session", "s"},
                                         {"quillary-tool", "screenshot-full-page", "--session", "s"},
                                         {"quillary-tool", "video_read", "--params", "{}"},
                                         {"quillary-tool", "--session", "s"}})
        EXPECT_FALSE(tolva::cli::args::parse(root, bad)) << bad[1];
}

}  // namespace
