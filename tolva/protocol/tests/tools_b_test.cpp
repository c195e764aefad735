/*
 * Checks how the protocol's tool records cross the JSON boundary: text is read into typed values,
 * unsuitable text must give an exact error message, and values must write an exact text. read_ok
 * covers accepted text, check_cases pairs texts with their expected messages, and expect_written
 * compares output and then reads it back as text and as a generic value. Beside these, a few
 * helper functions are tested directly: chunk checks, scope and version checks, and the sorting of
 * help targets. The tests share constant JSON fixtures that are spliced or copied but not changed,
 * so they can run in any order. Member order matters throughout, because the written text and the
 * array form both follow declaration order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/debug.hpp"
#include "tolva/protocol/tools/evaluate.hpp"
#include "tolva/protocol/tools/extract.hpp"
#include "tolva/protocol/tools/help.hpp"
#include "tolva/protocol/tools/record.hpp"
#include "tolva/protocol/tools/screenshot.hpp"
#include "tolva/protocol/tools/snapshot.hpp"
#include "tolva/protocol/tools/transfer.hpp"
#include "tolva/protocol/tools/video.hpp"

#include "common/tests/json_read_both.hpp"

// Records are built with designated initializers naming only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tt = tolva::protocol::tools;
namespace cj = common::json;
using nlohmann::json;

namespace {

using common::json::testing::Case;
using common::json::testing::check_cases;
using common::json::testing::read_both;

// Returns a plain T so that callers can inspect members in one expression. A fatal ASSERT cannot
// be used in a function that returns a value, so a failed read is recorded with EXPECT and a
// default T is handed back. After such a failure the caller's later expectations may fail too; the
// first message, which carries the text and the error, is the one to look at.
template <class T>
T read_ok(const std::string& text) {
    // T appears only in the return type, so callers have to name it, as in
    // read_ok<tt::SnapshotResult>(...).
    auto r = read_both<T>(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
    return r ? *r : T{};
}

// Text keeps declaration order; the text, and the generic value, read back to the same value.
template <class T>
void expect_written(const T& value, const std::string& text) {
    // The comparison is byte for byte, so a reordered member, an extra space or an optional
    // written as null fails here, even where the value would still read back equal.
    EXPECT_EQ(cj::to_text(value), text);
    auto back = cj::from_text<T>(text);
    // A fatal failure leaves only this helper, not the calling test. It has to stop here because
    // the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == value) << text;
    // The generic value sorts members by name and so loses declaration order. Reading it back
    // shows that the reader finds members by name and not by position.
    auto from_value = cj::from_value<T>(cj::to_value(value));
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_TRUE(*from_value == value) << text;
}

// One complete dialog entry, spliced into the dialogs array of a snapshot result. It is a bare
// object, so the surrounding text supplies the brackets.
const std::string dialog = R"({"tab_id":7,"type":"confirm","message":"Sure?","handled":"dismissed","sequence":3})";

// ---- snapshot, observe, HTML ----

TEST(SnapshotRecords, ResultPresenceAndWidths) {
    // Just the three required members. What is left out takes its default: no observation id,
    // truncated false and an empty dialog list. An empty text and a count of 0 are valid values
    // and do not count as missing.
    auto bare = read_ok<tt::SnapshotResult>(R"({"text": "", "ref_count": 0, "tab_id": 7})");
    EXPECT_FALSE(bare.observation_id);
    EXPECT_FALSE(bare.truncated);
    EXPECT_TRUE(bare.dialogs.empty());
    EXPECT_EQ(bare.tab_id, 7);

    // Here the optional members are filled in. The tab id is signed, so -2 has to come through
    // unchanged, while ref_count in the cases below is unsigned and refuses -1.
    auto full = read_ok<tt::SnapshotResult>(R"({"observation_id":"o1","text":"@e1 button","ref_count":1,)"
                                            R"("tab_id":-2,"truncated":true,"dialogs":[)" + dialog + "]}");
    // The size is asserted fatally because the next line indexes the first dialog.
    ASSERT_EQ(full.dialogs.size(), 1u);
    EXPECT_EQ(full.dialogs[0].type, tt::DialogType::Confirm);
    EXPECT_EQ(full.tab_id, -2);

    // ref_count holds 0 to 4294967295, so 4294967296 is the first value too large. Members with a
    // default may be left out but may not be null, as dialogs and truncated show. In the array
    // form, four values are enough because the last two, truncated and dialogs, have defaults;
    // three values stop before tab_id and fail, and a seventh is refused. An unknown member such
    // as future is skipped.
    check_cases<tt::SnapshotResult>({
        {R"({"text":"x","ref_count":-1,"tab_id":7})", "invalid value: integer `-1`, expected u32"},
        {R"({"text":"x","ref_count":4294967296,"tab_id":7})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"text":"x","ref_count":1.5,"tab_id":7})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"text":"x","ref_count":1,"tab_id":7,"dialogs":null})", "invalid type: null, expected a sequence"},
        {R"({"text":"x","ref_count":1,"tab_id":7,"truncated":null})", "invalid type: null, expected a boolean"},
        {R"({"ref_count":1,"tab_id":7})", "missing field `text`"},
        {R"({"text":"x","ref_count":1,"tab_id":7,"text":"y"})", "duplicate field `text`"},
        {R"({"text":"x","ref_count":1,"tab_id":7,"future":{"a":[1]}})", ""},
        {R"([null,"x",1,7])", ""},
        {R"([null,"x",1])", "invalid length 3, expected struct SnapshotResult with 6 elements"},
        {R"([null,"x",1,7,false,[],9])", "invalid length 7, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct SnapshotResult"},
    });
}

// Covers the two nested optional reports of an observe result. For both, presence is tracked apart
// from content, so a report that is there but empty must not look like one that is absent.
TEST(SnapshotRecords, ObserveResultProbes) {
    // A null hover_probe and a debug member that is left out both read as unset.
    auto none = read_ok<tt::ObserveResult>(R"({"text":"t","ref_count":0,"tab_id":1,"hover_probe":null})");
    EXPECT_FALSE(none.hover_probe);
    EXPECT_FALSE(none.debug);

    // An empty object still makes debug present. Its surface_probes list falls back to empty when
    // left out, although the cases below refuse null for it.
    auto empty_debug = read_ok<tt::ObserveResult>(R"({"text":"t","ref_count":0,"tab_id":1,"debug":{}})");
    ASSERT_TRUE(empty_debug.debug);
    EXPECT_TRUE(empty_debug.debug->surface_probes.empty());

    // Two probes cover both shapes: the first has a trigger point and no confidence, the second
    // has a null trigger point and a confidence.
    auto probed = read_ok<tt::ObserveResult>(
        R"({"next_cursor":"c2","text":"t","ref_count":0,"tab_id":1,)"
        R"("hover_probe":{"performed":true,"revealed_content":false},)"
        R"("debug":{"surface_probes":[{"trigger_backend_node_id":-5,"trigger_point":{"x":10,"y":20.5},)"
        R"("trigger_action":"click","sub_items":["a","b"]},)"
        R"({"trigger_backend_node_id":6,"trigger_point":null,"trigger_action":"hover","sub_items":[],"confidence":"low"}]}})");
    EXPECT_EQ(probed.next_cursor, "c2");
    ASSERT_TRUE(probed.hover_probe);
    EXPECT_TRUE(probed.hover_probe->performed);
    ASSERT_EQ(probed.debug->surface_probes.size(), 2u);
    const auto& first = probed.debug->surface_probes[0];
    // A fatal check, since the coordinates below are read through the optional. The x value is
    // written as the integer 10 and must arrive as the floating point 10.0.
    ASSERT_TRUE(first.trigger_point);
    EXPECT_EQ(first.trigger_point->x, 10.0);
    EXPECT_EQ(first.trigger_point->y, 20.5);
    EXPECT_EQ(first.trigger_backend_node_id, -5);
    EXPECT_FALSE(probed.debug->surface_probes[1].trigger_point);
    EXPECT_EQ(probed.debug->surface_probes[1].confidence, "low");

    // Errors deep inside the record come out with the plain inner message and no path to the
    // member. The fourth case leaves out trigger_point as well, yet the complaint is about
    // sub_items, so the point may be omitted. Once the point is given, both coordinates are
    // needed, as the last case shows.
    check_cases<tt::ObserveResult>({
        {R"({"text":"t","ref_count":0,"tab_id":1,"hover_probe":{"performed":true}})",
         "missing field `revealed_content`"},
        {R"({"text":"t","ref_count":0,"tab_id":1,"hover_probe":true})",
         "invalid type: boolean `true`, expected struct HoverProbeReport"},
        {R"({"text":"t","ref_count":0,"tab_id":1,"debug":{"surface_probes":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"text":"t","ref_count":0,"tab_id":1,"debug":{"surface_probes":[{"trigger_backend_node_id":1,"trigger_action":"x"}]}})",
         "missing field `sub_items`"},
        {R"({"text":"t","ref_count":0,"tab_id":1,"debug":{"surface_probes":[{"trigger_backend_node_id":1,"trigger_action":"x","sub_items":[],"trigger_point":{"x":1}}]}})",
         "missing field `y`"},
    });
}

// Exercises both 64-bit limits. byte_size is unsigned, so 18446744073709551615, which is 2^64 - 1,
// must survive without passing through a double, which could not hold it exactly. tab_id is
// signed, so 9223372036854775808, which is 2^63, is one more than it can hold.
TEST(SnapshotRecords, GetHtmlResult) {
    auto r = read_ok<tt::GetHtmlResult>(R"({"html":"<p>","byte_size":18446744073709551615,"tab_id":3})");
    EXPECT_EQ(r.byte_size, 18446744073709551615ull);
    EXPECT_FALSE(r.truncated);
    check_cases<tt::GetHtmlResult>({
        {R"({"html":"<p>","tab_id":3})", "missing field `byte_size`"},
        {R"({"html":"<p>","byte_size":-1,"tab_id":3})", "invalid value: integer `-1`, expected u64"},
        {R"({"html":"<p>","byte_size":1,"tab_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
    });
}

// Shows which members are written when they are not set: plain booleans such as debug_surfaces
// appear as false, while unset optionals are left out. C++ requires designated initializers in
// declaration order, so the initializers here list the members in the same order as the expected
// text; moving a member in the struct affects both.
TEST(SnapshotRecords, ParamsWriting) {
    expect_written(tt::ObserveParams{.session_id = "s"}, R"({"session_id":"s","debug_surfaces":false,"probe_hover":false})");
    expect_written(tt::ObserveParams{.cursor = "c", .session_id = "s", .tab_id = 4, .max_depth = 3, .max_tokens = 900,
                                     .debug_surfaces = true, .probe_hover = true},
                   R"({"cursor":"c","session_id":"s","tab_id":4,"max_depth":3,"max_tokens":900,)"
                   R"("debug_surfaces":true,"probe_hover":true})");
    expect_written(tt::SnapshotParams{.session_id = "s"}, R"({"session_id":"s"})");
    // A max_depth of 0 is a set value and must be written; testing it for truth in place of
    // presence would drop it. The token count is the largest 32-bit unsigned value.
    expect_written(tt::SnapshotParams{.session_id = "s", .tab_id = -1, .max_depth = 0, .max_tokens = 4294967295u},
                   R"({"session_id":"s","tab_id":-1,"max_depth":0,"max_tokens":4294967295})");
    expect_written(tt::GetHtmlParams{.session_id = "s", .ref = "@e3", .max_bytes = 10},
                   R"({"session_id":"s","ref":"@e3","max_bytes":10})");
    // Sent as a generic value: members in ascending byte order of their names.
    EXPECT_EQ(cj::write(cj::to_value(tt::ObserveParams{.cursor = "c", .session_id = "s"})),
              R"({"cursor":"c","debug_surfaces":false,"probe_hover":false,"session_id":"s"})");
}

// ---- screenshots ----

TEST(ScreenshotRecords, Results) {
    // Width and height are plain numbers that fall back to 0 when absent, so a reader of this
    // record cannot tell a missing size from a size of 0. The capture id is optional and stays
    // unset.
    auto bare = read_ok<tt::ScreenshotResult>(R"({"image_base64":"AAAA","format":"png","tab_id":2})");
    EXPECT_EQ(bare.width, 0u);
    EXPECT_EQ(bare.height, 0u);
    EXPECT_FALSE(bare.capture_id);
    EXPECT_TRUE(bare.dialogs.empty());
    // A result can report why there is no capture and still carry the view's size. The image
    // member is then an empty string, but it is present in the text.
    auto view_only = read_ok<tt::ScreenshotResult>(
        R"({"capture_unavailable":"canvas tainted","image_base64":"","width":800,"height":600,"format":"jpeg","tab_id":2})");
    EXPECT_EQ(view_only.capture_unavailable, "canvas tainted");
    EXPECT_FALSE(view_only.capture_id);

    // The members behind scope, without the outer braces, so that each case can put its own scope
    // in front and close the object itself. It must not begin with a comma, because the scope
    // prefixes already end with one.
    const std::string full = R"("capture_id":"c","width":1,"height":2,"format":"png","tab_id":3,"byte_size":9)";
    auto no_scope = read_ok<tt::ScreenshotFullPageResult>("{" + full + "}");
    EXPECT_FALSE(no_scope.scope);
    // An explicit null scope means the same as no scope at all.
    EXPECT_FALSE(read_ok<tt::ScreenshotFullPageResult>(R"({"scope":null,)" + full + "}").scope);
    EXPECT_EQ(read_ok<tt::ScreenshotFullPageResult>(R"({"scope":"current",)" + full + "}").scope,
              tt::ScreenshotScope::Current);
    // An enum value can also be written as a map with one key, the variant name, and null as its
    // value. The cases below show that a map with no key or with two keys is refused.
    EXPECT_EQ(read_ok<tt::ScreenshotFullPageResult>(R"({"scope":{"follow":null},)" + full + "}").scope,
              tt::ScreenshotScope::Follow);
    // Variant names are matched with regard to case, so Follow is refused where follow is
    // accepted. A number is neither of the two accepted shapes and gets a type error instead of a
    // variant error.
    check_cases<tt::ScreenshotFullPageResult>({
        {R"({"scope":"all",)" + full + "}", "unknown variant `all`, expected `follow` or `current`"},
        {R"({"scope":"Follow",)" + full + "}", "unknown variant `Follow`, expected `follow` or `current`"},
        {R"({"scope":{},)" + full + "}", "invalid value: map, expected map with a single key"},
        {R"({"scope":{"follow":null,"current":null},)" + full + "}", "invalid value: map, expected map with a single key"},
        {R"({"scope":1,)" + full + "}", "invalid type: integer `1`, expected string or map"},
        {R"({"capture_id":"c","width":1,"height":2,"format":"png","tab_id":3})", "missing field `byte_size`"},
    });
    // None of the three members has a default, so two array values are too few. This differs from
    // the snapshot result, where a tail of defaulted members may be cut off.
    check_cases<tt::ScreenshotReadParams>({
        {R"({"session_id":"s","capture_id":"c"})", "missing field `offset`"},
        {R"(["s","c",0])", ""},
        {R"(["s","c"])", "invalid length 2, expected struct ScreenshotReadParams with 3 elements"},
    });
    check_cases<tt::ScreenshotReleaseParams>({{R"({"session_id":"s"})", "missing field `capture_id`"}});
    // eof has to be stated in a screenshot read result. A reply without it is an error and is not
    // taken as "more to come".
    check_cases<tt::ScreenshotReadResult>({{R"({"data_base64":"","next_offset":0})", "missing field `eof`"}});
}

TEST(ScreenshotRecords, ParamsWriting) {
    expect_written(tt::ScreenshotFullPageParams{.session_id = "s"}, R"({"session_id":"s"})");
    // scope is declared ahead of session_id, so it leads the text although it is optional.
    expect_written(tt::ScreenshotFullPageParams{.scope = tt::ScreenshotScope::Current, .session_id = "s", .tab_id = 1,
                                                .timeout_ms = 120000},
                   R"({"scope":"current","session_id":"s","tab_id":1,"timeout_ms":120000})");
    expect_written(tt::ScreenshotParams{.session_id = "s", .ref = "e2"}, R"({"session_id":"s","ref":"e2"})");
    // Initialized by position, so the declaration order session_id, capture_id, offset is part of
    // what this line relies on. Both ids are strings, and swapping them would compile.
    expect_written(tt::ScreenshotReadParams{"s", "c", 262144}, R"({"session_id":"s","capture_id":"c","offset":262144})");
}

// Feeds a reply and the caller's own position to the chunk check. A good chunk decodes to at least
// one byte, its next_offset equals offset plus the decoded length, it stays within byte_size, and
// eof is true exactly when next_offset reaches byte_size. For example, 3 bytes at offset 7 of 10
// end at 10 and must say eof.
TEST(ScreenshotRecords, ChunkRules) {
    // "AAAA" is 3 bytes, "AA==" is 1 byte.
    struct ChunkCase {
        // The first three fields are what the reply claims, in the order in which the loop passes
        // them as one braced value.
        std::string data;
        std::uint64_t next_offset;
        bool eof;
        // The offset the caller asked for. It does not come from the reply, so the reply's
        // next_offset can be held against it.
        std::uint64_t offset;
        // The total size the caller expects for the whole capture.
        std::uint64_t byte_size;
        bool ok;
    };
    // The last entry is the overflow trap. Adding 3 to 18446744073709551615 wraps to 2 in 64 bits,
    // which equals the claimed next_offset, and 2 is below byte_size with eof false. A check built
    // on the plain sum would accept it.
    const std::vector<ChunkCase> cases = {
        {"AAAA", 3, false, 0, 10, true},
        {"AAAA", 10, true, 7, 10, true},
        {"AAAA", 10, false, 7, 10, false},  // last chunk must say eof
        {"AAAA", 6, true, 3, 10, false},    // eof before the end
        {"", 0, false, 0, 10, false},       // empty chunk
        {"AAAA", 4, false, 0, 10, false},   // next_offset is not offset + length
        {"AAAA", 13, true, 10, 12, false},  // beyond byte_size
        {"AA=A", 1, false, 0, 10, false},   // not base64
        {"AA==", 1, true, 0, 1, true},
        {"AAAA", 2, false, 18446744073709551615ull, 18446744073709551615ull, false},  // would wrap
    };
    // The refusals in this table share one message, so the message does not tell which rule
    // failed. The data and both offsets are printed to identify the entry.
    for (const auto& c : cases) {
        auto r = tt::check_screenshot_chunk({c.data, c.next_offset, c.eof}, c.offset, c.byte_size);
        EXPECT_EQ(r.has_value(), c.ok) << c.data << " " << c.offset << " " << c.next_offset;
        // The error is read only when the check really refused. If it wrongly accepted the chunk,
        // the expectation above has already reported that, and there is no error to read.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "incomplete or invalid screenshot chunk");
        }
    }
    // Builds the longest permitted text. Its 349528 characters form 87382 groups of four, or
    // 262146 bytes, and the two pads written at the end take off 2, which leaves 262144.
    std::string max(tt::SCREENSHOT_CHUNK_MAX_BASE64, 'A');
    max[max.size() - 1] = '=';
    max[max.size() - 2] = '=';
    // 349528 characters with two pads decode to exactly 262144 bytes.
    auto largest = tt::check_screenshot_chunk({max, 262144, true}, 0, 262144);
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->size(), 262144u);
    // One more group makes the text longer than the limit and also leaves the pads in the middle,
    // where they are not valid base64. The expected message is the one about size, so the length
    // limit is reported ahead of a decoding failure.
    auto longer = tt::check_screenshot_chunk({max + "AAAA", 262147, true}, 0, 262147);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), "screenshot chunk exceeds 256 KiB");
}

// A caller that asks for the current scope must see that scope confirmed in the result. The same
// result object is stepped through three states: no scope, Follow, then Current.
TEST(ScreenshotRecords, ScopeAcknowledgement) {
    // A fresh result has no scope, as when the reply did not mention one. For a request for
    // Current, silence is refused just like a wrong answer.
    tt::ScreenshotFullPageResult result;
    const std::string refused = "extension did not acknowledge --scope current; update the extension";
    EXPECT_EQ(tt::check_scope_acknowledged(tt::ScreenshotScope::Current, result).error(), refused);
    // With Follow reported, a request for Current still fails, a request for Follow passes, and a
    // request that named no scope passes as well.
    result.scope = tt::ScreenshotScope::Follow;
    EXPECT_EQ(tt::check_scope_acknowledged(tt::ScreenshotScope::Current, result).error(), refused);
    EXPECT_TRUE(tt::check_scope_acknowledged(tt::ScreenshotScope::Follow, result));
    EXPECT_TRUE(tt::check_scope_acknowledged(std::nullopt, result));
    result.scope = tt::ScreenshotScope::Current;
    EXPECT_TRUE(tt::check_scope_acknowledged(tt::ScreenshotScope::Current, result));
}

// ---- extraction ----

std::string extract_result(const std::string& coverage, const std::string& rows = "[]",
                           const std::string& tail = "") {
    // Builds a complete extraction result around the parts a case wants to vary. coverage and rows
    // are JSON texts that go in as they are. tail lands right before the closing brace, so it must
    // be empty or begin with a comma, as in ,"targets":null.
    return R"({"schema_version":1,"kind":"table","tab_id":4,)"
           R"("source":{"page_url":"https://a/","frame_url":"https://a/","frame_id":"F","title":"T","captured_at":"now"},)"
           R"("columns":[{"key":"title","name":"Title","header_path":[],"name_source":"header"},)"
           R"({"key":"url","name":"URL","header_path":["Links","URL"],"name_source":"generated"}],)"
           R"("rows":)" + rows + R"(,"row_sources":[],"spans":[],"coverage":)" + coverage + R"(,"warnings":[])" + tail +
           "}";
}

// A valid coverage object for the cases that vary something else. It claims 0 returned rows even
// where a case supplies two; the record is read all the same, so the count is not compared with
// the rows.
const std::string coverage_ok = R"({"scope":"loaded_dom","rows_returned":0,"truncated":false,"dataset_complete":"unknown"})";

// A table cell has three states that must stay apart: a string, which may be empty, a null, and no
// cell at all. The two rows below contain each of them.
TEST(ExtractRecords, ResultModel) {
    auto table = read_ok<tt::ExtractResult>(extract_result(coverage_ok, R"([{"title":"","url":null},{"url":"x"}])"));
    EXPECT_FALSE(table.targets);
    ASSERT_EQ(table.rows.size(), 2u);
    // find is tested before it is followed, because it yields a false value for a missing cell, as
    // the check on the second row shows.
    ASSERT_TRUE(table.rows[0].find("title"));
    // Compared with an optional that holds an empty string, because an empty cell must not turn
    // into a null one.
    EXPECT_EQ(table.rows[0].find("title")->value, std::optional<std::string>(""));
    ASSERT_TRUE(table.rows[0].find("url"));
    EXPECT_EQ(table.rows[0].find("url")->value, std::nullopt);
    EXPECT_FALSE(table.rows[1].find("title"));
    // Cells are held in ascending key order, whatever order they arrived in.
    auto reordered = read_ok<tt::ExtractResult>(extract_result(coverage_ok, R"([{"url":"u","title":"t"}])"));
    // The expected row is spelled with title first while the text had url first, so equality here
    // depends on the cells having been sorted.
    EXPECT_EQ(reordered.rows[0], (tt::ExtractRow{{"title", "t"}, {"url", "u"}}));
    EXPECT_FALSE(table.coverage.stop_reason);
    EXPECT_FALSE(table.coverage.declared_rows);
    EXPECT_FALSE(table.coverage.declared_columns);
    EXPECT_EQ(table.columns[1].header_path, (std::vector<std::string>{"Links", "URL"}));
    EXPECT_EQ(table.columns[1].name_source, tt::ExtractNameSource::Generated);

    // Goes through the tail argument to add the optional targets list. The table read above had
    // none, and its targets member stayed unset.
    auto discover = read_ok<tt::ExtractResult>(extract_result(
        coverage_ok, "[]",
        R"(,"targets":[{"target_id":"t1","kind":"list","name":"Results","frame_url":"u","frame_id":"f","columns":["a"]}])"));
    ASSERT_TRUE(discover.targets);
    EXPECT_EQ((*discover.targets)[0].kind, tt::ExtractTargetKind::List);

    // Null cells are kept as null when written again, not dropped.
    EXPECT_EQ(cj::write(cj::to_value(table)["rows"]), R"([{"title":"","url":null},{"url":"x"}])");
    // The full record goes through the generic value and must compare equal, which covers the
    // nested columns, source and coverage as well as the rows.
    auto again = cj::from_value<tt::ExtractResult>(cj::to_value(table));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, table);

    // A cell accepts a string or null and nothing is converted to text, so 5 and true are errors.
    // The coverage scope is an enum without a default and refuses null. A negative declared_rows
    // is accepted, so that count is signed. A null targets member is accepted like an absent one.
    check_cases<tt::ExtractResult>({
        {extract_result(coverage_ok, R"([{"n":5}])"), "invalid type: integer `5`, expected a string"},
        {extract_result(coverage_ok, R"([{"n":true}])"), "invalid type: boolean `true`, expected a string"},
        {extract_result(coverage_ok, R"([["a"]])"), "invalid type: sequence, expected a map"},
        {extract_result(R"({"scope":"loaded_dom","rows_returned":0,"truncated":false,"dataset_complete":"complete"})"),
         "unknown variant `complete`, expected `unknown` or `incomplete`"},
        {extract_result(R"({"scope":"viewport","rows_returned":0,"truncated":false,"dataset_complete":"unknown"})"),
         "unknown variant `viewport`, expected `loaded_dom`"},
        {extract_result(R"({"scope":null,"rows_returned":0,"truncated":false,"dataset_complete":"unknown"})"),
         "invalid type: null, expected string or map"},
        {extract_result(R"({"scope":"loaded_dom","rows_returned":0,"truncated":false,"dataset_complete":"unknown",)"
                        R"("stop_reason":"max_rows","declared_rows":-1,"declared_columns":3})"),
         ""},
        {extract_result(coverage_ok, "[]", R"(,"targets":null)"), ""},
        {R"({"schema_version":1,"kind":"table","tab_id":4})", "missing field `source`"},
    });
}

TEST(ExtractRecords, FieldsAndParams) {
    // name is left out in all three cases and no error mentions it, so it is optional, while read
    // is required. The last case uses the map form of the enum, whose key attribute is a variant
    // name and has nothing to do with the member attribute beside it.
    check_cases<tt::ExtractField>({
        {R"({"key":"k","selector":":scope"})", "missing field `read`"},
        {R"({"key":"k","selector":"a","read":"html"})", "unknown variant `html`, expected one of `text`, `href`, `attribute`"},
        {R"({"key":"k","selector":"a","read":{"attribute":null},"attribute":"data-id"})", ""},
    });
    // The two fields cover both ways of reading: the first takes text and leaves name and
    // attribute unset, the second names the attribute to read. The unset ones must not show up in
    // the text below.
    tt::ExtractParams params{.session_id = "s", .action = tt::ExtractAction::List, .target_id = "t1",
                             .item_selector = "li",
                             .fields = std::vector<tt::ExtractField>{
                                 {.key = "title", .selector = "h2", .read = tt::ExtractSourceKind::Text},
                                 {.key = "id", .name = "Id", .selector = ":scope",
                                  .read = tt::ExtractSourceKind::Attribute, .attribute = "data-id"}},
                             .max_rows = 500, .timeout_ms = 5000};
    expect_written(params, R"({"session_id":"s","action":"list","target_id":"t1","item_selector":"li","fields":[)"
                           R"({"key":"title","selector":"h2","read":"text"},)"
                           R"({"key":"id","name":"Id","selector":":scope","read":"attribute","attribute":"data-id"}],)"
                           R"("max_rows":500,"timeout_ms":5000})");
    expect_written(tt::ExtractParams{.session_id = "s", .action = tt::ExtractAction::Discover},
                   R"({"session_id":"s","action":"discover"})");
    check_cases<tt::ExtractParams>({{R"({"session_id":"s","action":"scan"})",
                                     "unknown variant `scan`, expected one of `discover`, `table`, `list`"}});
}

// ---- evaluate, console, network ----

TEST(EvaluateRecords, Results) {
    auto thrown = read_ok<tt::EvaluateResult>(
        R"({"ok":false,"tab_id":1,"error":{"text":"ReferenceError: x","line":0,"column":0}})");
    EXPECT_FALSE(thrown.ok);
    ASSERT_TRUE(thrown.error);
    EXPECT_EQ(thrown.error->line, 0);
    EXPECT_EQ(thrown.error->column, 0);

    // A null value leaves the member unset, so code that uses this record cannot tell a script
    // that returned null from one that returned nothing.
    EXPECT_FALSE(read_ok<tt::EvaluateResult>(R"({"ok": true, "tab_id": 1, "value": null})").value);
    auto array = read_ok<tt::EvaluateResult>(R"({"ok": true, "tab_id": 1, "value": [1, "a", {"b": true}]})");
    ASSERT_TRUE(array.value);
    EXPECT_EQ(*array.value, json::parse(R"([1, "a", {"b": true}])"));
    // These values are false or empty in many languages but are still results. The check is on
    // whether value is set, not on what it holds.
    for (const char* v : {"0", "false", "\"\"", "{}", "-1.5"})
        EXPECT_TRUE(read_ok<tt::EvaluateResult>(std::string(R"({"ok":true,"tab_id":1,"value":)") + v + "}").value) << v;
    // The outer record keeps declaration order, but the free-form value inside is a json object
    // that sorts its keys, so z and a change places. The empty dialogs list is written too, unlike
    // an unset optional.
    expect_written(tt::EvaluateResult{.ok = true, .tab_id = 1, .value = json::parse(R"({"z":1,"a":[false]})")},
                   R"({"ok":true,"tab_id":1,"value":{"a":[false],"z":1},"dialogs":[]})");

    check_cases<tt::EvaluateResult>({
        {R"({"ok":false,"tab_id":1,"error":{"line":1}})", "missing field `text`"},
        {R"({"ok":"yes","tab_id":1})", "invalid type: string \"yes\", expected a boolean"},
    });
}

TEST(EvaluateRecords, ConsoleAndNetwork) {
    // Both list results may arrive without entries and then hold an empty list; next_since has no
    // default, as the cases further down show.
    auto empty = read_ok<tt::ConsoleResult>(R"({"tab_id": 1, "next_since": 0})");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_FALSE(empty.truncated);
    EXPECT_TRUE(read_ok<tt::NetworkResult>(R"({"tab_id": 1, "next_since": 0})").entries.empty());

    // Picks edge values on purpose: the largest 64-bit sequence, a null line, a timestamp written
    // as an integer but stored as floating point, and a stack frame with no members.
    auto console = read_ok<tt::ConsoleResult>(
        R"({"tab_id":1,"entries":[{"sequence":18446744073709551615,"kind":"exception","level":"error","text":"boom",)"
        R"("line":null,"timestamp":1700000000000,"stack_trace":[{"function_name":"f","line":3},{}]}],"next_since":5,"truncated":true})");
    ASSERT_EQ(console.entries.size(), 1u);
    const auto& entry = console.entries[0];
    EXPECT_EQ(entry.kind, tt::ConsoleEntryKind::Exception);
    EXPECT_FALSE(entry.line);
    EXPECT_EQ(entry.timestamp, 1700000000000.0);
    ASSERT_EQ(entry.stack_trace.size(), 2u);
    EXPECT_EQ(entry.stack_trace[0].line, 3);
    // An empty object must read as a default frame, so no member of a stack frame is required.
    EXPECT_EQ(entry.stack_trace[1], tt::ConsoleStackFrame{});

    // A failed request has no HTTP status. The member stays unset and does not become 0.
    auto failure = read_ok<tt::NetworkEntry>(R"({"sequence":2,"kind":"failure","error_text":"net::ERR_FAILED"})");
    EXPECT_EQ(failure.kind, tt::NetworkEntryKind::Failure);
    EXPECT_FALSE(failure.status);

    check_cases<tt::ConsoleEntry>({
        {R"({"sequence":1,"kind":"console","text":"x"})", "missing field `level`"},
        {R"({"sequence":1,"kind":"info","level":"log","text":"x"})",
         "unknown variant `info`, expected one of `console`, `exception`, `log`"},
        {R"({"sequence":1,"kind":"log","level":"log","text":"x"})", ""},
    });
    check_cases<tt::NetworkEntry>({
        {R"({"sequence":2,"kind":"response","status":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"sequence":2,"kind":"request"})", "unknown variant `request`, expected `response` or `failure`"},
    });
    // A bad entry makes the whole result fail. One unreadable item is not skipped to save the rest
    // of the list.
    check_cases<tt::ConsoleResult>({
        {R"({"tab_id":1})", "missing field `next_since`"},
        {R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"bad","level":"l","text":"t"}]})",
         "unknown variant `bad`, expected one of `console`, `exception`, `log`"},
    });
}

// The options of these calls are optionals, so leaving one out and setting it to false are
// different requests on the wire. include_stack and await_promise are therefore written when they
// are false, and left out when they are unset.
TEST(EvaluateRecords, ParamsWriting) {
    expect_written(tt::ConsoleParams{.session_id = "s"}, R"({"session_id":"s"})");
    expect_written(tt::ConsoleParams{.session_id = "s", .since = 10, .limit = 200, .include_stack = false},
                   R"({"session_id":"s","since":10,"limit":200,"include_stack":false})");
    expect_written(tt::NetworkParams{.session_id = "s", .max_text_chars = 4096},
                   R"({"session_id":"s","max_text_chars":4096})");
    expect_written(tt::EvaluateParams{.session_id = "s", .expression = "1+1"},
                   R"({"session_id":"s","expression":"1+1"})");
    expect_written(tt::EvaluateParams{.session_id = "s", .expression = "p", .tab_id = 2, .await_promise = false,
                                      .return_by_value = true, .timeout_ms = 30000},
                   R"({"session_id":"s","expression":"p","tab_id":2,"await_promise":false,"return_by_value":true,)"
                   R"("timeout_ms":30000})");
}

// ---- transfers, upload, download ----

TEST(TransferRecords, ReadingRules) {
    // Here a missing eof means false. The Chunk record below and the screenshot read result demand
    // it, so the records cannot stand in for each other.
    EXPECT_FALSE(read_ok<tt::TransferChunkResult>(R"({"next_offset":7})").eof);
    check_cases<tt::TransferChunkParams>({
        {R"({"offset":0,"data_base64":""})", "missing field `transfer_id`"},
        {R"({"transfer_id":"tr_1","offset":0,"offset":1,"data_base64":""})", "duplicate field `offset`"},
        {R"({"transfer_id":5,"offset":0,"data_base64":""})", "invalid type: integer `5`, expected a string"},
        {R"(["tr_1",0])", "invalid length 2, expected struct TransferChunkParams with 3 elements"},
        {R"(["tr_1",0,""])", ""},
        {R"({"transfer_id":"tr_1","offset":-1,"data_base64":""})", "invalid value: integer `-1`, expected u64"},
    });
    // The reader goes by how a number is written. 1e3 equals 1000 but is a floating point literal
    // in JSON, so an integer member refuses it, and the message shows it as 1000.0. A size of 0 is
    // accepted at this level.
    check_cases<tt::TransferBeginParams>({
        {R"({"session_id":"s","name":"a.pdf","byte_size":0})", ""},
        {R"({"session_id":"s","name":"a.pdf","byte_size":1e3})", "invalid type: floating point `1000.0`, expected u64"},
    });
    check_cases<tt::TransferBeginResult>({
        {R"({"transfer_id":"tr_1","chunk_size":524288})", ""},
        {R"({"transfer_id":"tr_1","chunk_size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
    });
    // Eight base64 characters with two pads stand for 4 bytes, which agrees with the next_offset
    // of 4. The members come in a different order from the declaration, which the object form
    // allows.
    check_cases<tt::Chunk>({
        {R"({"data_base64":"","next_offset":0})", "missing field `eof`"},
        {R"({"data_base64":"JVBERg==","eof":true,"next_offset":4})", ""},
    });
    check_cases<tt::TransferIdParams>({{"{}", "missing field `transfer_id`"}});
    check_cases<tt::TransferReleaseResult>({{R"({"released":false})", ""}});
}

TEST(TransferRecords, Writing) {
    expect_written(tt::TransferChunkResult{.next_offset = 524288}, R"({"next_offset":524288,"eof":false})");
    // An empty string in an optional counts as set, so data_base64 is written as an empty string
    // here, while the line above leaves it out.
    expect_written(tt::TransferChunkResult{.next_offset = 3, .eof = true, .data_base64 = ""},
                   R"({"next_offset":3,"eof":true,"data_base64":""})");
    expect_written(tt::TransferReadyResult{"tr_1", 0}, R"({"transfer_id":"tr_1","byte_size":0})");
    // The record has ten members but three are written, because the others are optionals that were
    // not set.
    expect_written(tt::DownloadResult{.tab_id = 1, .suggested_filename = "a.pdf", .byte_size = 5},
                   R"({"tab_id":1,"suggested_filename":"a.pdf","byte_size":5})");
}

// Two compatibility rules meet in this record: the default mode is left out when writing, and ref_
// is accepted as a second name for ref when reading. Both make the written text differ from a text
// that was read successfully.
TEST(TransferRecords, UploadParamsModeAndRefAlias) {
    tt::UploadParams input{.session_id = "s", .ref = "@e4", .files = {{.transfer_id = "tr_1", .name = "a.txt"}}};
    expect_written(input, R"({"session_id":"s","ref":"@e4","files":[{"transfer_id":"tr_1","name":"a.txt"}]})");
    // The explicit default is read as Input and then disappears on writing. This goes through
    // to_text and not expect_written because the output is meant to differ from the input.
    auto explicit_input =
        read_ok<tt::UploadParams>(R"({"session_id":"s","files":[{"transfer_id":"t","name":"n"}],"mode":"input"})");
    EXPECT_EQ(explicit_input.mode, tt::UploadMode::Input);
    EXPECT_EQ(cj::to_text(explicit_input), R"({"session_id":"s","files":[{"transfer_id":"t","name":"n"}]})");

    // Drop is not the default, so the mode has to be written. If it were left out, the reader
    // would fall back to Input and the request would change its meaning.
    tt::UploadParams drop{.session_id = "s",
                          .selector = "#drop",
                          .tab_id = 9,
                          .files = {{.transfer_id = "tr_1", .name = "a", .staged_path = "/stage/a"}},
                          .mode = tt::UploadMode::Drop,
                          .timeout_ms = 1000};
    expect_written(drop, R"({"session_id":"s","selector":"#drop","tab_id":9,)"
                         R"("files":[{"transfer_id":"tr_1","name":"a","staged_path":"/stage/a"}],"mode":"drop","timeout_ms":1000})");

    // The alias works for reading alone; the record is written with the name ref.
    auto alias = read_ok<tt::UploadParams>(R"({"session_id":"s","ref_":"e1","files":[]})");
    EXPECT_EQ(alias.ref, "e1");
    EXPECT_EQ(cj::to_text(alias), R"({"session_id":"s","ref":"e1","files":[]})");

    // Giving both ref and ref_ is a duplicate, reported under the name ref whichever spelling came
    // second. mode may be left out of an object but may not be null. The array form is stricter
    // than the object form: five values end at files and fail, although mode and timeout_ms could
    // be left out by name, so all seven have to be there.
    check_cases<tt::UploadParams>({
        {R"({"session_id":"s"})", "missing field `files`"},
        {R"({"files":[]})", "missing field `session_id`"},
        {R"({"session_id":"s","files":[],"mode":"paste"})", "unknown variant `paste`, expected `input` or `drop`"},
        {R"({"session_id":"s","files":[],"mode":null})", "invalid type: null, expected string or map"},
        {R"({"session_id":"s","files":[{"transfer_id":"t"}]})", "missing field `name`"},
        {R"({"session_id":"s","ref":"e1","ref_":"e2","files":[]})", "duplicate field `ref`"},
        {R"({"session_id":"s","files":[],"unknown":1})", ""},
        {R"(["s",null,null,null,[]])", "invalid length 5, expected struct UploadParams with 7 elements"},
        {R"(["s",null,null,null,[],"input",null])", ""},
        {R"(["s",null,null,null,[],"drop",1,"e9"])", "invalid length 8, expected fewer elements in array"},
        {R"(["s",null,null,null])", "invalid length 4, expected struct UploadParams with 7 elements"},
        {R"("s")", "invalid type: string \"s\", expected struct UploadParams"},
    });
}

// The ref_ alias applies here as well. The array form again needs its full length, seven values,
// with null standing in for each unset optional at the end.
TEST(TransferRecords, DownloadParamsAndResult) {
    auto alias = read_ok<tt::DownloadParams>(R"({"session_id":"s","ref_":"@e2","max_byte_size":1})");
    EXPECT_EQ(alias.ref, "@e2");
    tt::DownloadParams forwarded{.session_id = "s", .ref = "@e2", .browser_relative_dir = "Ferrule/tr_1",
                                 .max_byte_size = 536870912};
    expect_written(forwarded,
                   R"({"session_id":"s","ref":"@e2","browser_relative_dir":"Ferrule/tr_1","max_byte_size":536870912})");
    // Here the alias comes before the real name, the reverse of the upload case, and the duplicate
    // is still reported as ref.
    check_cases<tt::DownloadParams>({
        {R"({"session_id":"s","ref_":"a","ref":"b"})", "duplicate field `ref`"},
        {R"({"session_id":"s","timeout_ms":-5})", "invalid value: integer `-5`, expected u32"},
        {R"(["s","@e2",null,4])", "invalid length 4, expected struct DownloadParams with 7 elements"},
        {R"(["s","@e2",null,4,null,null,null])", ""},
    });

    // The file is located by browser_path and there is no transfer id, so a reader of this record
    // must not count on the id being set.
    auto result = read_ok<tt::DownloadResult>(
        R"({"tab_id":1,"suggested_filename":"a.pdf","byte_size":10,"mime":"application/pdf","browser_path":"/d/a.pdf"})");
    EXPECT_FALSE(result.transfer_id);
    EXPECT_EQ(result.browser_path, "/d/a.pdf");
    // A quoted number is not converted, so a byte_size of "1" is a type error. The array form
    // needs exactly ten values: nine and eleven both fail, each with its own wording.
    check_cases<tt::DownloadResult>({
        {R"({"tab_id":1,"byte_size":10})", "missing field `suggested_filename`"},
        {R"({"tab_id":1,"suggested_filename":"a"})", "missing field `byte_size`"},
        {R"({"tab_id":1,"suggested_filename":"a","byte_size":1,"extra":[1]})", ""},
        {R"({"tab_id":1,"tab_id":2,"suggested_filename":"a","byte_size":1})", "duplicate field `tab_id`"},
        {R"({"tab_id":1,"suggested_filename":"a","byte_size":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"tab_id":1,"suggested_filename":"a","byte_size":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"tab_id":1,"suggested_filename":"a","byte_size":1,"mime":3})", "invalid type: integer `3`, expected a string"},
        {R"([1,null,null,"a",1,null,null,null,null,null])", ""},
        {R"([1,null,null,"a",1,null,null,null,null])", "invalid length 9, expected struct DownloadResult with 10 elements"},
        {R"([1,null,null,"a",1,null,null,null,null,null,null])", "invalid length 11, expected fewer elements in array"},
        {R"("a.pdf")", "invalid type: string \"a.pdf\", expected struct DownloadResult"},
    });
    // A null optional member reads as absent and is then left out; a negative tab id survives.
    auto nulls = read_ok<tt::DownloadResult>(R"({"tab_id":-3,"suggested_filename":"a","byte_size":0,"mime":null,"transfer_id":null})");
    EXPECT_FALSE(nulls.mime);
    EXPECT_EQ(cj::to_text(nulls), R"({"tab_id":-3,"suggested_filename":"a","byte_size":0})");
}

// The capability object is examined as raw JSON and not read into a record first. It must hold
// background_pdf as a real boolean true and max_byte_size as an integer of the right size. Input
// of a wrong shape yields false and not an error.
TEST(TransferRecords, BackgroundPdfCapabilities) {
    struct CapCase {
        const char* text;
        bool allows;
    };
    // The size in the accepted rows is 33554432, or 32 * 1024 * 1024, and one less is refused. The
    // same number written as 33554432.0 is refused too, because it is a floating point value. The
    // array and null rows show that the function must check for an object before it looks up
    // members.
    for (const auto& c : std::vector<CapCase>{
             {R"({"background_pdf":true,"max_byte_size":33554432})", true},
             {R"({"background_pdf":true,"max_byte_size":33554432,"other":1})", true},
             {R"({"background_pdf":true,"max_byte_size":33554431})", false},
             {R"({"background_pdf":true,"max_byte_size":33554432.0})", false},
             {R"({"background_pdf":"true","max_byte_size":33554432})", false},
             {R"({"background_pdf":false,"max_byte_size":33554432})", false},
             {R"({"max_byte_size":33554432})", false},
             {R"({"background_pdf":true})", false},
             {R"([true,33554432])", false},
             {"null", false},
         })
        EXPECT_EQ(tt::allows_background_pdf(json::parse(c.text)), c.allows) << c.text;
    // The parsed rows store the size as an unsigned integer, while the C++ literal here is stored
    // as a signed one. The function has to accept both kinds, so a test for unsigned alone would
    // fail on this line.
    EXPECT_TRUE(tt::allows_background_pdf(json{{"background_pdf", true}, {"max_byte_size", 33554432}}));
}

// ---- video ----

const std::string recording =
    R"({"recording_id":"vid_0123456789abcdef0123456789abcdef","session_id":"s","tab_id":3,"title":"Page",)"
    R"("state":"ready","quality":"clear","created_at":1,"expires_at":86400001,"max_duration_ms":60000,)"
    R"("duration_ms":5000,"byte_size":1024,"width":1920,"height":1080,"frames":150,"dropped_frames":0,"exported":false})";

// The action member selects which alternative of the variant is filled, and the remaining members
// are then read by that alternative's rules.
TEST(VideoRecords, Params) {
    auto list = read_ok<tt::VideoParams>(R"({"action":"list"})");
    EXPECT_EQ(list.action(), tt::VideoAction::List);
    EXPECT_FALSE(std::get<tt::VideoParams::List>(list.value).browser);

    // action stands behind members that belong to the chosen alternative. The reader therefore
    // cannot depend on seeing it first and has to hold on to the earlier members until the action
    // is known.
    auto read = read_ok<tt::VideoParams>(R"({"browser":"b","offset":262144,"action":"read","recording_id":"r","capability":"c"})");
    // Fatal, because std::get throws when the variant holds another alternative.
    ASSERT_EQ(read.action(), tt::VideoAction::Read);
    const auto& r = std::get<tt::VideoParams::Read>(read.value);
    EXPECT_EQ(r.browser, "b");
    EXPECT_EQ(r.offset, 262144u);

    // In the array form the first value is the action, and the lengths in the messages do not
    // count it: status with two more values is reported as length 2 of 3. list alone fails there,
    // although its browser may be left out in an object. The action must be a plain string; the
    // map form that other enums accept is refused. Repeating a known member is an error, but an
    // unknown one may repeat.
    check_cases<tt::VideoParams>({
        {R"({"browser":"b"})", "missing field `action`"},
        {R"({"action":"pause"})",
         "unknown variant `pause`, expected one of `start`, `capabilities`, `list`, `status`, `stop`, `read`, "
         "`discard`, `exported`"},
        {R"({"action":"status","browser":"b","recording_id":"r"})", "missing field `capability`"},
        {R"(["status","b","r"])", "invalid length 2, expected struct variant VideoParams::Status with 3 elements"},
        {R"(["stop","b","r","c"])", ""},
        {R"(["list"])", "invalid length 0, expected struct variant VideoParams::List with 1 element"},
        {R"({"action":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"action":{"list":null}})", "invalid type: map, expected variant identifier"},
        {R"([])", "missing field `action`"},
        {R"({"action":"start","session_id":"s","max_duration_ms":60000,"quality":"hd","request_id":"q"})",
         "unknown variant `hd`, expected `standard` or `clear`"},
        {R"({"action":"start","session_id":"s","max_duration_ms":-1,"quality":"clear","request_id":"q"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"action":"start","session_id":"s","quality":"clear","request_id":"q"})", "missing field `max_duration_ms`"},
        {R"({"action":"read","browser":"b","recording_id":"r","capability":"c"})", "missing field `offset`"},
        {R"({"action":"list","action":"stop"})", "duplicate field `action`"},
        {R"({"action":"capabilities","browser":"b","browser":"c"})", "duplicate field `browser`"},
        {R"({"action":"list","extra":1,"extra":2})", ""},
        {R"("list")", "invalid type: string \"list\", expected internally tagged enum VideoParams"},
    });
}

TEST(VideoRecords, ParamsWriting) {
    // This one value is written in both ways below: directly, with action first and then
    // declaration order, and through a generic value, where session_id moves to the end.
    tt::VideoParams start{tt::VideoParams::Start{.session_id = "s", .max_duration_ms = 60000,
                                                 .quality = tt::VideoQuality::Standard,
                                                 .request_id = "9b2f5c1e-7a4d-4f3b-8c2e-1d0a9b8c7d6e"}};
    expect_written(start, R"({"action":"start","session_id":"s","max_duration_ms":60000,"quality":"standard",)"
                          R"("request_id":"9b2f5c1e-7a4d-4f3b-8c2e-1d0a9b8c7d6e"})");
    // Built as a generic value before sending: members sorted by name, the tag among them.
    EXPECT_EQ(cj::write(cj::to_value(start)),
              R"({"action":"start","max_duration_ms":60000,"quality":"standard",)"
              R"("request_id":"9b2f5c1e-7a4d-4f3b-8c2e-1d0a9b8c7d6e","session_id":"s"})");
    expect_written(tt::VideoParams{tt::VideoParams::Capabilities{}}, R"({"action":"capabilities"})");
    expect_written(tt::VideoParams{tt::VideoParams::Capabilities{.browser = "b", .session_id = "s"}},
                   R"({"action":"capabilities","browser":"b","session_id":"s"})");
    // The inner braces fill the group browser, recording_id and capability, which the read action
    // below shares and extends with an offset. In the text these members lie flat beside action,
    // without a nested object.
    expect_written(tt::VideoParams{tt::VideoParams::Exported{{"b", "r", "c"}}},
                   R"({"action":"exported","browser":"b","recording_id":"r","capability":"c"})");
    expect_written(tt::VideoParams{tt::VideoParams::Read{{"b", "r", "c"}, 7}},
                   R"({"action":"read","browser":"b","recording_id":"r","capability":"c","offset":7})");
}

// The fixture doubles as expected output, so its members have to stay in declaration order and
// without spaces.
TEST(VideoRecords, RecordingAndResults) {
    auto rec = read_ok<tt::VideoRecording>(recording);
    EXPECT_EQ(rec.state, tt::RecordingState::Ready);
    EXPECT_EQ(rec.quality, tt::VideoQuality::Clear);
    EXPECT_FALSE(rec.started_at);
    EXPECT_FALSE(rec.completeness);
    expect_written(rec, recording);  // the absent optionals stay out

    // Sets optionals that the fixture leaves out, to find where they land. Searching for a
    // fragment that includes the next member's name proves the position without repeating the
    // whole record.
    rec.started_at = 2;
    rec.completeness = tt::Completeness::Partial;
    rec.stop_reason = "max_duration";
    EXPECT_NE(cj::to_text(rec).find(R"("started_at":2,"max_duration_ms")"), std::string::npos);
    EXPECT_NE(cj::to_text(rec).find(R"("stop_reason":"max_duration","completeness":"partial","exported")"),
              std::string::npos);

    // Returns the fixture with one member replaced or, for a key such as completeness, added.
    // value is itself JSON text, so a string needs its own quotes inside the raw literal. The
    // result comes out with sorted keys, which is harmless because objects are read by name.
    auto with = [&](const std::string& key, const std::string& value) {
        auto v = json::parse(recording);
        v[key] = json::parse(value);
        return cj::write(v);
    };
    check_cases<tt::VideoRecording>({
        {with("state", R"("paused")"),
         "unknown variant `paused`, expected one of `starting`, `recording`, `finalizing`, `ready`, `failed`"},
        {with("completeness", R"("done")"), "unknown variant `done`, expected `complete` or `partial`"},
        {with("width", "-1"), "invalid value: integer `-1`, expected u32"},
        {with("exported", "null"), "invalid type: null, expected a boolean"},
        {with("error", "null"), ""},
    });

    // The recording is nested as an object between browser and capability. Unlike many records
    // here, a grant has no array form, and the second case below refuses one with a type error.
    auto grant = read_ok<tt::CachedGrant>(R"({"browser":"inst-1","recording":)" + recording + R"(,"capability":"cap"})");
    EXPECT_EQ(grant.browser, "inst-1");
    EXPECT_EQ(grant.capability, "cap");
    check_cases<tt::CachedGrant>({
        {R"({"recording":)" + recording + R"(,"capability":"cap"})", "missing field `browser`"},
        {R"(["inst-1",)" + recording + R"(,"cap"])", "invalid type: sequence, expected struct CachedGrant"},
        {R"({"browser":"b","capability":"cap"})", "missing field `recording`"},
    });
    // A listing names the browser once, and its items carry just a recording and a capability.
    auto listing = read_ok<tt::Listing>(R"({"browser":"b","recordings":[{"recording":)" + recording +
                                        R"(,"capability":"c"}]})");
    ASSERT_EQ(listing.recordings.size(), 1u);
    check_cases<tt::Listing>({{R"({"browser":"b"})", "missing field `recordings`"}});
    // Reading the same fixture on its own gives the comparison value, so the wrapper must not
    // alter the recording.
    EXPECT_EQ(read_ok<tt::Status>(R"({"recording":)" + recording + "}").recording, read_ok<tt::VideoRecording>(recording));
    check_cases<tt::VideoReadResult>({{R"({"recording_id":"r","offset":0,"byte_size":1,"next_offset":1})",
                                       "missing field `data_base64`"}});
}

// The video check compares more than the screenshot one: the reply repeats the recording id, the
// offset and the total size, and each must match what the caller expects. There is no eof flag;
// the end is where next_offset equals the size, as in the second entry with 7 + 3 = 10.
TEST(VideoRecords, ChunkChecks) {
    const std::string id = "vid_0123456789abcdef0123456789abcdef";
    const std::string inconsistent = "video transfer returned inconsistent chunk metadata";
    struct ChunkCase {
        // What the reply claims, in the order recording id, offset, byte size, next offset and
        // data. The aggregate initializers below rely on that order.
        tt::VideoReadResult chunk;
        // The caller's own values, which the reply has to repeat.
        std::uint64_t offset;
        std::uint64_t expected_size;
        // The expected start of the message; an empty one marks an entry that must be accepted.
        std::string error;
    };
    const std::vector<ChunkCase> cases = {
        {{id, 0, 10, 3, "AAAA"}, 0, 10, ""},
        {{id, 7, 10, 10, "AAAA"}, 7, 10, ""},
        {{"vid_other", 0, 10, 3, "AAAA"}, 0, 10, inconsistent},
        {{id, 3, 10, 6, "AAAA"}, 0, 10, inconsistent},   // not the offset asked for
        {{id, 0, 11, 3, "AAAA"}, 0, 10, inconsistent},   // size changed
        {{id, 0, 10, 0, ""}, 0, 10, inconsistent},       // empty chunk
        {{id, 0, 10, 4, "AAAA"}, 0, 10, inconsistent},   // next_offset is not offset + length
        {{id, 9, 10, 12, "AAAA"}, 9, 10, inconsistent},  // past the end
        {{id, 0, 10, 3, "AA*A"}, 0, 10, "decode video chunk"},  // not base64
    };
    for (const auto& c : cases) {
        auto r = tt::check_video_chunk(c.chunk, id, c.offset, c.expected_size);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.chunk.data_base64;
        } else {
            // Fatal, so the first wrongly accepted chunk ends the test and the entries after it
            // are not tried.
            ASSERT_FALSE(r) << c.chunk.data_base64 << " " << c.chunk.offset;
            // Compares just the beginning of the message, so a decoding error may add detail after
            // the fixed words.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
        }
    }
    // Four more characters add one whole base64 group beyond the limit. The offset, id and sizes
    // agree with the request, so the refusal has to name the size and not the metadata.
    std::string too_long(tt::VIDEO_CHUNK_MAX_BASE64 + 4, 'A');
    auto r = tt::check_video_chunk({id, 0, 262147, 262147, too_long}, id, 0, 262147);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "video chunk exceeds 256 KiB");
}

// The version must be the integer 1. The floating point 1.0 and the string "1" are refused, and so
// are an empty object, an array and a bare number, with the same message. Further members beside
// version do no harm.
TEST(VideoRecords, CapabilitiesVersion) {
    const std::string refused = "Video protocol version 1 is required; update the CLI daemon and extension";
    for (const char* ok : {R"({"version":1})", R"({"version":1,"codecs":["h264"]})"})
        EXPECT_TRUE(tt::check_video_capabilities(json::parse(ok))) << ok;
    for (const char* bad : {R"({"version":2})", R"({"version":1.0})", R"({"version":"1"})", R"({})", "[1]", "1"}) {
        auto r = tt::check_video_capabilities(json::parse(bad));
        // Has to be fatal because the next line reads the error. A wrongly accepted input
        // therefore ends the loop.
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), refused);
    }
}

// ---- help requests ----

TEST(HelpRecords, Result) {
    // Who completed the request is optional, and a timeout leaves it unset.
    auto bare = read_ok<tt::RequestHelpResult>(R"({"outcome":"timed_out","tab_id":5})");
    EXPECT_EQ(bare.outcome, tt::HelpOutcome::TimedOut);
    EXPECT_FALSE(bare.completed_by);
    // The two resolved targets cover both ways of naming one, by selector and by ref. matched is
    // required for either, as the last case below shows.
    auto full = read_ok<tt::RequestHelpResult>(
        R"({"outcome":"completed","completed_by":"system","note":"url matched","tab_id":5,)"
        R"("resolved_targets":[{"selector":"#otp","matched":true},{"ref":"e3","matched":false}]})");
    EXPECT_EQ(full.completed_by, tt::HelpCompletedBy::System);
    ASSERT_TRUE(full.resolved_targets);
    EXPECT_EQ((*full.resolved_targets)[1].ref, "e3");
    check_cases<tt::RequestHelpResult>({
        {R"({"tab_id":5})", "missing field `outcome`"},
        {R"({"outcome":"continued"})", "missing field `tab_id`"},
        {R"({"outcome":"continued","completed_by":"user","tab_id":5})", "unknown variant `user`, expected `system`"},
        {R"({"outcome":"done","tab_id":5})",
         "unknown variant `done`, expected one of `continued`, `cancelled`, `timed_out`, `completed`, `navigated`, "
         "`disabled`"},
        {R"({"outcome":"continued","tab_id":5,"resolved_targets":[{"selector":"a"}]})", "missing field `matched`"},
    });
}

// An absent list, an empty list and a list with an empty condition are three different criteria,
// and the round trips below keep them apart. An empty all must not be dropped on writing, and an
// empty condition stays as {}.
TEST(HelpRecords, CriteriaAndParams) {
    auto criteria = read_ok<tt::HelpCompletionCriteria>(R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})");
    ASSERT_TRUE(criteria.any);
    EXPECT_EQ((*criteria.any)[0].url_contains, "/dashboard");
    expect_written(criteria, R"({"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000})");
    expect_written(read_ok<tt::HelpCompletionCriteria>(R"({"all":[]})"), R"({"all":[]})");
    expect_written(read_ok<tt::HelpCompletionCriteria>(R"({"stable_for_ms":5})"), R"({"stable_for_ms":5})");
    expect_written(read_ok<tt::HelpCompletionCriteria>(R"({"any":[{}]})"), R"({"any":[{}]})");
    // any must be a list even for a single condition. Inside a condition a null member is
    // accepted.
    check_cases<tt::HelpCompletionCriteria>({
        {R"({"any":{"url_contains":"x"}})", "invalid type: map, expected a sequence"},
        {R"({"stable_for_ms":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"any":[{"url_matches":null}]})", ""},
    });

    // Joins the criteria read above with targets built from plain arguments. The first argument
    // becomes a ref and keeps its @ sign, the second becomes a selector.
    tt::RequestHelpParams params{.session_id = "s",
                                 .prompt = "Sign in",
                                 .targets = std::vector<tt::HelpTarget>{tt::help_target_from_arg("@e12"),
                                                                        tt::help_target_from_arg("button.ok")},
                                 .completion_criteria = criteria,
                                 .timeout_ms = 300000};
    expect_written(params, R"({"session_id":"s","prompt":"Sign in","targets":[{"ref":"@e12"},{"selector":"button.ok"}],)"
                           R"("completion_criteria":{"any":[{"url_contains":"/dashboard"}],"stable_for_ms":1000},)"
                           R"("timeout_ms":300000})");
    expect_written(tt::RequestHelpParams{.session_id = "s", .prompt = "p"}, R"({"session_id":"s","prompt":"p"})");
}

// An argument is a ref when it consists of an optional single @, a lowercase e and then one or
// more digits up to the end. Anything else is passed on as a selector, even an empty string.
TEST(HelpRecords, TargetArguments) {
    struct TargetCase {
        const char* arg;
        bool is_ref;
    };
    for (const auto& c : std::vector<TargetCase>{{"e1", true},
                                                 {"@e1", true},
                                                 {"e0042", true},
                                                 {"e", false},
                                                 {"@e", false},
                                                 {"e1a", false},
                                                 {"E1", false},
                                                 {"@@e1", false},
                                                 {"#e1", false},
                                                 {"", false}}) {
        auto target = tt::help_target_from_arg(c.arg);
        // Exactly one of the two members may be set, so both are checked for every argument.
        EXPECT_EQ(target.ref.has_value(), c.is_ref) << c.arg;
        EXPECT_EQ(target.selector.has_value(), !c.is_ref) << c.arg;
        // The argument is stored as typed. The @ is not stripped from @e1, and the leading zeros
        // of e0042 are kept.
        EXPECT_EQ(c.is_ref ? *target.ref : *target.selector, c.arg);
    }
}

// ---- record calls ----

TEST(RecordCallRecords, StartParams) {
    // redact_values is an optional boolean: left out here and written as false on the next line.
    // The receiver can thus tell a caller who said nothing from one who switched it off.
    expect_written(tt::RecordStartParams{.session_id = "s"}, R"({"session_id":"s"})");
    expect_written(tt::RecordStartParams{.session_id = "s", .redact_values = false}, R"({"session_id":"s","redact_values":false})");
    expect_written(tt::RecordStartParams{.session_id = "s", .tab_id = 1, .url = "https://a/", .purpose = "p",
                                         .max_page_tokens = 3000, .redact_values = true, .trace_version = 3,
                                         .supports_tab_switch_steps = true},
                   R"({"session_id":"s","tab_id":1,"url":"https://a/","purpose":"p","max_page_tokens":3000,)"
                   R"("redact_values":true,"trace_version":3,"supports_tab_switch_steps":true})");
    // Reading puts no upper bound on the trace version; 4 is accepted although the value written
    // above is 3.
    EXPECT_EQ(read_ok<tt::RecordStartParams>(R"({"session_id":"s","trace_version":4})").trace_version, 4u);
    check_cases<tt::RecordStartParams>({
        {R"({"tab_id":1})", "missing field `session_id`"},
        {R"({"session_id":"s","trace_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"session_id":"s","redact_values":"no"})", "invalid type: string \"no\", expected a boolean"},
    });
    check_cases<tt::RecordStopParams>({{"{}", "missing field `session_id`"}});
    check_cases<tt::RecordAwaitParams>({{R"({"session_id":"s","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u32"}});
}

TEST(RecordCallRecords, Results) {
    // The tab id and the recording flag are both needed; a result without the flag is refused at
    // the end of this test.
    auto started = read_ok<tt::RecordStartResult>(R"({"tab_id":3,"recording":true})");
    EXPECT_TRUE(started.recording);
    // This trace has no version member and is read as a TraceV2. Its entry is given in array form,
    // so the single value u lands in start_url by position.
    auto stopped = read_ok<tt::RecordStopResult>(R"({"trace":{"recorded_at":"t","entry":["u"],"pages":[],"steps":[]}})");
    // Guards the std::get below, which would throw if another kind of trace had been chosen.
    ASSERT_TRUE(std::holds_alternative<tt::TraceV2>(stopped.trace.value));
    EXPECT_EQ(std::get<tt::TraceV2>(stopped.trace.value).entry.start_url, "u");
    // The version member picks the trace format: with 3 the reader goes on and misses recorded_at,
    // while an explicit 2 is refused outright. The older format is thus recognized by having no
    // version at all.
    check_cases<tt::RecordStopResult>({{R"({"steps":[]})", "missing field `trace`"},
                                       {R"({"trace":{"version":3,"steps":[]}})", "missing field `recorded_at`"},
                                       {R"({"trace":{"version":2,"pages":[]}})", "unsupported trace version 2"}});
    check_cases<tt::RecordAwaitResult>({{"{}", "missing field `trace`"}});
    check_cases<tt::RecordStartResult>({{R"({"tab_id":3})", "missing field `recording`"}});
}

// ---- network debug ----

const std::string debug_request =
    R"({"id":"r1","run_id":"run","sequence":4,"started_at":1700000000000.5,"method":"GET","url":"https://a/",)"
    R"("state":"complete","request_body":{"state":"available"},"response_body":{"state":"omitted","kind":"json"}})";

// Checks a wide record whose nine required members lie scattered among many optionals. Cases are
// made by changing or removing one member of a valid request, so that a single error can occur in
// each.
TEST(DebugRecords, Request) {
    auto r = read_ok<tt::DebugRequest>(debug_request);
    EXPECT_EQ(r.url, "https://a/");
    EXPECT_FALSE(r.status);
    // The fixture's response body also has a kind member. Equality with a body that holds nothing
    // but the state shows that kind was skipped as unknown.
    EXPECT_EQ(r.response_body, tt::DebugBody{.state = "omitted"});

    // Sets one member from a JSON text, whether the fixture has it or not. null, numbers and
    // quoted strings can all be given this way.
    auto with = [&](const std::string& key, const std::string& value) {
        auto v = json::parse(debug_request);
        v[key] = json::parse(value);
        return cj::write(v);
    };
    auto without = [&](const std::string& key) {
        auto v = json::parse(debug_request);
        v.erase(key);
        return cj::write(v);
    };
    EXPECT_FALSE(read_ok<tt::DebugRequest>(with("status", "null")).status);
    EXPECT_EQ(read_ok<tt::DebugRequest>(with("status", "404")).status, 404u);
    // An integer is accepted for a floating point member. The reverse does not hold, as the
    // integer members in other cases show.
    EXPECT_EQ(read_ok<tt::DebugRequest>(with("started_at", "12")).started_at, 12.0);
    auto headers = read_ok<tt::DebugRequest>(with("request_headers", R"({"Accept":"*/*"})"));
    EXPECT_EQ(headers.request_headers->at("Accept"), "*/*");

    // null is accepted for an optional member such as integrity but not for url or response_body,
    // which are required. An empty array is tried as the array form of a body, so it fails on its
    // length of 0 and not on its type.
    std::vector<Case> cases = {
        {with("status", "-1"), "invalid value: integer `-1`, expected u32"},
        {with("timing", R"({"dns":"fast"})"), "invalid type: string \"fast\", expected f64"},
        {with("request_headers", R"({"a":1})"), "invalid type: integer `1`, expected a string"},
        {with("url", "null"), "invalid type: null, expected a string"},
        {with("response_body", "null"), "invalid type: null, expected struct DebugBody"},
        {with("request_body", "[]"), "invalid length 0, expected struct DebugBody with 8 elements"},
        {with("integrity", "\"ok\""), "invalid type: string \"ok\", expected struct DebugRequestIntegrity"},
        {with("intervention", "5"), "invalid type: integer `5`, expected struct DebugIntervention"},
        {with("integrity", "null"), ""},
    };
    // Removes each of the nine required members in turn. A member that gained a default would make
    // its case fail.
    for (const char* key : {"id", "run_id", "sequence", "started_at", "method", "url", "state", "request_body", "response_body"})
        cases.push_back({without(key), std::string("missing field `") + key + "`"});
    check_cases<tt::DebugRequest>(cases);

    // The array form holds all 32 values in order.
    std::vector<json> items(32, nullptr);
    // The nine required members sit at positions 0 to 3, 5, 6, 8, 25 and 26; the nulls elsewhere
    // stand for unset optionals. A member inserted in the struct shifts the positions behind it,
    // and these indexes have to move along.
    items[0] = "r1";
    items[1] = "run";
    items[2] = 4;
    items[3] = 1.5;
    items[5] = "GET";
    items[6] = "https://a/";
    items[8] = "pending";
    items[25] = json{{"state", "pending"}};
    items[26] = json{{"state", "pending"}};
    auto array = read_ok<tt::DebugRequest>(cj::write(json(items)));
    EXPECT_EQ(array.url, "https://a/");
    // Fewer values fail even when only optional members are left out.
    std::vector<Case> short_arrays;
    // A length of 31 drops one optional, 27 ends right behind the last required member, and 26
    // cuts that member off as well. The message is the same in form for the three lengths, so a
    // short array is judged by length and no missing member is named.
    for (std::size_t len : {31u, 27u, 26u}) {
        // The cast gives the iterator a signed distance to move by, since len is unsigned.
        std::vector<json> prefix(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(len));
        short_arrays.push_back({cj::write(json(prefix)), "invalid length " + std::to_string(len) +
                                                             ", expected struct DebugRequest with 32 elements"});
    }
    check_cases<tt::DebugRequest>(short_arrays);
}

