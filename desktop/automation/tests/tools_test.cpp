// The browser tool catalogue: its published form, the parameter checks, the command lines it
// builds, and that the real tolva parses every one of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "desktop/automation/panel.hpp"
#include "desktop/automation/tests/support.hpp"
#include "desktop/automation/tools.hpp"

namespace desktop::automation::browser_tools {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// A fresh private directory, removed with its contents when the object goes, so files written into
// it need no clean-up of their own.
struct Temp {
    std::filesystem::path path;
    Temp() {
        std::string t = (std::filesystem::temp_directory_path() / "tools-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Temp() { std::filesystem::remove_all(path); }
};

// Pins down what catalog() publishes: shape rules for each entry, totals that catch a tool or
// field added or dropped, and the exact text of chosen entries. A deliberate change to the
// catalogue needs new numbers here.
TEST(Catalogue, ShapeCountsAndExactEntries) {
    auto c = catalog();
    ASSERT_EQ(c.size(), 85u);
    std::map<std::string, int> by_category;
    std::size_t field_entries = 0;
    for (const auto& t : c) {
        ++by_category[t["category"]];
        field_entries += t["fields"].size();
        EXPECT_EQ(t.size(), 7u);
        EXPECT_TRUE(t["params"].is_object());
        // wait_ms has the single field duration_ms; the other tools end their field list with four
        // shared ones in a fixed order.
        if (t["name"] == "wait_ms") continue;
        auto& f = t["fields"];
        ASSERT_GE(f.size(), 4u);
        // The offsets count from the end because a tool's own fields come first. dump() writes
        // object keys in alphabetical order, hence name, required, type.
        EXPECT_EQ(f[f.size() - 4].dump(), R"({"name":"context","required":false,"type":"opaque ID"})");
        EXPECT_EQ(f[f.size() - 3].dump(), R"({"name":"observation","required":false,"type":"opaque ID"})");
        EXPECT_EQ(f[f.size() - 2].dump(), R"({"name":"depends_on","required":false,"type":"string array, 1..16 entries"})");
        EXPECT_EQ(f[f.size() - 1]["type"], "array of {target, field: text|value|checked|exists|attribute, equals, attribute?}");
    }
    // 84 tools times four shared fields is 336, plus the one field of wait_ms; the remaining 364
    // are the other tools' own. A new tool with two fields of its own would raise the total by
    // six.
    EXPECT_EQ(field_entries, 701u);
    EXPECT_EQ(by_category, (std::map<std::string, int>{{"debug", 26},      {"interaction", 9}, {"observation", 8}, {"video", 8},
                                                        {"tabs", 6},       {"dialogs", 5},     {"cooperation", 4}, {"navigation", 4},
                                                        {"wait", 4},       {"extraction", 3},  {"recording", 3},   {"environment", 2},
                                                        {"files", 2},      {"script", 1}}));
    // An unknown name gives null. Indexing that yields null again, so a missing tool fails the
    // comparisons below instead of ending the test program.
    auto find = [&](std::string_view n) {
        for (const auto& t : c)
            if (t["name"] == n) return t;
        return json();
    };
    EXPECT_EQ(find("wait_ms").dump(),
              R"({"category":"wait","description":"Wait for a bounded duration","fields":[{"name":"duration_ms","required":true,)"
              R"("type":"integer 0..300000"}],"mutates":false,"name":"wait_ms","params":{"duration_ms":1000},"timeoutSeconds":1})");
    // Four means that video_list has the shared fields and none of its own.
    EXPECT_EQ(find("video_list")["fields"].size(), 4u);
    EXPECT_EQ(find("request_help")["timeoutSeconds"], 300);
    EXPECT_EQ(find("cooperate_sync")["params"].dump(), R"({"max_tokens":4000,"policy":"auto"})");
    EXPECT_EQ(find("navigate_back")["params"].dump(), "{}");
    EXPECT_EQ(find("cooperate_wait")["fields"][1]["type"], "integer 0..25000");
    EXPECT_EQ(find("extract_list")["fields"][5]["type"], "integer 100..15000");
    EXPECT_EQ(find("screenshot_read")["fields"][0].dump(), R"({"name":"capture_id","required":true,"type":"opaque ID"})");
    EXPECT_EQ(find("emulate")["fields"][1]["type"],
              "iphone-14 | iphone-14-pro-max | iphone-se | pixel-7 | galaxy-s23 | ipad-mini | galaxy-tab-s8");
    EXPECT_EQ(find("emulate")["fields"][4]["type"], "number 0.1..10");
    EXPECT_EQ(find("wheel")["fields"][4]["type"], "number -100000..100000");
    EXPECT_EQ(find("fill")["fields"][4]["type"], "string ≤ 65536 bytes");
    // The published limit of these six tools. ExactWordsAndLimits expects 130 for
    // screenshot_full_page, ten seconds more than the 120 here.
    for (auto n : {"upload", "download", "screenshot_save", "screenshot_full_page", "video_stop", "video_save"})
        EXPECT_EQ(find(n)["timeoutSeconds"], 120) << n;
    EXPECT_EQ(catalog(), c);
}

// field() takes the tool as well as the parameter, since one name can have another option word,
// kind of value or bound from tool to tool: the least max_bytes is 1 for get_html but 1024 for
// extract_list. A change to a shared rule must leave these differences standing.
TEST(Catalogue, FieldsThatDependOnTheTool) {
    EXPECT_EQ(field("cooperate_wait", "timeout_ms").option, "timeout-ms");
    EXPECT_EQ(field("extract_table", "timeout_ms").kind.min, 100u);
    EXPECT_EQ(field("", "timeout_ms").option, "timeout");
    EXPECT_EQ(field("record_stop", "output").kind.kind, Kind::BundleDirectory);
    EXPECT_EQ(field("debug_export", "output").option, "output");
    // For debug_requests this is a plain list of names, sent as --fields=a,b; for extract_list it
    // is a list of objects, sent as JSON in --fields-json.
    EXPECT_EQ(field("debug_requests", "fields").kind.kind, Kind::StringList);
    EXPECT_EQ(field("extract_list", "fields").option, "fields-json");
    EXPECT_EQ(field("wait_for_element", "state").kind.words.size(), 4u);
    EXPECT_EQ(field("debug_requests", "state").kind.words.size(), 5u);
    EXPECT_EQ(field("get_html", "max_bytes").kind.min, 1u);
    EXPECT_EQ(field("extract_list", "max_bytes").kind.min, 1024u);
    EXPECT_EQ(field("extract_list", "selector").kind.max, 2048u);
    EXPECT_EQ(field("click", "selector").kind.max, 4096u);
    // Names whose option word is not simply the parameter name with dashes. target_id and targets
    // share one option, and the plural values becomes value because a list is sent as one --value=
    // word per entry.
    for (auto [n, opt] : std::vector<std::pair<std::string, std::string>>{
             {"settle_ms", "settle"}, {"capture_id", "capture"}, {"capture_scope", "scope"}, {"files", "file"},
             {"url_filter", "url"}, {"target_id", "target"}, {"targets", "target"}, {"values", "value"}, {"id", ""},
             {"recording_id", ""}})
        EXPECT_EQ(field("x", n).option, opt) << n;
}

// Reduces a call to one string, "ok" or the error text, so that accepted and refused parameters
// fit in the same table. The words built on success are ignored; ExactWordsAndLimits checks those.
std::string refusal(std::string_view tool, const json& params) {
    auto r = operation(tool, params, "S");
    return r ? "ok" : r.error().message;
}

// Checks on single parameters and on the values nested in them. A refused value is reported under
// its top-level parameter even when the fault lies deeper: an unwanted status inside the effect of
// a rule gives "rule: Unknown parameter: status".
TEST(ToolChecks, KindsAndStructuredValues) {
    Temp tmp;
    auto file = (tmp.path / "a.txt").string();
    // The upload rows need an existing regular file; its directory serves as the path that is
    // refused.
    std::ofstream(file) << "x";
    const std::string g = "Parameter has an invalid type, value or range.";
    struct Case {
        std::string tool;
        json params;
        std::string message;
    };
    // Many rows sit on either side of a limit. A tab_id of 9007199254740991, which is 2^53 - 1,
    // passes and the next integer fails; 1.0 fails because JSON keeps it as a floating-point
    // number. Modifiers may repeat, but five are too many. The text with a zero byte is built with
    // its length, 3, or it would end after the a. json::array is written out where one object
    // stands in a list, since braces alone can be taken for the object itself.
    std::vector<Case> cases = {
        {"click", {{"selector", 5}}, "selector: Expected nonempty text of at most 4096 bytes."},
        {"click", {{"ref", "@e1"}, {"button", "left!"}}, "button: " + g},
        {"fill", {{"ref", "@e1"}, {"value", std::string("a\0b", 3)}}, "value: Expected text of at most 65536 bytes."},
        {"fill", {{"ref", "@e1"}, {"value", ""}}, "ok"},
        {"tab_close", {{"tab_id", 0}}, "ok"},
        {"tab_close", {{"tab_id", 9007199254740991ULL}}, "ok"},
        {"tab_close", {{"tab_id", 9007199254740992ULL}}, "tab_id: " + g},
        {"tab_close", {{"tab_id", -1}}, "tab_id: " + g},
        {"tab_close", {{"tab_id", 1.0}}, "tab_id: " + g},
        {"click", {{"ref", "@e1"}, {"capture_id", "c"}, {"image_x", 0.5}, {"image_y", 1}}, "ok"},
        {"click", {{"ref", "@e1"}, {"click_count", 1.5}}, "click_count: " + g},
        {"click", {{"ref", "@e1"}, {"modifiers", json::array()}}, "ok"},
        {"click", {{"ref", "@e1"}, {"modifiers", {"shift", "shift"}}}, "ok"},
        {"click", {{"ref", "@e1"}, {"modifiers", {"Shift"}}}, "modifiers: " + g},
        {"click", {{"ref", "@e1"}, {"modifiers", {"alt", "alt", "alt", "alt", "alt"}}}, "modifiers: " + g},
        {"click", {{"ref", "@e12"}}, "ok"},
        {"click", {{"ref", "@@e1"}}, "ref: " + g},
        {"click", {{"ref", "E1"}}, "ref: " + g},
        {"click", {{"ref", "@e1x"}}, "ref: " + g},
        {"click", {{"ref", "@e1"}, {"depends_on", {""}}}, "ok"},
        {"click", {{"ref", "@e1"}, {"depends_on", json::array()}}, "depends_on: " + g},
        {"upload", {{"ref", "@e1"}, {"files", "x"}}, "files: files must be an array of absolute paths."},
        {"upload", {{"ref", "@e1"}, {"files", Words(21, file)}}, "files: Upload accepts 1 to 20 files."},
        {"upload", {{"ref", "@e1"}, {"files", {"rel/x"}}}, "files: Local files require an absolute path without '..'."},
        {"upload", {{"ref", "@e1"}, {"files", {tmp.path.string() + "/../x"}}}, "files: Local files require an absolute path without '..'."},
        {"upload", {{"ref", "@e1"}, {"files", {tmp.path.string()}}}, "files: Upload source must be an existing regular file."},
        {"upload", {{"ref", "@e1"}, {"files", {file}}}, "ok"},
        {"get_html", {{"out", tmp.path.string()}}, "out: Output must name a file, not a directory."},
        {"record_stop", {{"output", (tmp.path / "B.JSON").string()}}, "output: Recording export requires a new bundle directory, not a JSON file or existing path."},
        {"navigate", {{"url", "ftp://x"}}, "url: " + g},
        {"navigate", {{"url", "https://u:p@example.com"}}, "url: " + g},
        {"navigate", {{"url", "HTTPS://Example.com/x"}}, "ok"},
        {"click", {{"ref", "@e1"}, {"expect", json::array({{{"target", "x"}, {"field", "checked"}, {"equals", "yes"}}})}},
         "expect: Expectation equals has the wrong type for its field."},
        {"click", {{"ref", "@e1"}, {"expect", json::array({{{"target", "x"}, {"field", "attribute"}, {"equals", nullptr}, {"attribute", "href"}}})}}, "ok"},
        {"click", {{"ref", "@e1"}, {"expect", json(Words(17, "x"))}}, "expect: Expected at most 16 action conditions."},
        {"click", {{"ref", "@e1"}, {"expect", json::array({{{"target", "x"}, {"field", "text"}, {"equals", "a"}, {"attribute", "b"}}})}},
         "expect: attribute requires field=attribute."},
        {"extract_list", {{"selector", "ul"}, {"fields", json::array({{{"key", "a"}, {"selector", "s"}, {"read", "text"}}, {{"key", "a"}, {"selector", "s"}, {"read", "text"}}})}},
         "fields: Extraction field keys must be unique nonempty names without reserved object keys."},
        {"extract_list", {{"selector", "ul"}, {"fields", json::array({{{"key", "__proto__"}, {"selector", "s"}, {"read", "text"}}})}},
         "fields: Extraction field keys must be unique nonempty names without reserved object keys."},
        {"extract_list", {{"selector", "ul"}, {"fields", json::array({{{"key", " a "}, {"selector", "s"}, {"read", "text"}}, {{"key", "b"}, {"selector", "s"}, {"read", "text"}}})}}, "ok"},
        {"request_help", {{"prompt", "p"}, {"completion_criteria", {{"any", json(std::vector<json>(5, {{"url_contains", "x"}}))},
                                                                     {"all", json(std::vector<json>(4, {{"text_exists", "y"}}))}}}},
         "completion_criteria: Completion criteria allow at most 8 conditions in total."},
        {"request_help", {{"prompt", "p"}, {"completion_criteria", {{"any", json::array()}}}}, "completion_criteria: Completion conditions require a nonempty array."},
        {"request_help", {{"prompt", "p"}, {"completion_criteria", {{"any", json::array({json::object()})}}}}, "completion_criteria: Completion conditions cannot be empty."},
        {"request_help", {{"prompt", "p"}, {"completion_criteria", json::object()}}, "ok"},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "drop"}}}, {"match", {{"url", "*"}}}}}}, "rule: Rule effect must be block, modify or mock."},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "block"}, {"status", 1}}}, {"match", {{"url", "*"}}}}}}, "rule: Unknown parameter: status"},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "block"}}}}}}, "rule: Missing parameter: match"},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "modify"}, {"headers", {{"x", nullptr}}}}}, {"match", {{"url", "*"}}}}}}, "ok"},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "mock"}, {"status", 200}, {"body", ""}, {"headers", {{"x", nullptr}}}}}, {"match", {{"url", "*"}}}}}},
         "rule: Expected text of at most 16384 bytes."},
        {"debug_rule_add", {{"rule", {{"effect", {{"type", "modify"}, {"headers", {{"a\nb", "v"}}}}}, {"match", {{"url", "*"}}}}}}, "rule: Invalid object key."},
        {"debug_rule_add", {{"bogus", 1}, {"rule", 1}}, "Unknown parameter: bogus"},
    };
    // A failed expectation does not stop the loop, so one run lists each row that fails. Some rows
    // also fix the order of checks: 17 bare strings in expect are refused for their number, not
    // their form, and the unknown bogus is reported before the unusable rule. Five any and four
    // all conditions make nine, over the joint limit of eight.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.params), c.message) << c.tool << " " << c.params.dump();
}

