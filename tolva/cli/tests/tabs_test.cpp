// tab and window commands: the table rendering, and the real binary against a scripted daemon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/cli/commands/tabs.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using nlohmann::json;
using tolva_test::response;
using tolva_test::ScriptedDaemon;
namespace pt = tolva::protocol::tools;

// Checks what the tab and window commands print and what they send. The table tests build rows
// with tab() and compare the rendered text exactly, spaces included. The command tests run the
// binary against a ScriptedDaemon whose callback makes each reply, then compare stdout and the
// recorded requests. Some replies differ from the arguments on purpose, so output that echoed the
// command line would fail.
pt::TabInfo tab(std::int64_t id, std::optional<std::string> title, std::optional<std::string> url,
                std::optional<std::int64_t> window, std::optional<pt::TabScope> scope) {
    pt::TabInfo t;
    t.tab_id = id;
    t.title = std::move(title);
    t.url = std::move(url);
    t.window_id = window;
    t.scope = scope;
    return t;
}

}  // namespace

TEST(TabTable, AlignsColumnsAndShortensLongTitles) {
    EXPECT_EQ(tolva::cli::tab::render_tab_table({}), "(no tabs)\n");
    // Forty characters is the longest title kept whole; the forty-first forces a cut to 39 plus an
    // ellipsis, which is forty characters again.
    std::string forty(40, 'x'), forty_one(41, 'y');
    auto text = tolva::cli::tab::render_tab_table({
        tab(7, forty, "https://a.example/", 3, pt::TabScope::Agent),
        tab(-12, forty_one, std::nullopt, std::nullopt, std::nullopt),
        tab(1, "", "u", 100, pt::TabScope::User),
    });
    // The ellipsis is one character but three bytes in UTF-8, hence 39 + 3 = 42 bytes.
    std::string cut = std::string(39, 'y') + "\u2026";
    // The cut title is 42 bytes, so the TITLE column is 42 wide; it pads by characters.
    EXPECT_EQ(text, "TAB  SCOPE  WIN  TITLE" + std::string(37, ' ') + "  URL\n" +
                        "7    agent  3    " + forty + std::string(4, ' ') + "https://a.example/\n" +
                        "-12  -      -    " + cut + std::string(4, ' ') + "-\n" +
                        "1    user   100  " + std::string(44, ' ') + "u\n");
}

TEST(TabTable, MultiByteTitlesWidenByBytesPadByCharacters) {
    // Four two-byte characters: the column is 8 wide and "éééé" gets 4 spaces of padding.
    auto text = tolva::cli::tab::render_tab_table({tab(1, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "u", 2, pt::TabScope::All),
                                                   tab(2, "ab", "v", 2, pt::TabScope::All)});
    // With a width of 8 and a gap of 2, the header TITLE is followed by 3 + 2 spaces, the accented
    // title by 4 + 2 and "ab" by 6 + 2.
    EXPECT_EQ(text, "TAB  SCOPE  WIN  TITLE     URL\n"
                    "1    all    2    \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9      u\n"
                    "2    all    2    ab        v\n");
}

