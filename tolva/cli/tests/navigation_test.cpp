// navigate, history, reload and the waits: the real tolva binary against a scripted daemon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using tolva_test::response;
using tolva_test::ScriptedDaemon;
using nlohmann::json;

// The one request the command sent, other than the probe.
json only_request(ScriptedDaemon& d) {
    // The size check does not stop the test, so an empty list must still return something. Calling
    // front() on an empty vector would be undefined, and a null json makes the caller's
    // comparisons fail instead.
    auto r = d.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r.front());
}

using tolva_test::answering;

}  // namespace

TEST(Navigate, SendsItsParamsAndPrintsTheLines) {
    // The reply carries both url and final_url with different paths. The expected output shows
    // that final_url supplies the printed url line.
    auto d = answering({{"tab_id", 4}, {"url", "https://a.example/"}, {"final_url", "https://a.example/x"}, {"reached", "load"}});
    auto o = tolva_test::run_tolva({"navigate", "example.org", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "tab=4 reached=load\nurl=https://a.example/x\n");
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.navigate");
    // Just the prefix is compared, because the rest of the id is not fixed by this test.
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("navigate-1-"));
    // Whole-object equality pins the defaults (load, 30000 ms) and also fails on any extra member,
    // such as a tab_id that was not asked for. Key order does not matter to the comparison.
    EXPECT_EQ(req["params"], json::parse(R"({"session_id":"S","url":"example.org","wait_until":"load","timeout_ms":30000})"));
}

TEST(Navigate, DialogSummariesFollowTheResultLinesOnStandardOutput) {
    json confirm{{"tab_id", 4}, {"type", "confirm"}, {"message", "Leave?"}, {"handled", "accepted"}, {"sequence", 1}};
    // One reply serves three commands, so it holds members that some of them leave out. navigate
    // prints no previous_url line although the reply has one, while the two history-style commands
    // do.
    auto d = answering({{"tab_id", 4}, {"url", "u"}, {"reached", "load"}, {"previous_url", "p"}, {"dialogs", json::array({confirm})}});
    const std::string dialog = "dialog: type=confirm handled=accepted message=Leave?\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case& c : {Case{{"navigate", "u", "--session", "S"}, "tab=4 reached=load\n"},
                          Case{{"navigate-back", "--session", "S"}, "navigate-back: tab=4 reached=load\nprevious_url=p\n"},
                          Case{{"reload", "--session", "S"}, "reload: tab=4 reached=load\nprevious_url=p\n"}}) {
        auto o = tolva_test::run_tolva(c.args, d.home());
        EXPECT_EQ(o.code, 0) << c.args[0] << o.err;
        // Appending the dialog line to the expected text checks its position as well as its
        // presence: it must come after the result lines.
        EXPECT_EQ(o.out, c.out + dialog) << c.args[0];
        EXPECT_EQ(o.err, "") << c.args[0];
    }
}

TEST(Navigate, TimeoutPrintsEverythingAndExitsFour) {
    auto d = answering({{"tab_id", 4}, {"url", "u"}, {"reached", "timeout"}, {"error_text", "slow page"}});
    auto o = tolva_test::run_tolva({"navigate", "u", "--session", "S", "--timeout", "1m"}, d.home());
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.out, "tab=4 reached=timeout\n");
    EXPECT_EQ(o.err, "warning: slow page\n");
    // 1m becomes 60 * 1000 = 60000 ms. This check has to run before the second command, because
    // the daemon's request list would then hold two entries and only_request expects one.
    EXPECT_EQ(only_request(d)["params"]["timeout_ms"], 60000);

    auto j = tolva_test::run_tolva({"--json", "navigate", "u", "--session", "S"}, d.home());
    EXPECT_EQ(j.code, 4);
    // With --json the error text stays inside the document, so standard error is empty, yet the
    // exit code is still 4.
    EXPECT_EQ(j.out, "{\n  \"tab_id\": 4,\n  \"url\": \"u\",\n  \"reached\": \"timeout\",\n  \"error_text\": \"slow page\"\n}\n");
    EXPECT_EQ(j.err, "");
}