// Rules that span several parameters, along with the checks made on the call as a whole: tool
// name, total size, object form and required parameters.
TEST(ToolChecks, CrossParameterRules) {
    Temp tmp;
    auto existing = (tmp.path / "have.bin").string();
    std::ofstream(existing) << "x";
    // new.csv itself is never created, only the metadata file beside it, so a refusal of this path
    // can come only from the companion name.
    auto fresh = (tmp.path / "new.csv").string();
    std::ofstream(fresh + ".meta.json") << "{}";
    struct Case {
        std::string tool;
        json params;
        std::string message;
    };
    // The first rows show the order of checks: an unknown tool is reported before its parameter x,
    // and an oversized call for its size. There, 131072 letters plus 8 characters of JSON around
    // them make 131080 bytes, over the 131072 of 128 KiB. An absent url is missing, while a null
    // one is present with the wrong type. A false flag counts as not given, so off may stand
    // beside mobile=false but not beside a device.
    std::vector<Case> cases = {
        {"nope", {{"x", 1}}, "Unknown browser tool."},
        {"click", {{"p", std::string(131072, 'a')}}, "Tool parameters exceed 128 KiB."},
        {"click", json::array(), "Expected a JSON object."},
        {"navigate", json::object(), "Missing parameter: url"},
        {"navigate", {{"url", nullptr}}, "url: Expected nonempty text of at most 4096 bytes."},
        {"click", {{"ref", "@e1"}, {"selector", "a"}}, "Choose ref or selector, not both."},
        {"click", json::object(), "This tool requires ref or selector."},
        {"wheel", json::object(), "ok"},
        {"click", {{"ref", "@e1"}, {"capture_id", "c"}, {"image_x", 1}}, "Canvas clicks require ref, capture_id, image_x and image_y."},
        {"download", {{"ref", "@e1"}, {"out", existing}}, "Output already exists; choose a new file path."},
        {"download", {{"ref", "@e1"}, {"out", existing}, {"overwrite", true}}, "ok"},
        {"get_html", {{"out", existing}}, "Output already exists; choose a new file path."},
        {"screenshot_save", {{"out", existing}}, "Output already exists; choose a new file path."},
        {"operation_await", {{"id", "x"}, {"overwrite", true}}, "overwrite requires out."},
        {"screenshot_save", {{"full_page", true}, {"ref", "@e1"}}, "Full-page capture requires full_page=true and cannot use ref."},
        {"screenshot_save", {{"timeout_ms", 5}}, "Full-page capture requires full_page=true and cannot use ref."},
        {"observe", {{"cursor", "c"}, {"max_tokens", 5}}, "ok"},
        {"observe", {{"cursor", "c"}, {"probe_hover", true}}, "Observation cursor conflicts with depth and probe options."},
        {"emulate", {{"mobile", true}, {"no_mobile", true}, {"width", 200}, {"height", 200}}, "Conflicting emulation flags."},
        {"emulate", {{"off", true}, {"tab_id", 3}}, "ok"},
        {"emulate", {{"off", true}, {"mobile", false}}, "ok"},
        {"emulate", {{"off", true}, {"device", "pixel-7"}}, "off cannot be combined with emulation options."},
        {"emulate", {{"width", 200}}, "Emulated viewport requires both width and height."},
        {"emulate", {{"dpr", 2}}, "Emulated viewport requires both width and height."},
        {"emulate", {{"accept_language", "de"}, {"width", 200}, {"height", 200}}, "accept_language requires ua or device."},
        {"extract_table", {{"target_id", "t"}, {"ref", "@e1"}}, "Choose only one of selector, ref or target_id."},
        {"extract_table", {{"selector", " "}}, "Extraction targets cannot be blank."},
        {"extract_table", {{"format", "csv"}}, "CSV requires table/list extraction and an output path; csv_safe requires format=csv."},
        {"extract_table", {{"csv_safe", true}}, "CSV requires table/list extraction and an output path; csv_safe requires format=csv."},
        {"extract_table", {{"format", "csv"}, {"out", fresh}}, "CSV metadata output already exists; choose a new path or overwrite explicitly."},
        {"extract_table", {{"format", "csv"}, {"out", fresh}, {"overwrite", true}}, "ok"},
        {"extract_list", {{"max_columns", 1}}, "Extraction fields exceed max_columns; default list extraction requires two columns."},
        {"debug_request", {{"id", "r"}, {"pointer", "/a"}}, "pointer requires part=request or response."},
        {"debug_request", {{"id", "r"}, {"pointer", "/a"}, {"part", "response"}}, "ok"},
    };
    // The parameters are cut to 200 characters in the failure message because one row holds 128
    // KiB of text.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.params), c.message) << c.tool << " " << c.params.dump().substr(0, 200);
}

