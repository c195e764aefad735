// Recorded traces: classification, the envelope and step decoding with the fault each input
// reports first, and the written form of both versions.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

struct TraceCase {
    std::string text;
    std::string error;  // empty: classifies
};

std::expected<tt::RecordedTrace, std::string> classify(const std::string& text) {
    auto value = cj::parse(text);
    EXPECT_TRUE(value) << text;
    if (!value) return std::unexpected(std::string("unparsable"));
    return tt::RecordedTrace::classify_value(*value);
}

void check(const std::vector<TraceCase>& cases) {
    for (const auto& c : cases) {
        auto r = classify(c.text);
        if (c.error.empty())
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
        else if (!r)
            EXPECT_EQ(r.error(), c.error) << c.text;
        else
            ADD_FAILURE() << "classified: " << c.text;
    }
}

const std::string v3_head = R"("version":3,"recorded_at":"t","stopped_by":"user_finish","entry":{"start_url":"u"},)"
                            R"("recorder":{"tolva":"0.4.1","vom":1},"states":[])";
std::string v3(const std::string& more) { return "{" + v3_head + more + "}"; }
std::string v3_step(const std::string& step) { return v3(R"(,"steps":[)" + step + "]"); }
std::string v2(const std::string& more) { return R"({"recorded_at":"t","entry":{"start_url":"u"},"pages":[])" + more + "}"; }
std::string v2_step(const std::string& step) { return v2(R"(,"steps":[)" + step + "]"); }

const std::string v3_common = R"("id":1,"state":"s1","result":{"state":"s2"})";
const std::string v2_common = R"("id":1,"page":"p1")";

TEST(TraceClassification, VersionAndLegacyMembers) {
    check({
        {"{}", "ambiguous or unparseable trace"},
        {"[]", "ambiguous or unparseable trace"},
        {R"("trace")", "ambiguous or unparseable trace"},
        {R"({"version":"3"})", "ambiguous or unparseable trace"},
        {R"({"version":2,"pages":[]})", "unsupported trace version 2"},
        {R"({"version":7})", "unsupported trace version 7"},
        {R"({"version":3,"pages":null})", "trace v3 must not include legacy pages[]"},
        {R"({"version":3.0,"states":[]})", "trace v2 must not include states[]; set version: 3 for Trace v3"},
        {R"({"version":-3,"states":[]})", "trace v2 must not include states[]; set version: 3 for Trace v3"},
        {R"({"version":3})", "missing field `recorded_at`"},
        {R"({"version":3,"recorded_at":"t","stopped_by":"cli_stop","entry":["u"],"steps":[]})",
         "missing field `recorder`"},
        {v3(R"(,"steps":[],"note":1)"), "unknown field `note`, expected one of `version`, `purpose`, `started_at`, "
                                        "`recorded_at`, `stopped_by`, `entry`, `recorder`, `states`, `steps`"},
        {v3(R"(,"steps":[],"trace_version":3)"), "unknown field `trace_version`, expected one of `version`, "
                                                 "`purpose`, `started_at`, `recorded_at`, `stopped_by`, `entry`, "
                                                 "`recorder`, `states`, `steps`"},
        {v2(R"(,"steps":[],"note":1,"version":3.0,"recorder":5,"trace_version":2)"), ""},
        {R"({"version":3.0,"recorded_at":"t","entry":{"start_url":"u"},"pages":[],"steps":[]})", ""},
    });
}

