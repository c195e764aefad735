// `debug`: the option checks, the printed and saved text forms, and the command as it runs
// through the real daemon to the scripted extension's fixture results.

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/cli/commands/debug.hpp"
#include "tolva/cli/commands/debug_export.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"

namespace {

namespace fs = std::filesystem;
namespace dbg = tolva::cli::debug;
namespace pt = tolva::protocol::tools;
using nlohmann::json;
using tolva::daemon::testing::LiveExtension;
using tolva_test::Outcome;

dbg::DebugArgs args_for(std::string action, std::string session = "s1") {
    dbg::DebugArgs a;
    a.action = std::move(action);
    if (!session.empty()) a.session = std::move(session);
    return a;
}

std::string check(dbg::DebugArgs a) {
    auto p = dbg::build_debug_params(std::move(a));
    return p ? "" : p.error().chain();
}

TEST(DebugOptions, ChecksRunInOrderAndReportTheFirstFault) {
    struct Case {
        dbg::DebugArgs args;
        std::string error;  // empty: passes
    };
    auto with = [](dbg::DebugArgs a, auto f) {
        f(a);
        return a;
    };
    std::vector<Case> cases{
        {args_for("capabilities", ""), ""},
        {args_for("requests", ""), "--session is required except for offline capabilities"},
        {with(args_for("requests"), [](auto& a) { a.session = ""; }), "--session is required except for offline capabilities"},
        {args_for("request"), "this debug action requires an ID"},
        {with(args_for("request"), [](auto& a) { a.id = ""; }), ""},
        {with(args_for("requests"), [](auto& a) { a.pointer = "/a"; a.part = "response"; }), ""},
        {with(args_for("requests"), [](auto& a) { a.pointer = "/a"; a.part = "headers"; }),
         "--pointer requires --part request or response"},
        {with(args_for("activity"), [](auto& a) { a.command_id = "c1"; }), "--wait-ms and --command-id require wait"},
        {with(args_for("wait"), [](auto& a) { a.wait_ms = 0; }), ""},
        {with(args_for("console"), [](auto& a) { a.status = 404; }), "filters require requests, aggregate or duplicates"},
        {with(args_for("requests"), [](auto& a) { a.include_controlled = true; }), "--include-controlled requires analysis"},
        {with(args_for("aggregate"), [](auto& a) { a.since = 5; }), "this action uses --offset, not --since"},
        {with(args_for("export"), [](auto& a) { a.output = "x"; a.slow_ms = 5; }), "--slow-ms requires aggregate"},
        {with(args_for("requests"), [](auto& a) { a.output = "x"; }), "--output requires export"},
        {args_for("rule_add"), "rule_add requires --rule or --rule-file; other actions do not accept rules"},
        {with(args_for("requests"), [](auto& a) { a.rule = R"({"match":{"url":"x"},"effect":{"type":"block"}})"; }),
         "rule_add requires --rule or --rule-file; other actions do not accept rules"},
        {with(args_for("rule_add"), [](auto& a) { a.rule = R"({"match":{"url":"x"},"effect":{"type":"block"},"extra":1})"; }), ""},
        {with(args_for("rule_add"), [](auto& a) { a.rule = R"({"match":{"url":"x"}})"; }), "invalid debug options JSON"},
        {with(args_for("rule_add"), [](auto& a) { a.rule = "  "; }), "invalid debug options JSON"},
        {with(args_for("replay"), [](auto& a) { a.id = "r1"; }),
         "replay requires --replay or --replay-file; other actions do not accept replay options"},
        {with(args_for("requests"), [](auto& a) { a.rule_file = "/nonexistent/rule.json"; }), "open debug options file"},
    };
    for (auto& c : cases) {
        auto err = check(c.args);
        if (c.error.empty())
            EXPECT_EQ(err, "") << c.args.action;
        else
            EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.args.action << ": " << err;
    }
}

TEST(DebugOptions, OptionsTextsAreBoundedAt80KiB) {
    auto dir = tolva_test::make_temp_dir("dbgopt");
    const std::string head = R"({"match":{"url":"x"},"effect":{"type":"block"},"name":")";
    auto rule_of = [&](std::size_t total) { return head + std::string(total - head.size() - 2, 'a') + "\"}"; };
    for (auto [size, ok] : {std::pair{dbg::max_options_bytes, true}, std::pair{dbg::max_options_bytes + 1, false}}) {
        auto path = dir / "rule.json";
        std::ofstream(path, std::ios::trunc) << rule_of(size);
        auto a = args_for("rule_add");
        a.rule_file = path;
        EXPECT_EQ(check(a), ok ? "" : "debug options exceed 80 KiB") << size;
        auto b = args_for("rule_add");
        b.rule = rule_of(size);
        EXPECT_EQ(check(b), ok ? "" : "debug options exceed 80 KiB") << size;
    }
    fs::remove_all(dir);
}