// Compares the full word list and the time limit that operation() returns. The command comes
// first, then session and options, then -- before a positional value, so that a value starting
// with a dash is not read as an option.
TEST(ToolCommandLines, ExactWordsAndLimits) {
    struct Case {
        std::string tool;
        json params;
        Words args;
        // In seconds, while the parameters are in milliseconds. navigate with 15000 gets 25,
        // wait_ms with 1000 gets 11 and cooperate_wait with 0 gets 10: the wait plus ten.
        // debug_wait with 50000 gets 70, the same as debug_requests without a wait.
        std::uint64_t timeout;
    };
    // Options do not follow the JSON key order: navigate puts wait-until before timeout, although
    // the object sorts timeout_ms first. Lists differ by parameter: values and depends_on repeat
    // their option, while modifiers and the fields of debug_requests are joined with commas.
    // no_clear is a bare word when true and absent when false, but await_promise is written with
    // =true. For quillary-tool the tool's own parameters travel in one --params object, some
    // renamed, as byte_offset to offset, while context, expect and depends_on stay separate words.
    std::vector<Case> cases = {
        {"navigate", {{"url", "https://example.com"}, {"timeout_ms", 15000}, {"wait_until", "load"}},
         {"navigate", "--session=S", "--wait-until=load", "--timeout=15000", "--", "https://example.com"}, 25},
        {"navigate", {{"url", "https://example.com"}}, {"navigate", "--session=S", "--", "https://example.com"}, 40},
        {"wait_ms", {{"duration_ms", 1000}}, {"wait-ms", "--", "1000"}, 11},
        {"cooperate_wait", {{"timeout_ms", 0}}, {"cooperate", "wait", "--session=S", "--timeout-ms=0"}, 10},
        {"debug_wait", {{"wait_ms", 50000}}, {"debug", "wait", "--session=S", "--wait-ms=50000"}, 70},
        {"operation_await", {{"id", "op"}, {"wait_ms", 1000}}, {"operation", "await", "--session=S", "--wait-ms=1000", "--", "op"}, 11},
        {"tab_close", {{"tab_id", 5}}, {"tab", "close", "--session=S", "--", "5"}, 40},
        {"dialog_accept", {{"id", "d1"}, {"text", ""}}, {"dialog", "accept", "--session=S", "--text=", "--", "d1"}, 20},
        {"fill", {{"ref", "@e1"}, {"value", "x"}, {"no_clear", true}}, {"fill", "--session=S", "--ref=@e1", "--value=x", "--no-clear"}, 40},
        {"fill", {{"ref", "@e1"}, {"value", "x"}, {"no_clear", false}}, {"fill", "--session=S", "--ref=@e1", "--value=x"}, 40},
        {"select", {{"ref", "@e1"}, {"values", {"a", "b"}}}, {"select", "--session=S", "--ref=@e1", "--value=a", "--value=b"}, 40},
        {"press", {{"key", "Enter"}, {"modifiers", {"shift", "alt"}}}, {"press", "--session=S", "--modifiers=shift,alt", "--", "Enter"}, 40},
        {"click", {{"ref", "@e1"}, {"modifiers", json::array()}}, {"click", "--session=S", "--ref=@e1", "--modifiers="}, 40},
        {"evaluate", {{"expression", "1"}, {"await_promise", true}}, {"evaluate", "--session=S", "--await-promise=true", "--", "1"}, 40},
        {"debug_requests", {{"fields", {"a", "b"}}, {"limit", 30}}, {"debug", "requests", "--session=S", "--limit=30", "--fields=a,b"}, 70},
        {"extract_list", {{"fields", json::array({{{"key", "text"}, {"read", "text"}, {"selector", ":scope"}}})}, {"item_selector", "li"}, {"selector", "ul"}},
         {"extract", "list", "--session=S", "--selector=ul", "--item-selector=li",
          R"(--fields-json={"fields":[{"key":"text","read":"text","selector":":scope"}]})"}, 40},
        {"screenshot_read", {{"capture_id", "C"}, {"byte_offset", 0}},
         {"quillary-tool", "screenshot_read", "--session=S", R"(--params={"capture_id":"C","offset":0})"}, 40},
        {"video_list", json::object(), {"quillary-tool", "video_list", "--session=S", "--params={}"}, 40},
        {"video_list", {{"context", "c"}, {"depends_on", {"x", "y"}}, {"expect", json::array({{{"target", "t"}, {"field", "exists"}, {"equals", true}}})}},
         {"quillary-tool", "video_list", "--session=S", "--context=c", R"(--expect=[{"equals":true,"field":"exists","target":"t"}])",
          "--depends-on=x", "--depends-on=y", "--params={}"}, 40},
        {"screenshot_full_page", {{"capture_scope", "current"}}, {"quillary-tool", "screenshot_full_page", "--session=S", R"(--params={"scope":"current"})"}, 130},
        {"wheel", {{"delta_y", 600}, {"delta_x", -1.5}}, {"wheel", "--session=S", "--delta-x=-1.5", "--delta-y=600"}, 40},
        {"click", {{"ref", "@e1"}, {"expect", json::array({{{"target", "t"}, {"field", "text"}, {"equals", "a"}}})}, {"depends_on", {"p"}}},
         {"click", "--session=S", "--ref=@e1", "--depends-on=p", R"(--expect=[{"equals":"a","field":"text","target":"t"}])"}, 40},
    };
    for (const auto& c : cases) {
        auto r = operation(c.tool, c.params, "S");
        // Has to end the test on failure, since r is dereferenced next. The streamed text is
        // evaluated only when the assertion fails, so error() is not called on a result that holds
        // a value.
        ASSERT_TRUE(r) << c.tool << ": " << r.error().message;
        EXPECT_EQ(r->args, c.args) << c.tool << " " << fmt::format("{}", fmt::join(r->args, " "));
        EXPECT_EQ(r->timeout, c.timeout) << c.tool;
    }
}

