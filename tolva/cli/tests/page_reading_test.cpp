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

// Counts the requests received so far, so it has to be called before a second command is run
// against the same daemon.
json only_request(ScriptedDaemon& d) {
    auto r = d.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r.front());
}

using tolva_test::answering;

// A file that cannot be opened yields an empty string, so a missing file shows up as a content
// mismatch in the caller.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using tolva_test::alert;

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
    // Both switches are sent as true when they are not given, and the time limit as 30000 ms. The
    // tab is the one that is left out.
    EXPECT_EQ(req["params"]["await_promise"], true);
    EXPECT_EQ(req["params"]["return_by_value"], true);
    EXPECT_EQ(req["params"]["timeout_ms"], 30000);
    EXPECT_FALSE(req["params"].contains("tab_id"));

    // A success without a value is printed as null in text mode. This reply also lets the run
    // below check that tab 0 is sent as a real tab and not treated as absent.
    auto d2 = answering({{"ok", true}, {"tab_id", 0}});
    o = tolva_test::run_tolva({"evaluate", "x", "--session", "S", "--tab-id", "0", "--timeout", "2m", "--await-promise",
                               "false", "--return-by-value", "false"},
                              d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "null\n");
    req = only_request(d2);
    EXPECT_EQ(req["params"]["tab_id"], 0);
    // 2m is 2 * 60 * 1000 = 120000 ms.
    EXPECT_EQ(req["params"]["timeout_ms"], 120000);
    EXPECT_EQ(req["params"]["await_promise"], false);
    EXPECT_EQ(req["params"]["return_by_value"], false);

    o = tolva_test::run_tolva({"evaluate", "x", "--session", "S", "--await-promise", "yes"}, d2.home());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("invalid value 'yes'"), std::string::npos) << o.err;
    // Still the one request of the run before: the value yes was refused without asking the
    // daemon.
    EXPECT_EQ(d2.requests().size(), 1u);
}

TEST(Evaluate, PrintsValuesByKind) {
    struct Case {
        json value;
        const char* out;
    };
    // Strings are printed bare, without quotes, so an empty one leaves just the newline. Other
    // values are printed as compact JSON, with the object's keys in sorted order: a before b,
    // although the source text has b first.
    for (const Case& c : {Case{"hello", "hello\n"}, Case{"", "\n"}, Case{json::parse(R"({"b":1,"a":[true,null]})"), "{\"a\":[true,null],\"b\":1}\n"},
                          Case{nullptr, "null\n"}, Case{1.5, "1.5\n"}}) {
        auto d = answering({{"ok", true}, {"tab_id", 3}, {"value", c.value}});
        auto o = tolva_test::run_tolva({"evaluate", "x", "--session", "S"}, d.home());
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, c.out) << c.value;
    }
}

TEST(Evaluate, AThrowIsReportedOnStandardErrorAndStillSucceeds) {
    // A script that throws is an answer, not a failure of the command, so the exit code stays 0.
    // The error goes to standard error and the dialog line alone to standard output.
    auto d = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "ReferenceError: q"}, {"line", 3}, {"column", 7}}},
                        {"dialogs", json::array({alert})}});
    auto o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate threw: ReferenceError: q\n  at line 3, column 7\n");
    EXPECT_EQ(o.out, "dialog: type=alert handled=accepted message=hi\n");

    // The position needs both numbers. With the column missing, the whole second line is dropped.
    auto d2 = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "E"}, {"line", 3}}}});
    o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d2.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate threw: E\n");

    // ok is false but no error came with it. The command says so on standard error and still exits
    // with 0.
    auto d3 = answering({{"ok", false}, {"tab_id", 3}});
    o = tolva_test::run_tolva({"evaluate", "q", "--session", "S"}, d3.home());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "evaluate failed: ok=false with no error payload\n");
    EXPECT_EQ(o.out, "");
}

