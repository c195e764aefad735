// wait-for-element: the real tolva binary against a scripted daemon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using tolva_test::response;
using tolva_test::ScriptedDaemon;
using nlohmann::json;

using tolva_test::answering;

json only_request(ScriptedDaemon& d) {
    auto r = d.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r.front());
}

}  // namespace

TEST(WaitForElement, LocalChecksInOrderBeforeAnyDaemonContact) {
    auto d = answering({{"tab_id", 1}, {"satisfied", true}, {"elapsed_ms", 1}});
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : {
             Case{{"--poll-ms", "5"}, "missing target: pass <ref-or-selector>, --ref @eN, or --selector <css>"},
             Case{{"#a", "--selector", "#b"}, "pass exactly one of: <target>, --ref, or --selector"},
             Case{{"#a", "--poll-ms", "15", "--timeout", "6m"}, "--poll-ms must be in 16..=2000"},
             Case{{"#a", "--poll-ms", "2001"}, "--poll-ms must be in 16..=2000"},
             Case{{"#a", "--timeout", "300001ms"}, "--timeout must be in 1ms..=5m"},
             Case{{"#a", "--timeout", "6m"}, "--timeout must be in 1ms..=5m"},
         }) {
        std::vector<std::string> words{"wait-for-element", "--session", "S"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        auto o = tolva_test::run_tolva(words, d.home());
        EXPECT_EQ(o.code, 2) << c.message;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    // Plain integers only for the poll interval; the shared duration grammar refuses zero.
    for (auto bad : {std::vector<std::string>{"--poll-ms", "100ms"}, {"--timeout", "0ms"}}) {
        std::vector<std::string> words{"wait-for-element", "#a", "--session", "S"};
        words.insert(words.end(), bad.begin(), bad.end());
        EXPECT_EQ(tolva_test::run_tolva(words, d.home()).code, 1);
    }
    EXPECT_TRUE(d.requests().empty());
}

TEST(WaitForElement, SendsTheLocatorStateAndBudget) {
    auto d = answering({{"tab_id", 2}, {"used_ref", "e3"}, {"satisfied", true}, {"attached", true}, {"visible", true}, {"elapsed_ms", 40}});
    auto o = tolva_test::run_tolva({"wait-for-element", "@e3", "--session", "S", "--poll-ms", "16", "--timeout", "5m"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "wait-for-element ok tab=2 target=@e3 state=visible satisfied=true attached=true visible=true elapsed_ms=40\n");
    EXPECT_EQ(o.err, "");
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.wait_for_element");
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("wait-for-element-")) << req["id"];
    EXPECT_EQ(req["params"]["ref"], "@e3");
    EXPECT_FALSE(req["params"].contains("selector"));
    EXPECT_FALSE(req["params"].contains("tab_id"));
    EXPECT_EQ(req["params"]["state"], "visible");
    EXPECT_EQ(req["params"]["timeout_ms"], 300000);
    EXPECT_EQ(req["params"]["poll_ms"], 16);

    auto d2 = answering({{"tab_id", 2}, {"satisfied", true}, {"elapsed_ms", 1}});
    o = tolva_test::run_tolva({"wait-for-element", "--selector", "div.x", "--state", "detached", "--session", "S", "--tab-id", "7"},
                              d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "wait-for-element ok tab=2 target=? state=detached satisfied=true attached=unknown visible=unknown elapsed_ms=1\n");
    req = only_request(d2);
    EXPECT_EQ(req["params"]["selector"], "div.x");
    EXPECT_EQ(req["params"]["state"], "detached");
    EXPECT_EQ(req["params"]["tab_id"], 7);
    EXPECT_EQ(req["params"]["timeout_ms"], 10000);
    EXPECT_EQ(req["params"]["poll_ms"], 100);
}

TEST(WaitForElement, AnUnsatisfiedWaitWarnsAndSucceeds) {
    json alert = {{"tab_id", 3}, {"type", "alert"}, {"message", "hi"}, {"handled", "accepted"}, {"sequence", 1}};
    auto d = answering({{"tab_id", 2}, {"used_selector", "#go"}, {"satisfied", false}, {"attached", true}, {"visible", false},
                        {"elapsed_ms", 10003}, {"dialogs", json::array({alert})}});
    auto o = tolva_test::run_tolva({"wait-for-element", "#go", "--session", "S", "--timeout", "10s"}, d.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out,
              "wait-for-element ok tab=2 target=#go state=visible satisfied=false attached=true visible=false elapsed_ms=10003\n"
              "dialog: type=alert handled=accepted message=hi\n");
    EXPECT_EQ(o.err, "warning: #go did not become visible within 10000ms (attached=true, visible=false)\n");

    o = tolva_test::run_tolva({"--json", "wait-for-element", "#go", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    auto j = json::parse(o.out);
    EXPECT_EQ(j["satisfied"], false);
    EXPECT_EQ(j["dialogs"].size(), 1u);

    auto unknown = answering({{"tab_id", 2}, {"satisfied", false}, {"elapsed_ms", 5}});
    o = tolva_test::run_tolva({"--json", "wait-for-element", "#go", "--session", "S"}, unknown.home());
    EXPECT_EQ(o.out, "{\n  \"tab_id\": 2,\n  \"satisfied\": false,\n  \"attached\": null,\n  \"visible\": null,\n  \"elapsed_ms\": 5\n}\n");
}

TEST(WaitForElement, AReplyWithoutElapsedTimeIsAnError) {
    auto d = answering({{"tab_id", 2}, {"satisfied", false}});
    auto o = tolva_test::run_tolva({"wait-for-element", "#go", "--session", "S"}, d.home());
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(o.out, "");
}