TEST(TraceEnvelope, FieldRules) {
    auto with = [](const std::string& key, const std::string& value) {
        auto object = cj::parse(v3(R"(,"steps":[])")).value();
        object[key] = nlohmann::json::parse(value);
        return cj::write(object);
    };
    check({
        {with("stopped_by", R"({"cli_stop":null})"), ""},
        {with("stopped_by", R"("finished")"), "unknown variant `finished`, expected `user_finish` or `cli_stop`"},
        {with("stopped_by", R"({"user_finish":{}})"), "invalid type: map, expected unit"},
        {with("purpose", "null"), ""},
        {with("recorded_at", "null"), "invalid type: null, expected a string"},
        {with("recorder", R"({"tolva":"x","vom":-1})"), "invalid value: integer `-1`, expected u32"},
        {with("recorder", R"({"tolva":"x","vom":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
        {with("entry", "[]"), "invalid length 0, expected struct TraceEntry with 1 element"},
        {with("entry", R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
        {with("entry", "5"), "invalid type: integer `5`, expected struct TraceEntry"},
        {with("states", R"([{"id":"s1","url":"u"}])"), "missing field `body`"},
        {with("states", R"([["s1","u"]])"), "invalid length 2, expected struct TraceStateV3 with 5 elements"},
        {with("states", R"([["s1","u",null,"b"]])"), ""},
        {with("states", R"([{"id":"s1","url":"u","body":"b","truncated":null}])"),
         "invalid type: null, expected a boolean"},
        {with("steps", "null"), "invalid type: null, expected a sequence"},
    });
}

TEST(TraceSteps, Version3FaultOrder) {
    check({
        {v3_step(R"({"op":"scroll",)" + v3_common + R"(,"anything":[1,{"x":null}]})"), ""},
        {v3_step(R"({"op":"switch_tab",)" + v3_common + "}"), ""},
        {v3_step(R"({"op":"Click",)" + v3_common + "}"),
         "unknown variant `Click`, expected one of `navigate`, `switch_tab`, `click`, `hover`, `fill`, `select`, "
         "`press`, `scroll`"},
        {v3_step(R"({"op":1})"), "invalid type: integer `1`, expected variant identifier"},
        {v3_step(R"({"state":"s1"})"), "missing field `op`"},
        {v3_step(R"({"op":"click"})"), "missing field `target`"},
        {v3_step(R"({"op":"fill","commit":5,"target":{}})"), "invalid type: integer `5`, expected string or map"},
        {v3_step(R"({"op":"fill","target":{},"value":"v",)" + v3_common + "}"), "missing field `commit`"},
        {v3_step(R"({"op":"fill","target":{},"value":"v","commit":{"enter":null},)" + v3_common + "}"), ""},
        {v3_step(R"({"op":"fill","target":{},"value":"v","commit":{"enter":{}},)" + v3_common + "}"), ""},
        {v3_step(R"({"op":"fill","target":{},"value":"v","commit":"Enter",)" + v3_common + "}"),
         "unknown variant `Enter`, expected one of `enter`, `suggestion`, `blur`"},
        {v3_step(R"({"op":"fill","target":{},"value":"v","commit":"blur","redacted":null,)" + v3_common + "}"),
         "invalid type: null, expected a boolean"},
        {v3_step(R"({"op":"select","target":{},"selection":null,)" + v3_common + "}"),
         "invalid type: null, expected a sequence"},
        {v3_step(R"({"op":"select","target":{},"selection":[["a"]],)" + v3_common + "}"), ""},
        {v3_step(R"({"op":"select","target":{},"selection":[[]],)" + v3_common + "}"),
         "invalid length 0, expected struct SelectedOptionV3 with 2 elements"},
        {v3_step(R"({"op":"click","target":["r","b",null,null,false,1],)" + v3_common + "}"),
         "invalid length 6, expected 5 elements in sequence"},
        {v3_step(R"({"op":"click","target":null,)" + v3_common + "}"),
         "invalid type: null, expected struct TargetDescriptorV3"},
        {v3_step(R"({"op":"navigate","to":"u","cause":"link","id":4294967296,"state":"s","result":{"state":"s"}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {v3_step(R"({"op":"navigate","to":"u","cause":"link","id":3.0,"state":"s","result":{"state":"s"}})"),
         "invalid type: floating point `3.0`, expected u32"},
        {v3_step(R"({"op":"navigate","to":"u","cause":"link","id":1,"state":"s","result":{}})"),
         "missing field `state`"},
        {v3_step(R"(["click"])"), "invalid type: sequence, expected struct variant StepV3::Click"},
        {v3_step("[]"), "missing field `op`"},
        {v3_step(R"("click")"), "invalid type: string \"click\", expected internally tagged enum StepV3"},
        {v3_step(R"({"op":"press","key":"a","modifiers":[{"ctrl":1}],)" + v3_common + "}"),
         "invalid type: integer `1`, expected unit"},
        {v3_step(R"({"op":"press","key":"a","modifiers":[{}],)" + v3_common + "}"),
         "invalid value: map, expected map with a single key"},
        // Two members are refused before the first is looked at, whatever it holds.
        {v3_step(R"({"op":"press","key":"a","modifiers":[{"Shift":null,"alt":null}],)" + v3_common + "}"),
         "invalid value: map, expected map with a single key"},
        {v3_step(R"({"op":"press","key":"a","modifiers":[{"ctrl":1,"alt":null}],)" + v3_common + "}"),
         "invalid value: map, expected map with a single key"},
        {v3_step(R"({"op":"press","key":"a","modifiers":["Shift"],)" + v3_common + "}"),
         "unknown variant `Shift`, expected one of `alt`, `ctrl`, `meta`, `shift`"},
        {v3_step(R"({"op":"press","key":"a","modifiers":[null],)" + v3_common + "}"),
         "invalid type: null, expected string or map"},
        {v3_step(R"({"op":"press","key":"a","modifiers":"shift",)" + v3_common + "}"),
         "invalid type: string \"shift\", expected a sequence"},
    });
}

TEST(TraceSteps, Version2FaultOrder) {
    check({
        {v2_step(R"({"op":"scroll",)" + v2_common + "}"),
         "unknown variant `scroll`, expected one of `navigate`, `click`, `hover`, `fill`, `select`, `press`"},
        {v2_step(R"({"op":3})"), "invalid type: integer `3`, expected variant identifier"},
        {v2_step("true"), "invalid type: boolean `true`, expected internally tagged enum StepV2"},
        {v2_step(R"(["click"])"), "invalid type: sequence, expected struct variant StepV2::Click"},
        {v2_step(R"({"op":"fill"})"), "missing field `target`"},
        {v2_step(R"({"op":"fill","target":{"tag":"input"}})"), "missing field `value`"},
        {v2_step(R"({"op":"navigate","to":5})"), "invalid type: integer `5`, expected a string"},
        {v2_step(R"({"op":"navigate","to":"u"})"), "missing field `id`"},
        {v2_step(R"({"op":"navigate","to":"u","id":-1,"page":"p"})"), "invalid value: integer `-1`, expected u32"},
        {v2_step(R"({"op":"navigate","to":"u","id":true,"page":"p"})"), "invalid type: boolean `true`, expected u32"},
        {v2_step(R"({"op":"click","target":null,)" + v2_common + "}"),
         "invalid type: null, expected struct TargetDescriptorV2"},
        {v2_step(R"({"op":"fill","target":{"tag":"i"},"value":"v","redacted":1,)" + v2_common + "}"),
         "invalid type: integer `1`, expected a boolean"},
        {v2_step(R"({"op":"select","target":{"tag":"s"},"selection":[{}],)" + v2_common + "}"),
         "missing field `value`"},
        {v2_step(R"({"op":"click","target":{"tag":"a"},"effect":{},)" + v2_common + "}"),
         "missing field `navigated_to`"},
        {v2_step(R"({"op":"click","target":{"tag":"a"},"effect":["u","v"],)" + v2_common + "}"),
         "invalid length 2, expected 1 element in sequence"},
        {v2_step(R"({"op":"click","target":[null,null,"a",null,null],)" + v2_common + "}"),
         "invalid length 5, expected struct TargetDescriptorV2 with 6 elements"},
        {v2_step(R"({"op":"click","target":[null,null,"a",null,null,null,null],)" + v2_common + "}"),
         "invalid length 7, expected 6 elements in sequence"},
        {v2_step(R"({"op":"click","target":{"ref":"e1"},)" + v2_common + "}"), "missing field `tag`"},
        {v2_step(R"({"op":"press","key":"k","modifiers":[{"ctrl":{}}],)" + v2_common + "}"), ""},
    });
}

std::string pretty(const std::string& text) {
    auto trace = classify(text);
    EXPECT_TRUE(trace) << (trace ? "" : trace.error());
    return trace ? cj::to_text(*trace, cj::Style::Pretty) : "";
}

TEST(TraceWriting, Version2KeepsItsOrderAndDropsWhatItDoesNotKnow) {
    auto text = pretty(
        R"({"steps":[{"page":"p1","target":[null,"Save","button",null,null,null],"id":1,"op":"click","cause":"link"},)"
        R"({"op":"press","id":2,"page":"p1","key":"Enter","modifiers":["shift","alt"],"target":null},)"
        R"({"op":"fill","id":3,"page":"p1","target":{"tag":"input"},"value":"x","redacted":false,"effect":["u"]}],)"
        R"("purpose":null,"pages":[{"id":"p1","url":"u","title":null}],"entry":["u"],"recorded_at":"t","started_at":"s"})");
    EXPECT_EQ(text, R"({
  "recorded_at": "t",
  "started_at": "s",
  "entry": {
    "start_url": "u"
  },
  "pages": [
    {
      "id": "p1",
      "url": "u"
    }
  ],
  "steps": [
    {
      "op": "click",
      "id": 1,
      "page": "p1",
      "target": {
        "name": "Save",
        "tag": "button"
      }
    },
    {
      "op": "press",
      "id": 2,
      "page": "p1",
      "key": "Enter",
      "modifiers": [
        "shift",
        "alt"
      ]
    },
    {
      "op": "fill",
      "id": 3,
      "page": "p1",
      "effect": {
        "navigated_to": "u"
      },
      "target": {
        "tag": "input"
      },
      "value": "x",
      "redacted": false
    }
  ]
})");
}

TEST(TraceWriting, Version3LeavesOutDefaultsAndWritesTheGenericValueSorted) {
    const std::string text =
        v3(R"(,"states":[{"id":"s1","url":"u","body":"@vom 1","truncated":false}],"steps":[)"
           R"({"op":"fill","target":{"unmatched":false},"value":"v","commit":{"suggestion":{}},"redacted":false,)" +
           v3_common +
           R"(},{"op":"select","target":["e1"],)" + v3_common +
           R"(},{"op":"press","key":"a","modifiers":[],"target":{"unmatched":true},)" + v3_common + "}]");
    auto written = pretty(text);
    EXPECT_EQ(written, R"({
  "version": 3,
  "recorded_at": "t",
  "stopped_by": "user_finish",
  "entry": {
    "start_url": "u"
  },
  "recorder": {
    "tolva": "0.4.1",
    "vom": 1
  },
  "states": [
    {
      "id": "s1",
      "url": "u",
      "body": "@vom 1"
    }
  ],
  "steps": [
    {
      "op": "fill",
      "id": 1,
      "state": "s1",
      "result": {
        "state": "s2"
      },
      "target": {},
      "value": "v",
      "commit": "suggestion"
    },
    {
      "op": "select",
      "id": 1,
      "state": "s1",
      "result": {
        "state": "s2"
      },
      "target": {
        "ref": "e1"
      }
    },
    {
      "op": "press",
      "id": 1,
      "state": "s1",
      "result": {
        "state": "s2"
      },
      "key": "a",
      "modifiers": [],
      "target": {
        "unmatched": true
      }
    }
  ]
})");
    auto trace = classify(text).value();
    const auto& step = std::get<tt::TraceV3>(trace.value).steps[0];
    EXPECT_EQ(cj::write(cj::to_value(step)),
              R"({"commit":"suggestion","id":1,"op":"fill","result":{"state":"s2"},"state":"s1","target":{},"value":"v"})");
    std::string array;
    cj::Writer writer(array, cj::Style::Pretty);
    writer.begin_array();
    tt::StepV3::write_pretty(writer, tt::StepV3{.common = {.id = 7, .state = "a", .result = {"b"}},
                                                .op = tt::StepV3::Scroll{}});
    writer.end_array();
    EXPECT_EQ(array, "[\n  {\n    \"op\": \"scroll\",\n    \"id\": 7,\n    \"state\": \"a\",\n    \"result\": {\n"
                     "      \"state\": \"b\"\n    }\n  }\n]");
}

TEST(TraceDecoding, LeavesTheCallersValueAlone) {
    auto value = cj::parse(v3_step(R"({"op":"fill","target":{},"value":"v","commit":{"enter":{}},)" + v3_common +
                                   "}"))
                     .value();
    auto before = value;
    ASSERT_TRUE(tt::RecordedTrace::classify_value(value));
    EXPECT_EQ(value, before);
}

}  // namespace
