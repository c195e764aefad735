// `tolva step`: the action input checks as a table, and one observed step end to end against the
// real daemon and the scripted extension.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/cli/commands/step.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tolva::cli::step::StepAction;
using tolva::cli::step::StepArgs;
using tolva::daemon::testing::LiveExtension;

// Checks how `step` turns its flags and `--params` text into an action request, and how a whole
// run reports its outcome. The table test calls build_action directly through built() and compares
// one string per case, with no process or socket involved. The StepCli tests go end to end: each
// queues scripted replies on a LiveExtension, runs the binary, then reads the JSON report from
// stdout and the requests the extension received. Replies must be queued ahead of the run that
// consumes them, and the number of calls a run makes is part of what is checked.
struct InputCase {
    StepAction action;
    std::string params;
    std::string expect;  // the error chain, or "=" and the sent object
    // Cases fill the struct by position, so the members with defaults stay last and in this order.
    // A case that only needs match_text still has to write std::nullopt for the tab first.
    std::optional<std::int64_t> tab_id = std::nullopt;
    std::vector<std::string> match_text = {};
    std::optional<std::string> until_visible = std::nullopt;
};

// Folds both outcomes into one comparable string: "=" plus the compact JSON of the sent object on
// success, the error chain on failure. The session is fixed, so every expected object holds
// "session_id":"sess", and its keys must be written in alphabetical order because the dump sorts
// them.
std::string built(const InputCase& c) {
    StepArgs a;
    a.session = "sess";
    a.action = c.action;
    a.params = c.params;
    a.tab_id = c.tab_id;
    a.match_text = c.match_text;
    a.until_visible = c.until_visible;
    auto r = tolva::cli::step::build_action(a);
    return r ? "=" + r->second.dump() : r.error().chain();
}