TEST(Evaluate, JsonLeavesOutAbsentMembers) {
    // An explicit null value is treated like a missing one and does not appear in the document,
    // although text mode prints null for it.
    auto d = answering({{"ok", true}, {"tab_id", 3}, {"value", nullptr}});
    auto o = tolva_test::run_tolva({"--json", "evaluate", "x", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"ok\": true,\n  \"tab_id\": 3\n}\n");

    auto d2 = answering({{"ok", false}, {"tab_id", 3}, {"error", {{"text", "E"}, {"column", 2}}}, {"dialogs", json::array({alert})}});
    o = tolva_test::run_tolva({"--json", "evaluate", "x", "--session", "S"}, d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    auto j = json::parse(o.out);
    // The document keeps a column without a line, a combination that the text form would not show
    // as a position.
    EXPECT_EQ(j["error"], json::parse(R"({"text":"E","column":2})"));
    ASSERT_EQ(j["dialogs"].size(), 1u);
    EXPECT_EQ(j["dialogs"][0]["message"], "hi");
    // ok=false causes no message here, because the document already carries the error.
    EXPECT_EQ(o.err, "");
}

TEST(GetHtml, PrintsTheHtmlAndWarnsWhenTruncated) {
    // byte_size is the size of the full HTML, 9000, while the text sent has just six bytes. The
    // warning must quote the former.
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
    // Zero is passed on as a limit and is not taken to mean that the option was left out.
    EXPECT_EQ(req["params"]["max_bytes"], 0);
    EXPECT_FALSE(req["params"].contains("tab_id"));

    // The reply leaves out truncated, which is then read as false. Empty HTML still prints its
    // newline. only_request is not used on this daemon, so it can serve two runs.
    auto d2 = answering({{"tab_id", 5}, {"html", ""}, {"byte_size", 0}});
    o = tolva_test::run_tolva({"get-html", "--session", "S"}, d2.home());
    EXPECT_EQ(o.out, "\n");
    o = tolva_test::run_tolva({"--json", "get-html", "--session", "S"}, d2.home());
    // The printed order has html first and tab_id last, unlike the order in which the reply was
    // built.
    EXPECT_EQ(o.out, "{\n  \"html\": \"\",\n  \"truncated\": false,\n  \"byte_size\": 0,\n  \"tab_id\": 5\n}\n");
}

TEST(GetHtml, OutReplacesTheFileWholeAndReportsAField) {
    auto d = answering({{"tab_id", 5}, {"html", "<p>cut"}, {"truncated", true}, {"byte_size", 9000}});
    auto dir = tolva_test::make_temp_dir("tolva-html");
    // The old content, 28 characters, is longer than the new six. Writing over it without cutting
    // the file would leave a tail that the comparison below would catch. The inner braces close
    // the stream before the command runs.
    auto target = dir / "page.html";
    { std::ofstream(target) << "old contents that are longer"; }
    auto o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", target.string()}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // With --out the summary takes the place of the HTML on standard output. It reports the
    // truncation itself, so there is no warning.
    EXPECT_EQ(o.out, "tab=5 bytes=9000 truncated=true\n");
    EXPECT_EQ(o.err, "");
    // The file gets the HTML exactly, without the newline that is added when it is printed.
    EXPECT_EQ(read_file(target), "<p>cut");

    o = tolva_test::run_tolva({"--json", "get-html", "--session", "S", "--out", target.string()}, d.home());
    // With --json the document still holds the HTML although it was also written to the file, and
    // it does not tell where.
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
    // The parent directory does not exist, and the command must not create it. The entry count at
    // the end would notice if it did.
    auto missing = dir / "no-such-dir" / "page.html";
    auto o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", missing.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("write HTML to " + missing.string()), std::string::npos) << o.err;

    // A target that is a directory cannot be replaced; it is left as it was.
    auto occupied = dir / "taken";
    // The inner directory makes the target non-empty, so it cannot simply be removed or renamed
    // over. Finding it afterwards proves that the target was not touched.
    std::filesystem::create_directories(occupied / "inner");
    o = tolva_test::run_tolva({"get-html", "--session", "S", "--out", occupied.string()}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_TRUE(std::filesystem::exists(occupied / "inner"));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    // The one entry is taken. Neither run left a partly written file or a new directory beside it.
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}

TEST(Console, SendsOnlyTheGivenOptions) {
    // The reply has no entries member. That is read as an empty list, not as an error, and leads
    // to the placeholder line.
    auto d = answering({{"tab_id", 1}, {"next_since", 0}});
    auto o = tolva_test::run_tolva({"console", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "(no console messages captured)\n");
    EXPECT_EQ(o.err, "");
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.console");
    EXPECT_TRUE(req["id"].get<std::string>().starts_with("console-")) << req["id"];
    for (const char* k : {"tab_id", "since", "limit", "max_text_chars", "include_stack"}) EXPECT_FALSE(req["params"].contains(k)) << k;

    // Truncated but without entries: the placeholder goes to standard output and the warning to
    // standard error, with next_since taken from the reply.
    auto d2 = answering({{"tab_id", 1}, {"next_since", 9}, {"truncated", true}});
    o = tolva_test::run_tolva({"console", "--session", "S", "--tab-id=-1", "--since", "0", "--limit", "4294967295",
                               "--max-text-chars", "5", "--include-stack"},
                              d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "(no console messages captured)\n");
    EXPECT_EQ(o.err,
              "warning: console output truncated (next_since=9). Use --since / --limit / --max-text-chars to request a "
              "different slice.\n");
    req = only_request(d2);
    EXPECT_EQ(req["params"]["tab_id"], -1);
    // Zero is a valid starting point and must be sent, whereas a zero limit is refused further
    // down.
    EXPECT_EQ(req["params"]["since"], 0);
    EXPECT_EQ(req["params"]["limit"], 4294967295ULL);
    EXPECT_EQ(req["params"]["max_text_chars"], 5);
    EXPECT_EQ(req["params"]["include_stack"], true);

    // The = form keeps -1 attached to its option. The three values lie just outside their ranges:
    // zero for the two limits and a negative number for since.
    for (const char* bad : {"--limit=0", "--max-text-chars=0", "--since=-1"}) {
        o = tolva_test::run_tolva({"console", "--session", "S", bad}, d2.home());
        EXPECT_EQ(o.code, 1) << bad;
    }
    EXPECT_EQ(d2.requests().size(), 1u);
}

TEST(Console, PrintsEntriesWithLocationsAndFrames) {
    // The entries vary in what is missing. The first has a line and column but no url, the second
    // is complete and has an empty frame, the third has an empty url alone, and the fourth an
    // empty url with a line.
    json entries = json::array({
        {{"sequence", 3}, {"kind", "console"}, {"level", "log"}, {"text", "no url"}, {"line", 4}, {"column", 5}},
        {{"sequence", 4}, {"kind", "exception"}, {"level", "error"}, {"text", "boom"}, {"url", "https://a/x.js"}, {"line", 10},
         {"column", 2}, {"stack_trace", json::array({{{"function_name", "f"}, {"url", "https://a/x.js"}, {"line", 10}}, json::object()})}},
        {{"sequence", 5}, {"kind", "log"}, {"level", "warning"}, {"text", "two\nlines"}, {"url", ""}},
        {{"sequence", 6}, {"kind", "log"}, {"level", "info"}, {"text", "t"}, {"url", ""}, {"line", 7}, {"stack_trace", json::array()}},
    });
    auto d = answering({{"tab_id", 1}, {"next_since", 6}, {"entries", entries}});
    auto o = tolva_test::run_tolva({"console", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "#3 log console no url\n"
              "#4 error exception https://a/x.js:10:2 boom\n"
              "  at f https://a/x.js:10\n"
              "  at <anonymous> \n"
              "#5 warning log two\nlines\n"
              "#6 info log :7 t\n");
    EXPECT_EQ(o.err, "");

    o = tolva_test::run_tolva({"--json", "console", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    auto j = json::parse(o.out);
    // truncated is filled in as false for an entry that lacks it, while the missing url and stack
    // trace stay out.
    EXPECT_EQ(j["entries"][0], json::parse(R"({"sequence":3,"kind":"console","level":"log","text":"no url","line":4,"column":5,"truncated":false})"));
    // An empty frame survives as an empty object, but an empty list of frames is dropped
    // altogether.
    EXPECT_EQ(j["entries"][1]["stack_trace"][1], json::object());
    EXPECT_FALSE(j["entries"][3].contains("stack_trace"));
    // Members in their documented order.
    EXPECT_LT(o.out.find("\"tab_id\""), o.out.find("\"entries\""));
    EXPECT_LT(o.out.find("\"entries\""), o.out.find("\"next_since\": 6"));
    EXPECT_LT(o.out.find("\"sequence\": 3"), o.out.find("\"kind\": \"console\""));

    // The entries member is left out of the document when the reply has none. The truncation is
    // visible in the document, so standard error stays empty.
    auto empty = answering({{"tab_id", 1}, {"next_since", 2}, {"truncated", true}});
    o = tolva_test::run_tolva({"--json", "console", "--session", "S"}, empty.home());
    EXPECT_EQ(o.out, "{\n  \"tab_id\": 1,\n  \"next_since\": 2,\n  \"truncated\": true\n}\n");
    EXPECT_EQ(o.err, "");
}

TEST(Network, PrintsResponsesAndFailures) {
    // The entries go from complete to bare: status 0, status missing, a failure with its reason,
    // and a failure with nothing but its number and kind.
    json entries = json::array({
        {{"sequence", 1}, {"kind", "response"}, {"method", "GET"}, {"url", "https://a/"}, {"status", 200}, {"mime_type", "text/html"}},
        {{"sequence", 2}, {"kind", "response"}, {"status", 0}},
        {{"sequence", 3}, {"kind", "response"}, {"method", "POST"}, {"url", "u"}},
        {{"sequence", 4}, {"kind", "failure"}, {"method", "GET"}, {"url", "https://b/"}, {"error_text", "net::ERR_FAILED"}},
        {{"sequence", 5}, {"kind", "failure"}},
    });
    auto d = answering({{"tab_id", 1}, {"next_since", 5}, {"entries", entries}, {"truncated", true}});
    auto o = tolva_test::run_tolva({"network", "--session", "S", "--since", "0"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "#1 200 GET https://a/\n"
              "#2 0 ? (unknown)\n"
              "#3 ? POST u\n"
              "#4 FAILED GET https://b/ - net::ERR_FAILED\n"
              "#5 FAILED ? (unknown) - failed\n");
    EXPECT_EQ(o.err,
              "warning: network output truncated (next_since=5). Use --since / --limit / --max-text-chars to request a "
              "different slice.\n");
    // Read before the second run against this daemon, which adds another request.
    auto req = only_request(d);
    EXPECT_EQ(req["method"], "tool.network");
    EXPECT_EQ(req["params"]["since"], 0);
    EXPECT_FALSE(req["params"].contains("limit"));

    o = tolva_test::run_tolva({"--json", "network", "--session", "S"}, d.home());
    EXPECT_EQ(o.err, "");
    auto j = json::parse(o.out);
    // The MIME type is shown in the document but not in the text line, and truncated is added as
    // false for the entry.
    EXPECT_EQ(j["entries"][0],
              json::parse(R"({"sequence":1,"kind":"response","method":"GET","url":"https://a/","status":200,"mime_type":"text/html","truncated":false})"));
    EXPECT_EQ(j["truncated"], true);

    auto empty = answering({{"tab_id", 1}, {"next_since", 0}});
    o = tolva_test::run_tolva({"network", "--session", "S"}, empty.home());
    EXPECT_EQ(o.out, "(no network activity captured)\n");
    EXPECT_EQ(o.err, "");
}

TEST(Network, AReplyThatDoesNotDecodeIsAnErrorAndPrintsNothing) {
    // A failure entry with just these two members decodes in the test above, so the unknown kind
    // is what makes this reply invalid.
    auto d = answering({{"tab_id", 1}, {"next_since", 0}, {"entries", json::array({{{"sequence", 1}, {"kind", "other"}}})}});
    auto o = tolva_test::run_tolva({"network", "--session", "S"}, d.home());
    // Which non-zero code is returned is left open. What matters is that one bad entry fails the
    // whole reply and nothing reaches standard output.
    EXPECT_NE(o.code, 0);
    EXPECT_EQ(o.out, "");
}