TEST(TabCommands, ListSendsTheScopeAndJsonKeepsOnlyPresentKeys) {
    ScriptedDaemon d([](const json& req) {
        return response(req["id"], {{"tabs", {{{"tab_id", 5}, {"title", nullptr}, {"active", true}, {"extra", 1}}}}});
    });
    auto o = tolva_test::run_tolva({"--json", "tab", "list", "--session", "S", "--scope", "user"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // The null title and the unknown key "extra" are both dropped. tab_id comes before active, so
    // the keys are not sorted alphabetically as a plain nlohmann dump would do.
    EXPECT_EQ(o.out, "{\n  \"tabs\": [\n    {\n      \"tab_id\": 5,\n      \"active\": true\n    }\n  ]\n}\n");
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto req = json::parse(reqs[0]);
    EXPECT_EQ(req["method"], "tool.tab_list");
    EXPECT_EQ(req["params"], json::parse(R"({"session_id":"S","scope":"user"})"));
}

TEST(TabCommands, CreateCloseSelectReturnPrintTheReply) {
    ScriptedDaemon d([](const json& req) {
        std::string m = req["method"];
        if (m == "tool.tab_create") return response(req["id"], {{"tab_id", 9}, {"window_id", 2}, {"url", ""}});
        if (m == "tool.tab_close") return response(req["id"], {{"tab_id", 8}});
        if (m == "tool.tab_select") return response(req["id"], {{"tab_id", 9}, {"window_id", 2}});
        // Answers whatever method is not matched above, here the return. The fallback flag is what
        // adds "(fallback window)" to the printed line, and the window id -1 is printed as it is.
        return response(req["id"], {{"tab_id", 9}, {"returned_to_window_id", -1}, {"returned_to_index", 0}, {"fallback", true}});
    });
    auto o = tolva_test::run_tolva({"tab", "create", "--session", "S"}, d.home());
    // An empty url in the reply prints as <pending>.
    EXPECT_EQ(o.out, "tab_id=9 window_id=2 url=<pending>\n");
    o = tolva_test::run_tolva({"tab", "close", "7", "--session", "S"}, d.home());
    // The command asked to close 7 and the daemon answered 8; the printed id is the daemon's.
    EXPECT_EQ(o.out, "closed tab_id=8\n");
    o = tolva_test::run_tolva({"tab", "select", "9", "--session", "S"}, d.home());
    EXPECT_EQ(o.out, "selected tab_id=9 window_id=2\n");
    o = tolva_test::run_tolva({"tab", "return", "9", "--session", "S"}, d.home());
    EXPECT_EQ(o.out, "returned tab_id=9 to window=-1 index=0 (fallback window)\n");
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Options left out are absent from the params, not sent as null.
    EXPECT_EQ(json::parse(reqs[0])["params"], json::parse(R"({"session_id":"S"})"));
    // Only the start of the request id is pinned; the rest may vary.
    EXPECT_TRUE(json::parse(reqs[1])["id"].get<std::string>().starts_with("tab-close-1-"));
}

TEST(TabCommands, BorrowTimeoutIsRefusedBelowProtocolOneTwo) {
    ScriptedDaemon old(
        [](const json& req) {
            return response(req["id"], {{"tab_id", 12}, {"original_window_id", 1}, {"original_index", 3}, {"agent_window_id", 4}});
        },
        "1.1");
    auto o = tolva_test::run_tolva({"tab", "borrow", "12", "--session", "S", "--timeout", "5s"}, old.home());
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("tab borrow --timeout requires daemon protocol 1.2 (connected: 1.1)"), std::string::npos) << o.err;
    // The refusal comes before the borrow is sent, so the count of 1 further down belongs to the
    // second command alone.
    EXPECT_TRUE(old.requests().empty());
    // Without --timeout the same daemon gets the borrow, and --no-confirm changes nothing on the wire.
    o = tolva_test::run_tolva({"tab", "borrow", "12", "--session", "S", "--no-confirm"}, old.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "borrowed tab_id=12 from window=1 index=3 \u2192 agent_window=4\n");
    ASSERT_EQ(old.requests().size(), 1u);
    EXPECT_EQ(json::parse(old.requests()[0])["params"], json::parse(R"({"session_id":"S","tab_id":12})"));

    // Without a version argument the scripted daemon must pass as protocol 1.2 or later, or the
    // --timeout below would be refused.
    ScriptedDaemon current([](const json& req) {
        return response(req["id"], {{"tab_id", 12}, {"original_window_id", 1}, {"original_index", 3}, {"agent_window_id", 4}});
    });
    o = tolva_test::run_tolva({"tab", "borrow", "12", "--session", "S", "--timeout", "5s"}, current.home());
    EXPECT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(current.requests().size(), 1u);
    // The 5s of the command line travels as whole milliseconds.
    EXPECT_EQ(json::parse(current.requests()[0])["params"]["confirmation_timeout_ms"], 5000);
}

// The command asks for a width of 1300 and the daemon answers 1280: the request must carry the
// first number and the printed line the second.
TEST(WindowCommands, ResizePrintsTheRepliedSize) {
    ScriptedDaemon d([](const json& req) { return response(req["id"], {{"window_id", 3}, {"width", 1280}, {"height", 800}}); });
    auto o = tolva_test::run_tolva({"window", "resize", "--session", "S", "--width", "1300", "--height", "800"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "resized window_id=3 to 1280x800\n");
    EXPECT_EQ(json::parse(d.requests()[0])["params"], json::parse(R"({"session_id":"S","width":1300,"height":800})"));
}