// Several inputs have more than one fault, so the expected text pins the order of the checks. "not
// json" with a match text holding a newline must report the match text, which puts that check
// ahead of JSON parsing. A click with both "bogus" and a wrongly typed click_count must give the
// decoding error, not name the unknown key.
TEST(StepInput, TheFirstProblemWins) {
    const std::string missing_url = "invalid action parameters: missing field `url`";
    // The timeout cases sit on the edges of 1..=30000: 0 and 30001 are refused, 30000 is sent
    // unchanged, and 1.5, "5" and null get the same range message instead of a type error. Numbers
    // that decode to floating point come back that way, so image_x 3 is expected as 3.0, and a
    // wheel without deltas sends 0.0 for both.
    std::vector<InputCase> cases{
        {StepAction::Navigate, "{}", missing_url},
        {StepAction::Click, "{}", "pass exactly one ref or selector for each required target"},
        {StepAction::Wheel, "{}", R"(={"delta_x":0.0,"delta_y":0.0,"session_id":"sess","tab_id":4})", 4},
        {StepAction::Click, "[]", "--params must be a JSON object"},
        {StepAction::Click, "null", "--params must be a JSON object"},
        {StepAction::Click, R"({"ref":"e1"} x)", "parse --params JSON: "},
        {StepAction::Click, R"({"tab_id":1,"expect":{}})", "tab_id must be supplied with CLI flags", 4},
        {StepAction::Click, R"({"observation_id":"o"})", "observation_id must be supplied with CLI flags"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":0})", "action timeout_ms must be 1..=30000"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":30001})", "action timeout_ms must be 1..=30000"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":1.5})", "action timeout_ms must be 1..=30000"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":"5"})", "action timeout_ms must be 1..=30000"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":null})", "action timeout_ms must be 1..=30000"},
        {StepAction::Click, R"({"ref":"e1","timeout_ms":30000})", R"(={"ref":"e1","session_id":"sess","timeout_ms":30000})"},
        {StepAction::Click, R"({"ref":"e1","bogus":1,"click_count":"x"})", "invalid action parameters: "},
        {StepAction::Click, R"({"ref":"e1","ref_":"e2"})", "invalid action parameters: duplicate field `ref`"},
        {StepAction::Click, R"({"ref_":"e2"})", "unknown or null action parameter: ref_"},
        {StepAction::Click, R"({"ref":"e1","selector":null})", "unknown or null action parameter: selector"},
        {StepAction::Click, R"({"ref":"e1","selector":"#a"})", "pass exactly one ref or selector for each required target"},
        {StepAction::Click, R"({"ref":" \t"})", "empty ref"},
        {StepAction::Click, R"({"ref":"e1","Zed":1,"abc":2})", "unknown or null action parameter: Zed"},
        {StepAction::Press, R"({"key":"Enter"})", R"(={"key":"Enter","session_id":"sess"})"},
        {StepAction::Press, R"({"key":"Enter","selector":" "})", "empty selector"},
        {StepAction::Drag, R"({"source":{"ref":"e1"}})", "drag requires exactly one target or delta"},
        {StepAction::Drag, R"({"source":{"ref":"e1"},"target":{"ref":"e2"},"delta":{"x":1,"y":2}})",
         "drag requires exactly one target or delta"},
        {StepAction::Drag, R"({"source":{"ref":"e1"},"delta":{"x":1}})", "invalid action parameters: missing field `y`"},
        {StepAction::Drag, R"({"source":{},"delta":{"x":1,"y":2}})", "pass exactly one ref or selector for each required target"},
        {StepAction::Drag, R"({"source":{"ref":"e1","offset":{"x":1,"y":2,"z":3}},"delta":{"x":1,"y":2}})",
         "unknown or null action parameter: z"},
        {StepAction::Click, R"({"capture_id":"c","image_x":3,"image_y":4,"ref":"e1"})",
         R"(={"capture_id":"c","image_x":3.0,"image_y":4.0,"ref":"e1","session_id":"sess"})"},
        {StepAction::Navigate, R"({"url":"https://example.org/","wait_until":"networkidle"})",
         R"(={"session_id":"sess","url":"https://example.org/","wait_until":"networkidle"})"},
        {StepAction::Navigate, R"({"url":"https://example.org/","wait_until":"NetworkIdle"})", "invalid action parameters: "},
        {StepAction::Navigate, R"({"url":"https://example.org/","wait_until":null})", "unknown or null action parameter: wait_until"},
        {StepAction::Click, R"({"ref":"e1"})", "match text must be a nonempty single-line literal", std::nullopt, {" "}},
        {StepAction::Click, "not json", "match text must be a nonempty single-line literal", std::nullopt, {"a\nb"}},
        {StepAction::Click, R"({"ref":"e1"})", R"(={"ref":"e1","session_id":"sess"})", std::nullopt, {" word "}},
        {StepAction::Click, R"({"ref":"e1"})", "empty readiness selector", std::nullopt, {}, " "},
    };
    for (const auto& c : cases) {
        auto got = built(c);
        // Compares only as many characters as the case gives, so an expectation ending in a colon
        // and a space leaves the JSON library's own wording open. Each case needs a nonempty
        // expect, since an empty one would match any result.
        EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.params;
        if (c.expect.front() == '=') EXPECT_EQ(got, c.expect) << c.params;
    }
}

class StepCli : public tolva::daemon::testing::LiveDaemon {
protected:
    // Gives each run the fixture's home directory and the same environment, so a test passes
    // nothing but the command line.
    tolva_test::Outcome tolva(const std::vector<std::string>& args) {
        return tolva_test::run_tolva_inherit(args, home_.root(), {"TOLVA_AUTO_START=0"});
    }
};

TEST_F(StepCli, ARefusedSyncWaitsThenSyncsAgainAndReports) {
    LiveExtension ext(port(), "inst-step");
    auto session = start_session();
    // The click reports tab 9 while the flag below names tab 3; the two must differ for the later
    // checks to tell which one the settle used.
    ext.answer_with("tool.click", {{"tab_id", 9}, {"clicked", true}});
    json refusal{{"code", "permission_denied"},
                 {"message", "sync first"},
                 {"data", {{"reason", "cooperation_sync_required"}, {"effect_state", "none"}}}};
    // One reply per tool.cooperate call, in order: the first sync is refused, the wait answers
    // ready, the second sync succeeds.
    ext.command({{"cmd", "mode"},
                 {"method", "tool.cooperate"},
                 {"sequence",
                  {{{"error", refusal}},
                   {{"result", {{"ready", true}}}},
                   {{"result", {{"context_id", "ctx-1"}, {"control_policy", "target"}, {"observation", {{"text", "@e1 button \"Go\""}}}}}}}}});
    auto r = tolva({"step", "--session", session, "--tab-id", "3", "--action", "click", "--params", R"({"ref":"@e1"})"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto report = json::parse(r.out);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["phase"], "observed");
    // Click, refused sync, wait, second sync: four calls. The wait is not a sync, so sync_attempts
    // below is 2 and not 3.
    EXPECT_EQ(report["rpc_calls"], 4);
    EXPECT_EQ(report["readiness"], (json{{"requested", false}}));
    EXPECT_EQ(report["post"]["settle"], (json{{"outcome", "synchronized"}, {"sync_attempts", 2}}));
    EXPECT_EQ(report["action"]["result"]["tab_id"], 9);
    EXPECT_EQ(ext.received("tool.click")["params"]["tab_id"], 3);
    // The settle follows the tab the action reported, not the one the flag named.
    auto first_sync = ext.received("tool.cooperate")["params"];
    EXPECT_EQ(first_sync["tab_id"], 9);
    EXPECT_EQ(first_sync["action"], "sync");
    EXPECT_EQ(first_sync["control_policy"], "auto");
    // The next tool.cooperate request after the one read into first_sync, so this is the call that
    // followed the refusal.
    EXPECT_EQ(ext.received("tool.cooperate")["params"]["action"], "wait");
}

TEST_F(StepCli, NotReadyAfterTheActionExitsOneAndSaveFullNeverOverwrites) {
    LiveExtension ext(port(), "inst-step2");
    auto session = start_session();
    ext.answer_with("tool.click", {{"tab_id", 9}});
    // The wait itself succeeds and only says that the element did not appear. That is a result and
    // not an error, so the run continues to the settle.
    ext.answer_with("tool.wait_for_element", {{"satisfied", false}});
    ext.answer_with("tool.cooperate", {{"context_id", "ctx-1"}, {"control_policy", "target"}});
    auto saved = home_.root() / "full.json";
    auto r = tolva({"step", "--session", session, "--action", "click", "--params", R"({"selector":"#go"})", "--until-visible",
                    "#done", "--save-full", saved.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    auto report = json::parse(r.out);
    EXPECT_EQ(report["phase"], "needs_attention");
    // Click, element wait and one sync: the settle still happens after an unsatisfied wait.
    EXPECT_EQ(report["rpc_calls"], 3);
    EXPECT_EQ(report["full_output_path"], saved.string());
    auto text = tolva_test::slurp(saved);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_EQ(ext.received("tool.wait_for_element")["params"]["selector"], "#done");

    // The same path again: refused before anything reaches the browser; the file stays.
    auto again = tolva({"step", "--session", session, "--action", "click", "--params", R"({"selector":"#go"})", "--save-full",
                        saved.string()});
    // A refused save path exits 2, apart from the 1 of a run that acted but was not ready.
    EXPECT_EQ(again.code, 2);
    EXPECT_NE(again.err.find("output already exists: " + saved.string()), std::string::npos) << again.err;
    EXPECT_EQ(tolva_test::slurp(saved), text);
    EXPECT_TRUE(ext.received("tool.click", std::chrono::milliseconds(300)).is_null());
}

// An append-only directory accepts new files but refuses to remove or rename them. The report must
// therefore reach its final name without a rename, and failing to delete the staged name
// afterwards must not count as a storage error.
TEST_F(StepCli, ASavedReportWhoseStagedNameCannotBeRemovedIsStillSaved) {
    tolva_test::AppendOnlyDir dir(home_.root() / "kept");
    // Setting the attribute needs a privilege and a file system that supports it, so the test is
    // skipped where either is lacking, before any session is started.
    if (!dir.ok()) GTEST_SKIP() << "cannot set the append-only attribute here";
    LiveExtension ext(port(), "inst-step-kept");
    auto session = start_session();
    ext.answer_with("tool.click", {{"tab_id", 9}});
    ext.answer_with("tool.cooperate", {{"context_id", "ctx-1"}, {"control_policy", "target"}});
    auto saved = dir.path() / "full.json";
    auto r = tolva({"step", "--session", session, "--action", "click", "--params", R"({"selector":"#go"})", "--save-full",
                    saved.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto report = json::parse(r.out);
    EXPECT_EQ(report["ok"], true) << r.out;
    EXPECT_FALSE(report.contains("storage_error")) << r.out;
    EXPECT_EQ(report["full_output_path"], saved.string());
    auto text = tolva_test::slurp(saved);
    // Guards the substr below: with fewer than two bytes, size() - 2 would wrap around and substr
    // would throw.
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST_F(StepCli, ATimedOutNavigationNeedsAttentionAndACancelledReadinessEndsTheRun) {
    LiveExtension ext(port(), "inst-step3");
    auto session = start_session();
    ext.answer_with("tool.navigate", {{"reached", "timeout"}, {"url", "https://example.org/"}});
    ext.answer_with("tool.cooperate", {{"context_id", "ctx-1"}, {"control_policy", "target"}});
    auto nav = tolva({"step", "--session", session, "--action", "navigate", "--params", R"({"url":"https://example.org/"})"});
    // The navigation call succeeds and only its "reached" value says timeout. That alone gives
    // exit 4, a different code from the 1 of an unsatisfied readiness wait, though both reports
    // share the phase needs_attention.
    EXPECT_EQ(nav.code, 4) << nav.err;
    auto report = json::parse(nav.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["phase"], "needs_attention");
    EXPECT_TRUE(report.contains("timing_ms"));

    ext.answer_with("tool.click", {{"tab_id", 2}});
    // An error reply, unlike "satisfied": false, ends the run in the readiness phase.
    ext.fail_with("tool.wait_for_element", {{"code", "cancelled"}, {"message", "cancelled by the user"}});
    auto cut = tolva({"step", "--session", session, "--action", "click", "--params", R"({"ref":"e1"})", "--until-visible", "#x"});
    EXPECT_EQ(cut.code, 2) << cut.err;
    report = json::parse(cut.out);
    EXPECT_EQ(report["phase"], "readiness");
    // Click and element wait only; no sync follows a cancelled wait.
    EXPECT_EQ(report["rpc_calls"], 2);
    EXPECT_EQ(report["readiness"]["error"]["code"], "cancelled");
    EXPECT_TRUE(report.contains("elapsed_ms"));
    // A run cut short reports elapsed_ms in place of the timing_ms that the navigation report
    // above carries.
    EXPECT_FALSE(report.contains("timing_ms"));
}

}  // namespace