// Two limits apply in turn, one for the parameters together and one for a single word. Parameters
// of exactly 131072 bytes pass the first, but --fields-json= puts 14 characters before the same
// text and makes a word of 131086 bytes.
TEST(ToolCommandLines, AWordPastTheKernelLimitIsRefusedBeforeSpawn) {
    // Parameters within 128 KiB whose --fields-json word is just over the per-word limit.
    auto params_for = [](int entries, std::size_t target) {
        json fields = json::array();
        for (int i = 0; i < entries; ++i)
            fields.push_back({{"key", "k" + std::to_string(i)}, {"read", "text"}, {"selector", std::string(2000, 's')}});
        json p = {{"fields", fields}};
        // 65 entries come to 132732 bytes here, so the last selector loses 1660 of its 2000
        // letters to reach 131072. The letters need no escaping, so one letter less is one byte
        // less.
        std::size_t size = p.dump().size();
        // The subtraction below is unsigned, so a target above size would wrap round. The surplus
        // must not exceed the 2000 letters of the last selector either, which ties the number of
        // entries to the target.
        EXPECT_GE(size, target);
        std::string& last = fields[entries - 1]["selector"].get_ref<std::string&>();
        last.resize(last.size() - (size - target));
        // p holds a copy of the array, so the shortened one has to be put back.
        p["fields"] = fields;
        return p;
    };
    auto near = params_for(65, 131072);
    ASSERT_EQ(near.dump().size(), 131072u);
    auto r = operation("extract_list", near, "S");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Browser arguments are too large or invalid.");
    // 59 entries trimmed to 120000 bytes make a word of 120014, which is accepted: a long field
    // list is no error as such.
    EXPECT_TRUE(operation("extract_list", params_for(59, 120000), "S"));
}

