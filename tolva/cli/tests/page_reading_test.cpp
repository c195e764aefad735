// evaluate and get-html: the real tolva binary against a scripted daemon.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using tolva_test::response;
using tolva_test::ScriptedDaemon;
using nlohmann::json;

json only_request(ScriptedDaemon& d) {
    auto r = d.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r.front());
}

ScriptedDaemon answering(json result) {
    return ScriptedDaemon([result](const json& req) { return response(req["id"], result); });
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const json alert = {{"tab_id", 3}, {"type", "alert"}, {"message", "hi"}, {"handled", "accepted"}, {"sequence", 1}};

}  // namespace

TEST(Evaluate, SendsItsParamsWithTheTimeLimitOfItsTimeout) {
    auto d = answering({{"ok", true}, {"tab_id", 3}, {"value", 42}});
    auto o = tolva_test::run_tolva({"evaluate", "6*7", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "42\n");
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.evaluate");
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("evaluate-")) << req["id"];
    EXPECT_EQ(req["params"]["session_id"], "S");
    EXPECT_EQ(req["params"]["expression"], "6*7");
    EXPECT_EQ(req["params"]["await_promise"], true);
    EXPECT_EQ(req["params"]["return_by_value"], true);
    EXPECT_EQ(req["params"]["timeout_ms"], 30000);
    EXPECT_FALSE(req["params"].contains("tab_id"));

    auto d2 = answering({{"ok", true}, {"tab_id", 0}});
    o = tolva_test::run_tolva({"evaluate", "x", "--session", "S", "--tab-id", "0", "--timeout", "2m", "--await-promise",
                               "false", "--return-by-value", "false"},
                              d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "null\n");
    req = only_request(d2);
    EXPECT_EQ(req["params"]["tab_id"], 0);
    EXPECT_EQ(req["params"]["timeout_ms"], 120000);
    EXPECT_EQ(req["params"]["await_promise"], false);
    EXPECT_EQ(req["params"]["return_by_value"], false);

    o = tolva_test::run_tolva({"evaluate", "x", "--session", "S", "--await-promise", "yes"}, d2.home());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("invalid value 'yes'"), std::string::npos) << o.err;
    EXPECT_EQ(d2.requests().size(), 1u);
}

TEST(Evaluate, PrintsValuesByKind) {
    struct Case {
        json value;
        const char* out;
    };
    for (const Case& c : {Case{"hello", "hello\n"}, Case{"", "\n"}, Case{json::parse(R"({"b":1,"a":[true,null]})"), "{\"a\":[true,null],\"b\":1}\n"},
                          Case{nullptr, "null\n"}, Case{1.5, "1.5\n"}}) {
        auto d = answering({{"ok", true}, {"tab_id", 3}, {"value", c.value}});
        auto o = tolva_test::run_tolva({"evaluate", "x", "--session", "S"}, d.home());
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, c.out) << c.value;
    }
}

TEST(Evaluate, AThrowIsReportedOnStandardErrorAndStillSucceeds) {
    auto d = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "ReferenceError: q"}, {"line", 3}, {"column", 7}}},
                        {"dialogs", json::array({alert})}});
    auto o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate threw: ReferenceError: q\n  at line 3, column 7\n");
    EXPECT_EQ(o.out, "dialog: type=alert handled=accepted message=hi\n");

    auto d2 = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "E"}, {"line", 3}}}});
    o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d2.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate threw: E\n");

    auto d3 = answering({{"ok", false}, {"tab_id", 3}});
    o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d3.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate failed: ok=false with no error payload\n");
    EXPECT_EQ(o.out, "");
}

TEST(Evaluate, JsonLeavesOutAbsentMembers) {
    auto d = answering({{"ok", true}, {"tab_id", 3}, {"value", nullptr}});
    auto o = tolva_test::run_tolva({"--json", "evaluate", "x", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"ok\": true,\n  \"tab_id\": 3\n}\n");

    auto d2 = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "E"}, {"column", 2}}}, {"dialogs", json::array({alert})}});
    o = tolva_test::run_tolva({"--json", "evaluate", "x", "--session", "S"}, d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    auto j = json::parse(o.out);
    EXPECT_EQ(j["error"], json::parse(R"({"text":"E","column":2})"));
    ASSERT_EQ(j["dialogs"].size(), 1u);
    EXPECT_EQ(j["dialogs"][0]["message"], "hi");
    EXPECT_EQ(o.err, "");
}

TEST(GetHtml, PrintsTheHtmlAndWarnsWhenTruncated) {
    auto d = answering({{"tab_id", 5}, {"html", "<p>cut"}, {"truncated", true}, {"byte_size", 9000}});
    auto o = tolva_test::run_tolva({"get-html", "--session", "S", "--ref", "@e2", "--max-bytes", "0"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "<p>cut\n");
    EXPECT_EQ(o.err, "warning: HTML truncated (full size 9000 bytes). Pass `--max-bytes N` to widen.\n");
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.get_html");
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("get-html-")) << req["id"];
    EXPECT_EQ(req["params"]["session_id"], "S");
    EXPECT_EQ(req["params"]["ref"], "@e2");
    EXPECT_EQ(req["params"]["max_bytes"], 0);
    EXPECT_FALSE(req["params"].contains("tab_id"));

    auto d2 = answering({{"tab_id", 5}, {"html", ""}, {"byte_size", 0}});
    o = tolva_test::run_tolva({"get-html", "--session", "S"}, d2.home());
    EXPECT_EQ(o.out, "\n");
    o = tolva_test::run_tolva({"--json", "get-html", "--session", "S"}, d2.home());
    EXPECT_EQ(o.out, "{\n  \"html\": \"\",\n  \"truncated\": false,\n  \"byte_size\": 0,\n  \"tab_id\": 5\n}\n");
}

TEST(GetHtml, OutReplacesTheFileWholeAndReportsAField) {
    auto d = answering({{"tab_id", 5}, {"html", "<p>cut"}, {"truncated", true}, {"byte_size", 9000}});
    auto dir = tolva_test::make_temp_dir("tolva-html");
    auto target = dir / "page.html";
    { std::ofstream(target) << "old contents that are longer"; }
    auto o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", target.string()}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "tab=5 bytes=9000 truncated=true\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_file(target), "<p>cut");

    o = tolva_test::run_tolva({"--json", "get-html", "--session", "S", "--out", target.string()}, d.home());
    EXPECT_EQ(json::parse(o.out)["html"], "<p>cut");
    EXPECT_FALSE(json::parse(o.out).contains("path"));

    // Nothing is left beside the target.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}

TEST(GetHtml, AFailedWriteNamesThePathAndKeepsTheOldFile) {
    auto d = answering({{"tab_id", 5}, {"html", "<p>new"}, {"byte_size", 6}});
    auto dir = tolva_test::make_temp_dir("tolva-html");
    auto missing = dir / "no-such-dir" / "page.html";
    auto o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", missing.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("write HTML to " + missing.string()), std::string::npos) << o.err;

    // A target that is a directory cannot be replaced; it is left as it was.
    auto occupied = dir / "taken";
    std::filesystem::create_directories(occupied / "inner");
    o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", occupied.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_TRUE(std::filesystem::exists(occupied / "inner"));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}
