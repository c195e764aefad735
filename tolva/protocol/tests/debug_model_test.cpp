// The network-debug model: parameters, rules and replays as the daemon and the debug command
// read and send them, the parameter schema, and the records of a debug result.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/tests/json_read_both.hpp"
#include "tolva/protocol/tools/debug_result.hpp"

namespace tt = tolva::protocol::tools;
namespace cj = common::json;
using common::json::testing::Case;
using common::json::testing::check_cases;
using common::json::testing::read_both;
using nlohmann::json;

namespace {

// Read, then written as the generic value the call path sends (keys sorted, compact).
template <class T>
std::string sent(const std::string& text) {
    auto r = read_both<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? cj::write(cj::to_value(*r)) : "";
}

// Read, then written field by field as the debug command prints it (compact unless asked).
template <class T>
std::string printed(const std::string& text, cj::Style style = cj::Style::Compact) {
    auto r = read_both<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? cj::to_text(*r, style) : "";
}

TEST(DebugParams, ReadingAndSending) {
    EXPECT_EQ(sent<tt::DebugParams>(R"({"session_id":"s","action":"status","context_id":"c","limit":null})"),
              R"({"action":"status","session_id":"s"})");
    EXPECT_EQ(sent<tt::DebugParams>(R"({"session_id":"s","action":"requests","fields":[],"tab_id":-1,"status":65535})"),
              R"({"action":"requests","fields":[],"session_id":"s","status":65535,"tab_id":-1})");
    check_cases<tt::DebugParams>({
        {"{}", "missing field `session_id`"},
        {R"({"session_id":"s"})", "missing field `action`"},
        {R"({"session_id":null,"action":"status"})", "invalid type: null, expected a string"},
        {R"({"session_id":"s","action":"Status"})",
         "unknown variant `Status`, expected one of `performance`, `aggregate`, `duplicates`, `capabilities`, "
         "`activity`, `wait`, `pin`, `unpin`, `start`, `stop`, `status`, `requests`, `request`, `operations`, "
         "`operation`, `console`, `pages`, `export`, `rules`, `rule_add`, `rule_enable`, `rule_disable`, "
         "`rule_remove`, `replay`"},
        {R"({"session_id":"s","action":"rule-add"})", "unknown variant `rule-add`, expected one of `performance`, "
                                                      "`aggregate`, `duplicates`, `capabilities`, `activity`, `wait`, "
                                                      "`pin`, `unpin`, `start`, `stop`, `status`, `requests`, "
                                                      "`request`, `operations`, `operation`, `console`, `pages`, "
                                                      "`export`, `rules`, `rule_add`, `rule_enable`, `rule_disable`, "
                                                      "`rule_remove`, `replay`"},
        {R"({"session_id":"s","action":"status","status":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"session_id":"s","action":"status","since":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","action":"status","limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"session_id":"s","action":"status","limit":0,"budget":1,"wait_ms":60001})", ""},
        {R"({"session_id":"s","action":"replay","replay":{"key":"k","timeout":5}})",
         "unknown field `timeout`, expected one of `key`, `url`, `method`, `headers`, `body`"},
        {R"({"session_id":"s","action":"rule_add","rule":null,"replay":null})", ""},
    });
}

const std::string match = R"("match":{"url":"https://a/*"})";

TEST(DebugRules, DefinitionsAsAgentsWriteThem) {
    EXPECT_EQ(sent<tt::DebugRuleSpec>("{" + match + R"(,"effect":{"type":"block"},"name":null,"times":null,"x":1})"),
              R"({"effect":{"type":"block"},"match":{"url":"https://a/*"}})");
    EXPECT_EQ(sent<tt::DebugRuleSpec>("{" + match + R"(,"effect":{"type":"block","status":200},"times":0})"),
              R"({"effect":{"type":"block"},"match":{"url":"https://a/*"},"times":0})");
    EXPECT_EQ(sent<tt::DebugRuleSpec>("{" + match + R"(,"effect":{"body":"","status":200,"type":"mock"}})"),
              R"({"effect":{"body":"","status":200,"type":"mock"},"match":{"url":"https://a/*"}})");
    EXPECT_EQ(sent<tt::DebugRuleSpec>("{" + match + R"(,"effect":{"type":"modify"}})"),
              R"({"effect":{"type":"modify"},"match":{"url":"https://a/*"}})");
    EXPECT_EQ(sent<tt::DebugRuleSpec>(
                  "{" + match +
                  R"(,"effect":{"type":"modify","headers":{"X-B":"1","X-A":null},"json":{"set":{"b":null,"a":1}}}})"),
              R"({"effect":{"headers":{"X-A":null,"X-B":"1"},"json":{"set":{"a":1,"b":null}},"type":"modify"},)"
              R"("match":{"url":"https://a/*"}})");
    const std::string mock = "{" + match + R"(,"effect":{"type":"mock")";
    check_cases<tt::DebugRuleSpec>({
        {"{" + match + R"(,"effect":{"type":"block"},"times":4294967295})", ""},
        {"{" + match + R"(,"effect":{"type":"block"},"times":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{" + match + R"(,"effect":{"type":"block"},"times":-1})", "invalid value: integer `-1`, expected u32"},
        {"{" + match + R"(,"effect":{"type":"block"},"times":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"match":null,"effect":{"type":"block"}})", "invalid type: null, expected struct DebugRuleMatch"},
        {R"({"effect":{"type":"block"}})", "missing field `match`"},
        {"{" + match + "}", "missing field `effect`"},
        {R"({"match":{"url":"u","headers":{}},"effect":{"type":"block"}})",
         "unknown field `headers`, expected one of `url`, `method`, `resource_type`"},
        {R"({"match":{"method":"GET"},"effect":{"type":"block"}})", "missing field `url`"},
        {"{" + match + R"(,"effect":{"type":"Block"}})", "unknown variant `Block`, expected one of `block`, `modify`, `mock`"},
        {"{" + match + R"(,"effect":{"status":200}})", "missing field `type`"},
        {"{" + match + R"(,"effect":{"type":1}})", "invalid type: integer `1`, expected variant identifier"},
        {"{" + match + R"(,"effect":"block"})",
         "invalid type: string \"block\", expected internally tagged enum DebugRuleEffect"},
        {mock + "}}", "missing field `status`"},
        {mock + R"(,"status":65535,"body":""}})", ""},
        {mock + R"(,"status":65536,"body":""}})", "invalid value: integer `65536`, expected u16"},
        {mock + R"(,"status":200,"body":"","headers":{"a":null}}})", "invalid type: null, expected a string"},
        {mock + R"(,"status":200,"body":"","delay":1}})",
         "unknown field `delay`, expected one of `status`, `body`, `headers`, `delay_ms`"},
        {"{" + match + R"(,"effect":{"type":"modify","json":{"replace":{}}}})",
         "unknown field `replace`, expected one of `set`, `remove`, `rename`"},
        {"{" + match + R"(,"effect":{"type":"modify","query":"x"}})",
         "unknown field `query`, expected one of `url`, `method`, `headers`, `body`, `json`"},
        {"[null]", "invalid length 1, expected struct DebugRuleSpec with 4 elements"},
        {R"([null,["u",null,null],["mock",200,"b",null,null],null])", ""},
        {R"([null,["u"],["block"],null])", "invalid length 1, expected struct DebugRuleMatch with 3 elements"},
        {R"([null,["u",null,null],["modify"],null])",
         "invalid length 0, expected struct variant DebugRuleEffect::Modify with 5 elements"},
        {R"([null,["u",null,null],["mock",200],null])",
         "invalid length 1, expected struct variant DebugRuleEffect::Mock with 4 elements"},
        {"5", "invalid type: integer `5`, expected struct DebugRuleSpec"},
    });
    // A member given twice exists only in text.
    auto twice = cj::from_text<tt::DebugRuleSpec>("{" + match + "," + match + R"(,"effect":{"type":"block"}})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `match`");
    EXPECT_TRUE(twice.error().has_position());
    auto tag_twice = cj::from_text<tt::DebugRuleSpec>("{" + match + R"(,"effect":{"type":"block","type":"mock"}})");
    ASSERT_FALSE(tag_twice);
    EXPECT_EQ(tag_twice.error().message, "duplicate field `type`");
    // In text the first faulty member as written decides, wherever its name sorts; a value has
    // no order of its own to keep.
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"{" + match + R"(,"effect":{"type":"mock","status":"x","body":5}})", "invalid type: string \"x\", expected u16"},
             {"{" + match + R"(,"effect":{"type":"mock","status":1,"body":"","status":2,"headers":{"a":null}}})",
              "duplicate field `status`"},
             {"{" + match + R"(,"effect":{"type":"modify","url":1,"body":2}})", "invalid type: integer `1`, expected a string"},
         }) {
        auto r = cj::from_text<tt::DebugRuleSpec>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
}

TEST(DebugReplays, DefinitionRefusesWhatItDoesNotKnow) {
    EXPECT_EQ(sent<tt::DebugReplaySpec>(R"({"key":"k"})"), R"({"key":"k"})");
    EXPECT_EQ(sent<tt::DebugReplaySpec>(
                  R"({"url":"u","method":"POST","key":"k","headers":{"b":"1","a":null},"body":"{}"})"),
              R"({"body":"{}","headers":{"a":null,"b":"1"},"key":"k","method":"POST","url":"u"})");
    check_cases<tt::DebugReplaySpec>({
        {R"({"key":"k","timeout":1})", "unknown field `timeout`, expected one of `key`, `url`, `method`, `headers`, `body`"},
        {R"({"url":"u"})", "missing field `key`"},
        {R"({"key":"k","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"("k")", "invalid type: string \"k\", expected struct DebugReplaySpec"},
    });
    EXPECT_EQ(printed<tt::DebugReplay>(R"({"state":"sent","source_request_id":"r","key":"k","id":"p","x":1})"),
              R"({"id":"p","key":"k","source_request_id":"r","state":"sent"})");
}

void collect_refs(const json& value, std::set<std::string>& refs) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (key == "$ref") refs.insert(member.get<std::string>());
            collect_refs(member, refs);
        }
    } else if (value.is_array()) {
        for (const auto& e : value) collect_refs(e, refs);
    }
}

TEST(DebugSchema, PublishedParameterForm) {
    const json schema = tt::debug_parameter_schema();
    EXPECT_EQ(schema, tt::debug_parameter_schema());
    EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
    EXPECT_EQ(schema["title"], "DebugParams");
    EXPECT_EQ(schema["required"], json({"action", "session_id"}));
    EXPECT_FALSE(schema.contains("additionalProperties"));
    std::vector<std::string> names;
    for (const auto& [name, definition] : schema["definitions"].items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"DebugAction", "DebugJsonEdit", "DebugReplaySpec", "DebugRuleEffect",
                                               "DebugRuleMatch", "DebugRuleSpec"}));
    std::set<std::string> refs;
    collect_refs(schema, refs);
    for (const auto& ref : refs) {
        ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
        EXPECT_TRUE(schema["definitions"].contains(ref.substr(14))) << ref;
    }
    const auto& properties = schema["properties"];
    EXPECT_EQ(properties.size(), 27u);
    for (const auto& [name, property] : properties.items()) {
        if (name == "rule" || name == "replay") {
            EXPECT_TRUE(property.contains("anyOf")) << name;
        } else if (name != "session_id" && name != "action") {
            EXPECT_EQ(property["type"].back(), "null") << name;
            EXPECT_EQ(property["type"].size(), 2u) << name;
        }
    }
    EXPECT_EQ(cj::write(properties["since"]), R"({"format":"uint64","minimum":0.0,"type":["integer","null"]})");
    EXPECT_EQ(cj::write(properties["tab_id"]), R"({"format":"int64","type":["integer","null"]})");
    EXPECT_EQ(cj::write(properties["budget"]),
              R"({"format":"uint32","maximum":262144.0,"minimum":4096.0,"type":["integer","null"]})");
    EXPECT_EQ(schema["definitions"]["DebugAction"]["enum"].size(), 24u);
    EXPECT_EQ(cj::write(schema["definitions"]["DebugRuleEffect"]["oneOf"][0]),
              R"({"additionalProperties":false,"properties":{"type":{"enum":["block"],"type":"string"}},)"
              R"("required":["type"],"type":"object"})");
    EXPECT_EQ(schema["definitions"]["DebugRuleEffect"]["oneOf"][2]["required"], json({"body", "status", "type"}));
    EXPECT_FALSE(schema["definitions"]["DebugRuleSpec"].contains("additionalProperties"));
    EXPECT_FALSE(schema["definitions"]["DebugJsonEdit"].contains("required"));
}