// Runs the real tolva with a private home and returns its JSON error, if any.
json run_tolva(const std::filesystem::path& home, const Words& args) {
    Words all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    // With exceptions off, output that is not JSON gives a discarded value, which is no object,
    // rather than a throw.
    return json::parse(test::real_tolva_stdout(home, all), nullptr, false);
}

// Ties the catalogue to the real command line: each tool's example goes through operation() and
// the resulting words are handed to tolva. Only a parse error counts as a failure; other errors
// may come back, since real_tolva_stdout turns the daemon's automatic start off.
TEST(ToolCommandLines, EveryCatalogueExampleParsesInTheRealTolva) {
    Temp tmp;
    std::filesystem::create_directories(tmp.path / "tolva");
    auto upload = (tmp.path / "file.txt").string();
    std::ofstream(upload) << "x";
    int checked = 0;
    for (const auto& t : tools()) {
        json params = t.example;
        // Placeholder paths become real temporary ones so the checks pass as they would for a user.
        if (params.contains("files")) params["files"] = {upload};
        // A name per tool keeps the paths apart, and the file must not exist yet, as operation()
        // refuses an existing output.
        if (params.contains("out")) params["out"] = (tmp.path / (std::string(t.name) + ".out")).string();
        auto op = operation(t.name, params, "sess-1");
        ASSERT_TRUE(op) << t.name << ": " << op.error().message;
        auto answer = run_tolva(tmp.path, op->args);
        // value() throws on anything but an object, so the shape is tested first.
        bool parse_error = answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
                           answer["data"].value("reason", "") == "cli_parse_error";
        EXPECT_FALSE(parse_error) << t.name << ": " << fmt::format("{}", fmt::join(op->args, " ")) << "\n" << answer.dump();
        ++checked;
    }
    // Shows that the loop covered the full catalogue; with an empty list it would pass without
    // checking anything.
    EXPECT_EQ(checked, 85);
    // The check can fail: a word tolva does not know is reported as a parse error.
    auto bad = run_tolva(tmp.path, {"navigate", "--session=sess-1", "--bogus=1", "--", "https://example.com"});
    // This also proves that answers are being read: if tolva printed nothing, the lookup would
    // throw on the discarded value and fail the test.
    EXPECT_EQ(bad["data"]["reason"], "cli_parse_error");
}

// Reaches the catalogue through a parsed request and execute() instead of catalog(), and expects
// the same number of tools and the same wait_ms entry.
TEST(ToolCommandLines, ToolsActionOfTheRuntime) {
    // Declared before state so that the folder outlives it: destruction runs in reverse order.
    test::AppDir app(FAKE_TOLVA_EXE);
    FerruleState state(app.host());
    auto r = test::run(state, execute(state, app.paths(), *parse_request(json{{"action", "tools"}})));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 85u);
    for (const auto& t : *r) {
        if (t["name"] != "wait_ms") continue;
        EXPECT_EQ(t.dump(), R"({"category":"wait","description":"Wait for a bounded duration","fields":[{"name":"duration_ms",)"
                                R"("required":true,"type":"integer 0..300000"}],"mutates":false,"name":"wait_ms",)"
                                R"("params":{"duration_ms":1000},"timeoutSeconds":1})");
    }
}

}  // namespace
}  // namespace desktop::automation::browser_tools