pt::DebugRecording sample_recording() {
    pt::DebugRecording r;
    r.version = 2;
    r.saved_at = 100;
    r.run.id = "run-1";
    r.run.session_id = "s1";
    r.run.tab_id = -3;
    r.run.started_at = 1e16;
    pt::DebugRequest q;
    q.id = "q1";
    q.run_id = "run-1";
    q.started_at = 1.5e-7;
    q.method = "GET";
    q.url = "https://example.test/a/b\t\n\x01\xc3\xa9";
    q.state = "complete";
    q.duration_ms = std::numeric_limits<double>::quiet_NaN();
    q.response_headers = std::map<std::string, std::string>{{"accept", "x"}, {"Content-Type", "text/html"}};
    q.request_body.state = "none";
    q.response_body.state = "none";
    r.requests.push_back(q);
    pt::DebugRule rule;
    rule.match.url = "x";
    pt::DebugRuleEffect::Modify modify;
    modify.json = pt::DebugJsonEdit{};
    rule.effect.value = modify;
    rule.id = "r1";
    rule.state = "active";
    r.rules = std::vector<pt::DebugRule>{rule};
    return r;
}

TEST(DebugText, RecordingLayoutNumbersEscapesAndOrder) {
    const std::string text = dbg::render_recording(sample_recording());
    for (const char* piece : {"\n  \"version\": 2,\n  \"saved_at\": 100.0,\n", "\"tab_id\": -3,", "\"started_at\": 1e+16,",
                              "\"started_at\": 1.5e-7,", "\"url\": \"https://example.test/a/b\\t\\n\\u0001\xc3\xa9\"",
                              "\"duration_ms\": null,", "\"operations\": [],", "\"json\": {}",
                              "\"Content-Type\": \"text/html\",\n        \"accept\": \"x\""})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(text.find("\"finished_at\""), std::string::npos);  // absent members leave no key
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');

    pt::DebugResult only;
    only.session_id = "s1";
    EXPECT_EQ(dbg::render_evidence(only), "{\n  \"session_id\": \"s1\"\n}");
}

TEST(DebugText, ExportFileIsNewCompleteAndPrivate) {
    auto dir = tolva_test::make_temp_dir("dbgexp");
    auto rec = sample_recording();
    auto dest = dir / "out.json";
    auto size = dbg::export_debug_recording(rec, dest);
    ASSERT_TRUE(size) << size.error().chain();
    const std::string saved = tolva_test::slurp(dest);
    EXPECT_EQ(saved, dbg::render_recording(rec) + "\n");
    EXPECT_EQ(*size, saved.size());
    EXPECT_EQ(tolva::daemon::testing::mode_of(dest), 0600u);

    auto again = dbg::export_debug_recording(rec, dest);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "save debug export (destination must not exist)");
    EXPECT_EQ(tolva_test::slurp(dest), saved);
    auto missing = dbg::export_debug_recording(rec, dir / "no" / "out.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "create export file");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.json"});
    fs::remove_all(dir);
}