// Unlike the records that skip unknown members, an edit refuses them and lists the names it knows.
// A misspelled or unsupported operation therefore cannot pass as an edit that does nothing. An
// empty object is still accepted, because each of the three operations may be left out.
TEST(DebugRecords, JsonEdit) {
    check_cases<tt::DebugJsonEdit>({
        {R"({"set": {}, "remove": [], "rename": {}})", ""},
        {"{}", ""},
        {R"({"set":{"a.b":[1,{"c":null}]},"remove":["x"],"rename":{"old":"new"}})", ""},
        {R"({"set":{},"replace":{}})", "unknown field `replace`, expected one of `set`, `remove`, `rename`"},
        {R"({"type":"modify"})", "unknown field `type`, expected one of `set`, `remove`, `rename`"},
        {R"({"rename":{"a":1}})", "invalid type: integer `1`, expected a string"},
    });
    auto edit = read_ok<tt::DebugJsonEdit>(R"({"set":{"a":null}})");
    ASSERT_TRUE(edit.set);
    EXPECT_TRUE(edit.set->at("a").is_null());  // setting a location to null is an edit, not an absence
    // The null has to survive writing too. If it were dropped like an unset optional, the edit
    // would come out with an empty set.
    expect_written(edit, R"({"set":{"a":null}})");
}

TEST(DebugRecords, ActivityWriting) {
    // Checked through the generic value alone, so the expected members are sorted by name. An idle
    // activity consists of its state, and the unset optionals leave no trace.
    EXPECT_EQ(cj::write(cj::to_value(tt::DebugActivity{.state = "idle"})), R"({"state":"idle"})");
    // wait_complete is false and is still written, because it was set. The method and the command
    // id sort ahead of state although they are declared after it.
    tt::DebugActivity busy{.state = "running", .command_id = "c1", .method = "tool.click", .started_at = 1700000000000,
                           .elapsed_ms = 250, .wait_complete = false, .wait_timed_out = true};
    EXPECT_EQ(cj::write(cj::to_value(busy)),
              R"({"command_id":"c1","elapsed_ms":250,"method":"tool.click","started_at":1700000000000,)"
              R"("state":"running","wait_complete":false,"wait_timed_out":true})");
}

}  // namespace