TEST(Navigate, OtherCaseOfTimeoutIsSuccessAndShowsNoWarning) {
    // The capital T is the point: reached is compared exactly, so this value gives neither exit
    // code 4 nor a warning, even though error_text is present.
    auto d = answering({{"tab_id", 4}, {"url", "u"}, {"reached", "Timeout"}, {"error_text", "x"}});
    auto o = tolva_test::run_tolva({"navigate", "u", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
}

TEST(Navigate, LocalChecksComeAfterTheDaemonAndSendNothing) {
    // The reply content is irrelevant, since neither run may get as far as a tool request. The
    // first run lacks the url and the second lacks the session, so each message is provoked
    // separately.
    auto d = answering({});
    auto o = tolva_test::run_tolva({"navigate", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("navigate requires a url"), std::string::npos) << o.err;
    o = tolva_test::run_tolva({"navigate", "u"}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("navigate requires --session <session-id>"), std::string::npos) << o.err;
    EXPECT_TRUE(d.requests().empty());
}

TEST(Navigate, BackAsFirstWordIsHistoryAfterAnOptionItIsTheUrl) {
    // The handler answers by method, so both spellings get a reply their command can decode and
    // the test can tell afterwards which method each one chose.
    auto d = ScriptedDaemon([](const json& req) {
        if (req["method"] == "tool.navigate") return response(req["id"], {{"tab_id", 1}, {"url", "back"}, {"reached", "load"}});
        return response(req["id"], {{"tab_id", 1}, {"reached", "load"}, {"previous_url", "p"}});
    });
    auto o = tolva_test::run_tolva({"navigate", "back", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "navigate-back: tab=1 reached=load\nprevious_url=p\n");
    // Here an option stands between the command and the word back, so back is taken as the page to
    // open instead of a step in history.
    o = tolva_test::run_tolva({"navigate", "--session", "S", "back"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    auto reqs = d.requests();
    // This one must be fatal, because the next line indexes both elements.
    ASSERT_EQ(reqs.size(), 2u);
    auto first = json::parse(reqs[0]), second = json::parse(reqs[1]);
    EXPECT_EQ(first["method"], "tool.navigate_back");
    EXPECT_TRUE(first["id"].get<std::string>().starts_with("navigate-back-1-"));
    // Going back has its own default time limit of 15000 ms, half of the 30000 ms that navigate
    // sends.
    EXPECT_EQ(first["params"], json::parse(R"({"session_id":"S","wait_until":"load","timeout_ms":15000})"));
    EXPECT_EQ(second["method"], "tool.navigate");
    EXPECT_EQ(second["params"]["url"], "back");
}

TEST(Reload, HardOnlyWhenAskedAndTimeoutExitsFour) {
    auto d = answering({{"tab_id", -2}, {"reached", "timeout"}, {"final_url", "f"}});
    // The = form keeps the negative number in the same argument as its option, so it cannot be
    // mistaken for another option.
    auto o = tolva_test::run_tolva({"reload", "--session", "S", "--tab-id=-2"}, d.home());
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.out, "reload: tab=-2 reached=timeout\nfinal_url=f\n");
    // Without --hard the member is absent, not false. The check precedes the second run because
    // only_request accepts exactly one request.
    EXPECT_FALSE(only_request(d)["params"].contains("hard"));
    o = tolva_test::run_tolva({"reload", "--session", "S", "--hard", "--wait-until", "commit"}, d.home());
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto p = json::parse(reqs[1])["params"];
    EXPECT_EQ(p["hard"], true);
    EXPECT_EQ(p["wait_until"], "commit");
}

TEST(Waits, WaitMsAndWaitForNavigation) {
    // The wait_ms branch echoes the duration it received. The printed 1000 therefore proves both
    // that 1s was converted to milliseconds and that the reply's value reached the output.
    auto d = ScriptedDaemon([](const json& req) {
        if (req["method"] == "tool.wait_ms") return response(req["id"], {{"waited_ms", req["params"]["duration_ms"]}});
        return response(req["id"], {{"tab_id", 3}, {"reached", "timeout"}, {"error_text", "gave up"}});
    });
    auto o = tolva_test::run_tolva({"--json", "wait-ms", "1s"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"waited_ms\": 1000\n}\n");
    o = tolva_test::run_tolva({"wait-for-navigation", "--session", "S"}, d.home());
    // A navigation wait that ran out is an ordinary answer.
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "tab=3 reached=timeout\n");
    EXPECT_EQ(o.err, "warning: gave up\n");
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto nav = json::parse(reqs[1]);
    // The id prefix is wait-nav-, shorter than the command's name, so it cannot be derived from
    // the command word.
    EXPECT_TRUE(nav["id"].get<std::string>().starts_with("wait-nav-"));
    EXPECT_EQ(nav["params"], json::parse(R"({"session_id":"S","wait_until":"load","timeout_ms":30000})"));
}

TEST(Waits, DaemonRefusalOfALongWaitIsExitOne) {
    // The duration is one above the limit quoted in the message, and the refusal is the daemon's
    // own reply. It ends in exit code 1, whereas the missing url and session of navigate give 2.
    auto d = ScriptedDaemon([](const json& req) {
        return tolva_test::error_response(req["id"], "invalid_params", "wait_ms duration 300001 exceeds limit 300000ms");
    });
    auto o = tolva_test::run_tolva({"wait-ms", "300001"}, d.home());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
}