class CliDebug : public tolva::daemon::testing::LiveDaemon {
protected:
    void SetUp() override {
        LiveDaemon::SetUp();
        work_ = home_.root() / "work";
        fs::create_directories(work_);
    }
    Outcome tolva(const std::vector<std::string>& args) { return tolva_test::run_tolva_inherit(args, home_.root(), {}, work_); }
    fs::path work_;
};

TEST_F(CliDebug, RequestsBudgetWaitExportAndMalformedResults) {
    LiveExtension ext(port(), "inst-d");
    auto session = start_session();
    json request{{"id", "q1"},       {"run_id", "run-1"}, {"sequence", 1},
                 {"started_at", 10}, {"method", "GET"},   {"url", "https://example.test/" + std::string(5000, 'p')},
                 {"state", "complete"}, {"request_body", {{"state", "none"}}}, {"response_body", {{"state", "none"}}}};
    json recording{{"version", 1}, {"saved_at", 20.5},
                   {"run", {{"id", "run-1"}, {"session_id", session}, {"tab_id", 4}, {"name", "t"}, {"url", "u"},
                            {"started_at", 1}, {"state", "stopped"}, {"requests", 1}, {"operations", 0}, {"errors", 0},
                            {"dropped_requests", 0}, {"dropped_operations", 0}, {"dropped_console", 0},
                            {"coverage", json::array()}, {"next_since", 2}}},
                   {"requests", json::array({request})}, {"operations", json::array()}, {"console", json::array()},
                   {"pages", json::array()}};
    ext.command({{"cmd", "debug"},
                 {"fixtures",
                  {{"requests", {{"session_id", session}, {"requests", json::array({request})}, {"next_since", 5}}},
                   {"capabilities", {{"session_id", session}, {"capabilities", {{"cli", "old"}, {"limits", {{"max", 3}}}}}}},
                   {"export", {{"session_id", session}, {"recording", recording}}},
                   {"rule_add", {{"session_id", session}, {"rules", json::array()}}},
                   {"status", {{"session_id", 5}}}}}});

    auto listed = tolva({"debug", "requests", "--session", session});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const std::size_t n = listed.out.size() - 1;  // the budget counts the document, not its line feed
    ASSERT_GT(n, 4096u);
    auto exact = tolva({"debug", "requests", "--session", session, "--budget", std::to_string(n)});
    EXPECT_EQ(exact.code, 0) << exact.err;
    EXPECT_EQ(exact.out, listed.out);
    auto over = tolva({"debug", "requests", "--session", session, "--budget", std::to_string(n - 1)});
    EXPECT_EQ(over.code, 2);
    EXPECT_EQ(over.out, "");
    EXPECT_NE(over.err.find("output exceeds budget after CLI metadata; increase --budget"), std::string::npos) << over.err;

    auto waited = tolva({"debug", "wait", "--session", session, "--wait-ms", "100"});
    ASSERT_EQ(waited.code, 0) << waited.err;
    // The daemon answers a wait on an idle session itself.
    EXPECT_EQ(json::parse(waited.out)["activity"]["wait_complete"], true) << waited.out;

    auto caps = tolva({"debug", "capabilities", "--session", session});
    ASSERT_EQ(caps.code, 0) << caps.err;
    auto c = json::parse(caps.out)["capabilities"];
    EXPECT_EQ(c["cli"]["version"], "0.4.1");
    EXPECT_EQ(c["execution"]["policy"], "one command per session");
    EXPECT_EQ(c["limits"]["max"], 3);

    auto printed = tolva({"debug", "export", "--session", session});
    ASSERT_EQ(printed.code, 0) << printed.err;
    auto saved = tolva({"debug", "export", "--session", session, "--output", "rec.json"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    const std::string file = tolva_test::slurp(work_ / "rec.json");
    EXPECT_EQ(file, printed.out);
    const json summary{{"bytes", file.size()}, {"path", fs::canonical(work_ / "rec.json").string()}, {"run_id", "run-1"}};
    EXPECT_EQ(saved.out, summary.dump() + "\n");
    auto twice = tolva({"debug", "export", "--session", session, "--output", "rec.json"});
    EXPECT_EQ(twice.code, 2);
    EXPECT_NE(twice.err.find("save debug export (destination must not exist)"), std::string::npos) << twice.err;
    EXPECT_EQ(tolva_test::slurp(work_ / "rec.json"), file);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"rec.json"});

    // A rule body reaches the extension, and no log line of the command or the daemon.
    const std::string secret = "RULE-SECRET-BODY-91c2";
    auto added = tolva({"-vv", "debug", "rule_add", "--session", session, "--rule",
                        R"({"match":{"url":"https://x.test"},"effect":{"type":"mock","status":200,"body":")" + secret + "\"}}"});
    ASSERT_EQ(added.code, 0) << added.err;
    json rule_frame;
    for (json f; rule_frame.is_null() && !(f = ext.received("tool.debug", std::chrono::milliseconds(5000))).is_null();)
        if (f["params"]["action"] == "rule_add") rule_frame = f;
    EXPECT_EQ(rule_frame["params"]["rule"]["effect"]["body"], secret);
    EXPECT_EQ(added.err.find(secret), std::string::npos) << added.err;
    std::string files;
    for (auto& e : fs::recursive_directory_iterator(home_.root()))
        if (e.is_regular_file()) files += tolva_test::slurp(e.path());
    EXPECT_EQ(files.find(secret), std::string::npos);

    auto malformed = tolva({"debug", "status", "--session", session});
    EXPECT_EQ(malformed.code, 2);
    EXPECT_EQ(malformed.out, "");
    EXPECT_NE(malformed.err.find("decode result"), std::string::npos) << malformed.err;
}

TEST_F(CliDebug, AnExportWhoseStagedNameCannotBeRemovedIsReportedSaved) {
    tolva_test::AppendOnlyDir dir(work_ / "kept");
    if (!dir.ok()) GTEST_SKIP() << "cannot set the append-only attribute here";
    LiveExtension ext(port(), "inst-dk");
    auto session = start_session();
    json recording{{"version", 1}, {"saved_at", 20.5},
                   {"run", {{"id", "run-9"}, {"session_id", session}, {"tab_id", 4}, {"name", "t"}, {"url", "u"},
                            {"started_at", 1}, {"state", "stopped"}, {"requests", 0}, {"operations", 0}, {"errors", 0},
                            {"dropped_requests", 0}, {"dropped_operations", 0}, {"dropped_console", 0},
                            {"coverage", json::array()}, {"next_since", 2}}},
                   {"requests", json::array()}, {"operations", json::array()}, {"console", json::array()},
                   {"pages", json::array()}};
    ext.command({{"cmd", "debug"}, {"fixtures", {{"export", {{"session_id", session}, {"recording", recording}}}}}});
    auto saved = tolva({"debug", "export", "--session", session, "--output", "kept/rec.json"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    const std::string file = tolva_test::slurp(dir.path() / "rec.json");
    const json summary{{"bytes", file.size()}, {"path", fs::canonical(dir.path() / "rec.json").string()}, {"run_id", "run-9"}};
    EXPECT_EQ(saved.out, summary.dump() + "\n");
    EXPECT_EQ(file.back(), '\n');
}

TEST(DebugOffline, CapabilitiesNeedNoDaemon) {
    auto home = tolva_test::make_temp_dir("dbgoff");
    auto r = tolva_test::run_tolva({"debug", "capabilities"}, home);
    ASSERT_EQ(r.code, 0) << r.err;
    auto doc = json::parse(r.out);
    EXPECT_EQ(doc["discovery"], "cli_schema_only");
    EXPECT_TRUE(doc["extension"].is_null());
    EXPECT_EQ(doc["parameters"]["title"], "DebugParams");
    fs::remove_all(home);
}

}  // namespace