const std::string run =
    R"({"id":"run1","session_id":"s","tab_id":-1,"name":"n","url":"u","started_at":5,"state":"running",)"
    R"("requests":0,"operations":0,"errors":0,"dropped_requests":0,"dropped_operations":0,"dropped_console":0,)"
    R"("coverage":[],"next_since":0})";

std::string replace(const std::string& text, const std::string& key, const std::string& value) {
    auto v = json::parse(text);
    if (value.empty())
        v.erase(key);
    else
        v[key] = json::parse(value);
    return cj::write(v);
}

TEST(DebugCapture, RunsAndRequests) {
    auto r = read_both<tt::DebugRun>(run).value();
    EXPECT_EQ(r.tab_id, -1);
    EXPECT_EQ(cj::to_text(r), R"({"id":"run1","session_id":"s","tab_id":-1,"name":"n","url":"u","started_at":5.0,)"
                              R"("state":"running","requests":0,"operations":0,"errors":0,"dropped_requests":0,)"
                              R"("dropped_operations":0,"dropped_console":0,"coverage":[],"next_since":0})");
    std::vector<json> array(22, nullptr);
    for (std::size_t i = 0; i < 22; ++i) array[i] = json::parse(run)[std::string(cj::detail::field_names<tt::DebugRun>()[i])];
    auto full = cj::write(array);
    json short_array = json::parse(full);
    short_array.erase(short_array.size() - 1);
    json long_array = json::parse(full);
    long_array.push_back(1);
    check_cases<tt::DebugRun>({
        {replace(run, "tab_id", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {replace(run, "tab_id", "2.0"), "invalid type: floating point `2.0`, expected i64"},
        {replace(run, "next_since", ""), "missing field `next_since`"},
        {replace(run, "coverage", "[1]"), "invalid type: integer `1`, expected a string"},
        {replace(run, "environment", R"({"a":1})"), "invalid type: integer `1`, expected a string"},
        {replace(run, "storage", R"([1,{"b":null}])"), ""},
        {full, ""},
        {cj::write(short_array), "invalid length 21, expected struct DebugRun with 22 elements"},
        {cj::write(long_array), "invalid length 23, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct DebugRun"},
    });
    auto stored = read_both<tt::DebugRun>(replace(run, "storage", "null")).value();
    EXPECT_FALSE(stored.storage);

    const std::string request = R"({"id":"q","run_id":"run1","sequence":1,"started_at":1,"method":"GET","url":"u",)"
                                R"("state":"complete","request_body":{"state":"omitted"},"response_body":{"state":"available"}})";
    EXPECT_EQ(printed<tt::DebugRequest>(replace(request, "request_headers", R"({"b":"2","a":"1"})")),
              R"({"id":"q","run_id":"run1","sequence":1,"started_at":1.0,"method":"GET","url":"u","state":"complete",)"
              R"("request_headers":{"a":"1","b":"2"},"request_body":{"state":"omitted"},)"
              R"("response_body":{"state":"available"}})");
    EXPECT_EQ(printed<tt::DebugRequest>(
                  replace(replace(request, "integrity", R"({"metadata":"complete","url":"complete"})"), "from_cache",
                          "false")),
              R"({"id":"q","run_id":"run1","sequence":1,"started_at":1.0,"method":"GET","url":"u",)"
              R"("integrity":{"url":"complete","metadata":"complete"},"state":"complete","from_cache":false,)"
              R"("request_body":{"state":"omitted"},"response_body":{"state":"available"}})");
    check_cases<tt::DebugRequest>({
        {replace(request, "url", ""), "missing field `url`"},
        {replace(request, "status", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {replace(request, "timing", R"({"dns":"x"})"), "invalid type: string \"x\", expected f64"},
        {replace(request, "intervention", R"({"rule_id":"r","type":"mock","state":"applied","changes":[1]})"),
         "invalid type: integer `1`, expected a string"},
        {replace(request, "intervention", R"({"rule_id":"r","type":"mock"})"), "missing field `state`"},
        {replace(request, "request_body", R"({"state":"available","chars":-1})"),
         "invalid value: integer `-1`, expected u64"},
    });
}

TEST(DebugActivity, ReadByPositionAndWrittenByTheDaemon) {
    check_cases<tt::DebugActivity>({
        {R"(["idle",null,null,null,null,null,null])", ""},
        {R"(["idle"])", "invalid length 1, expected struct DebugActivity with 7 elements"},
        {R"({"state":"running","started_at":5.5})", "invalid type: floating point `5.5`, expected u64"},
    });
    EXPECT_EQ(cj::write(cj::to_value(tt::DebugActivity{.state = "idle"})), R"({"state":"idle"})");
}

const std::string page = R"({"at":1,"state":"loaded"})";
const std::string operation = R"({"id":"o","run_id":"run1","sequence":0,"method":"click","started_at":2,)"
                              R"("state":"done","request_ids":[],"console_ids":[],"truncated":false})";

TEST(DebugEvidenceRecords, PresenceAndWidths) {
    EXPECT_EQ(printed<tt::DebugPage>(page), R"({"at":1.0,"state":"loaded"})");
    EXPECT_EQ(printed<tt::DebugPage>(replace(replace(page, "fields", "[]"), "truncated", "false")),
              R"({"at":1.0,"state":"loaded","truncated":false,"fields":[]})");
    EXPECT_EQ(printed<tt::DebugOperation>(replace(operation, "before", "null")),
              R"({"id":"o","run_id":"run1","sequence":0,"method":"click","started_at":2.0,"state":"done",)"
              R"("request_ids":[],"console_ids":[],"truncated":false})");
    check_cases<tt::DebugOperation>({
        {replace(operation, "sequence", "3.0"), "invalid type: floating point `3.0`, expected u64"},
        {replace(operation, "sequence", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {replace(operation, "sequence", "18446744073709551615"), ""},
        {replace(operation, "truncated", "null"), "invalid type: null, expected a boolean"},
        {replace(operation, "truncated", ""), "missing field `truncated`"},
        {replace(operation, "after", R"({"at":1})"), "missing field `state`"},
        {replace(operation, "observations", "[]"), ""},
    });
    check_cases<tt::DebugConsole>({
        {R"({"id":"c","at":1,"level":"log","text":"t","count":3.0,"last_at":0})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"id":"c","at":1,"level":"log","text":"t","count":0,"last_at":0})", ""},
    });
    const std::string evidence = R"({"fields":[],"payloads":[],"links":[],"gaps":[],)"
                                 R"("changes":{"added":[],"removed":[],"truncated":false},"observations":[]})";
    EXPECT_EQ(printed<tt::DebugEvidence>(evidence), evidence);
    check_cases<tt::DebugEvidence>({
        {replace(evidence, "changes", "null"), "invalid type: null, expected struct DebugTextChanges"},
        {replace(evidence, "gaps", ""), "missing field `gaps`"},
        {replace(evidence, "gaps", "[1]"), "invalid type: integer `1`, expected a string"},
        {replace(evidence, "fields", R"([{"key":"k","label":"l","before":null}])"),
         "invalid type: null, expected struct DebugValue"},
        {replace(evidence, "changes", R"({"added":[],"removed":[],"truncated":null})"),
         "invalid type: null, expected a boolean"},
    });
    EXPECT_EQ(printed<tt::DebugValue>(R"({"state":"seen","value":null,"source":null,"at":7})"),
              R"({"state":"seen","at":7.0})");
    check_cases<tt::DebugDuplicate>({
        {R"(["d","GET","u",2,1,0,1,0,false,[],[],false])", ""},
        {R"(["d","GET","u",2.0,1,0,1,0,false,[],[],false])", "invalid type: floating point `2.0`, expected u64"},
        {R"(["d","GET","u",2,1,0,1,0,null,[],[],false])", "invalid type: null, expected a boolean"},
        {R"(["d","GET","u",2,1,0,1,0,false,[],[]])", "invalid length 11, expected struct DebugDuplicate with 12 elements"},
    });
}

TEST(DebugAnalysisRecords, PerformanceAndEndpoints) {
    const std::string performance =
        R"({"id":"p","document_key":"d","sequence":3,"time_origin":1000,"started_at":0.5,"observed_at":2,"url":"u",)"
        R"("navigation":"navigate","state":"final","early":false,"scope":"main","visibility":[],)"
        R"("visibility_truncated":false,"metrics":{"lcp":{"value":null,"state":"pending","reasons":[]},)"
        R"("cls":{"state":"final","reasons":["x"],"value":0.1}},"long_tasks":[],"long_tasks_truncated":false,"coverage":[]})";
    EXPECT_EQ(printed<tt::DebugPerformance>(performance),
              R"({"id":"p","document_key":"d","sequence":3,"time_origin":1000.0,"started_at":0.5,"observed_at":2.0,)"
              R"("url":"u","navigation":"navigate","state":"final","early":false,"scope":"main","visibility":[],)"
              R"("visibility_truncated":false,"metrics":{"cls":{"value":0.1,"state":"final","reasons":["x"]},)"
              R"("lcp":{"state":"pending","reasons":[]}},"long_tasks":[],"long_tasks_truncated":false,"coverage":[]})");
    check_cases<tt::DebugPerformance>({
        {replace(performance, "metrics", ""), "missing field `metrics`"},
        {replace(performance, "sequence", "3e0"), "invalid type: floating point `3.0`, expected u64"},
    });
    const std::string endpoint =
        R"({"id":"e","method":"GET","endpoint":"https://a/x","count":2,"failed":0,"http_errors":0,"pending":0,)"
        R"("interrupted":0,"statuses":{"404":1,"200":1},"slow":0,"timing_samples":0,"duration_ms":null,)"
        R"("transfer_bytes":0,"transfer_samples":0,"cached":0,"service_worker":0,"controlled":0,"replayed":0,)"
        R"("request_ids":[],"refs_truncated":false})";
    EXPECT_EQ(printed<tt::DebugEndpoint>(endpoint),
              R"({"id":"e","method":"GET","endpoint":"https://a/x","count":2,"failed":0,"http_errors":0,"pending":0,)"
              R"("interrupted":0,"statuses":{"200":1,"404":1},"slow":0,"timing_samples":0,"transfer_bytes":0.0,)"
              R"("transfer_samples":0,"cached":0,"service_worker":0,"controlled":0,"replayed":0,"request_ids":[],)"
              R"("refs_truncated":false})");
    check_cases<tt::DebugEndpoint>({
        {replace(endpoint, "duration_ms", R"({"min":1,"mean":1,"p50":1,"p95":1,"max":1})"), "missing field `total`"},
        {replace(endpoint, "count", "-2"), "invalid value: integer `-2`, expected u64"},
        {replace(endpoint, "cached", ""), "missing field `cached`"},
    });
    const std::string analysis = R"({"retained":1,"matched":1,"included":1,"excluded_controlled":0,"uncomparable":0,)"
                                 R"("groups":1,"suspected_extra_requests":0,"window_ms":4294967295,"slow_ms":1000,)"
                                 R"("coverage":[],"semantics":"s"})";
    check_cases<tt::DebugAnalysis>({
        {analysis, ""},
        {replace(analysis, "window_ms", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {replace(analysis, "semantics", ""), "missing field `semantics`"},
    });
}

const std::string rule_own = R"("id":"r1","state":"active","hits":0,"failures":0,"created_at":3)";

TEST(DebugResults, RulesRecordingsAndTheWholeResult) {
    EXPECT_EQ(printed<tt::DebugResult>(R"({"session_id":"s","analysis":null,"output":null})", cj::Style::Pretty),
              "{\n  \"session_id\": \"s\"\n}");
    EXPECT_EQ(printed<tt::DebugResult>(R"({"rules":[],"session_id":"s","next_offset":0,"capabilities":"x"})",
                                       cj::Style::Pretty),
              "{\n  \"session_id\": \"s\",\n  \"rules\": [],\n  \"next_offset\": 0,\n  \"capabilities\": \"x\"\n}");
    const std::string definition_first =
        R"({"effect":{"type":"block"},"comment":1,)" + match + "," + rule_own + R"(,"name":"n"})";
    const std::string own_first = "{" + rule_own + R"(,"name":"n",)" + match + R"(,"effect":{"type":"block"}})";
    auto a = read_both<tt::DebugResult>(R"({"session_id":"s","rules":[)" + definition_first + "]}").value();
    auto b = read_both<tt::DebugResult>(R"({"session_id":"s","rules":[)" + own_first + "]}").value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(cj::to_text((*a.rules)[0]), R"({"name":"n","match":{"url":"https://a/*"},"effect":{"type":"block"},)"
                                          R"("id":"r1","state":"active","hits":0,"failures":0,"created_at":3.0})");
    auto rules = [](const std::string& rule) { return R"({"session_id":"s","rules":[)" + rule + "]}"; };
    check_cases<tt::DebugResult>({
        {"{}", "missing field `session_id`"},
        {R"({"session_id":null})", "invalid type: null, expected a string"},
        {R"({"session_id":"s","next_offset":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"session_id":"s","next_offset":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {rules(R"({"state":"active"})"), "missing field `id`"},
        {rules("{" + rule_own + R"(,"effect":{"type":"block"}})"), "missing field `match`"},
        {rules("{" + rule_own + "," + match + R"(,"effect":{}})"), "missing field `type`"},
        {rules(R"(["r1"])"), "invalid type: sequence, expected struct DebugRule"},
        {R"({"session_id":"s","duplicates":[{"id":"d"}]})", "missing field `method`"},
        {R"({"session_id":"s","recording":{"version":7,"saved_at":1,"run":)" +
             replace(run, "next_since", "") + R"(,"requests":[],"operations":[],"console":[],"pages":[]}})",
         "missing field `next_since`"},
        {"[null]", "invalid length 1, expected struct DebugResult with 24 elements"},
    });
    auto twice = cj::from_text<tt::DebugResult>(rules("{" + rule_own + R"(,"id":"r2"})"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `id`");
    auto definition_twice = cj::from_text<tt::DebugResult>(rules("{" + rule_own + "," + match + "," + match + "}"));
    ASSERT_FALSE(definition_twice);
    EXPECT_EQ(definition_twice.error().message, "duplicate field `match`");
    // The definition members set aside keep the order they were written in.
    auto written_order = cj::from_text<tt::DebugResult>(rules("{" + rule_own + R"(,"times":-1,"match":5,"effect":{"type":"block"}})"));
    ASSERT_FALSE(written_order);
    EXPECT_EQ(written_order.error().message, "invalid value: integer `-1`, expected u32");

    const std::string recording = R"({"version":0,"saved_at":1,"run":)" + run +
                                  R"(,"requests":[],"operations":[],"console":[],"pages":[],"rules":null})";
    EXPECT_EQ(printed<tt::DebugRecording>(recording),
              R"({"version":0,"saved_at":1.0,"run":)" + printed<tt::DebugRun>(run) +
                  R"(,"requests":[],"operations":[],"console":[],"pages":[]})");
}

}  // namespace
