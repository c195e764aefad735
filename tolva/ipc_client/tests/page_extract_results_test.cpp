// Replies of the page reading tools (HTML, snapshot, observation, screenshots, evaluation) and of
// extraction, network, help, upload, download and the file-staging calls.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tolva/ipc_client/decode.hpp"
#include "tolva/protocol/tools/evaluate.hpp"
#include "tolva/protocol/tools/extract.hpp"
#include "tolva/protocol/tools/help.hpp"
#include "tolva/protocol/tools/screenshot.hpp"
#include "tolva/protocol/tools/snapshot.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace ic = tolva::ipc_client;
namespace tt = tolva::protocol::tools;

namespace {

// Decodes `result` as the reply to request "r"; the record or the failure's text.
template <class R>
std::expected<R, std::string> read(const std::string& result) {
    auto r = ic::decode_response<R>(R"({"id":"r","result":)" + result + "}", "r");
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

template <class R>
std::string outcome(const std::string& result) {
    auto r = read<R>(result);
    return r ? "" : r.error();
}

struct ExtractCase {
    const char* name;
    std::function<std::string(const std::string&)> decode;
    std::string result;
    bool ok;
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class PageAndExtractResults : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(PageAndExtractResults, AcceptOrRefuseWithDecodeResult) {
    const auto& c = GetParam();
    auto e = c.decode(c.result);
    if (c.ok) {
        EXPECT_EQ(e, "") << c.result;
    } else {
        EXPECT_EQ(e.rfind("decode result: ", 0), 0u) << c.result << " gave: " << e;
    }
}

const auto html = outcome<tt::GetHtmlResult>;
const auto snapshot = outcome<tt::SnapshotResult>;
const auto observe = outcome<tt::ObserveResult>;
const auto shot = outcome<tt::ScreenshotResult>;
const auto full_page = outcome<tt::ScreenshotFullPageResult>;
const auto shot_read = outcome<tt::ScreenshotReadResult>;
const auto evaluate = outcome<tt::EvaluateResult>;
const auto extract = outcome<tt::ExtractResult>;
const auto network = outcome<tt::NetworkResult>;
const auto help = outcome<tt::RequestHelpResult>;
const auto upload = outcome<tt::UploadResult>;
const auto download = outcome<tt::DownloadResult>;
const auto begin = outcome<tt::TransferBeginResult>;
const auto chunk = outcome<tt::TransferChunkResult>;
const auto ready = outcome<tt::TransferReadyResult>;

const std::string k_full_page = R"("capture_id":"c","width":10,"height":20,"format":"png","tab_id":1,"byte_size":9)";
const std::string k_source =
    R"("source":{"page_url":"https://a.example/","frame_url":"https://a.example/","frame_id":"f0","title":"T","captured_at":"2024-01-01T00:00:00Z"})";
const std::string k_coverage = R"("coverage":{"scope":"loaded_dom","rows_returned":1,"truncated":false,"dataset_complete":"unknown"})";
const std::string k_columns = R"("columns":[{"key":"c0","name":"Name","name_source":"header","header_path":["Name"]}])";
const std::string k_row_sources = R"j("row_sources":[{"row":0,"source_row":1,"row_kind":"data","locator":"tr:nth-child(2)"}])j";
const std::string k_spans = R"("spans":[{"row":0,"column":"c0","row_span":2,"column_span":1}])";

// An extraction result whose `rows`, `warnings`, `targets` and `kind` the case chooses.
std::string extraction(const std::string& rows, const std::string& rest = R"("warnings":[])",
                       const std::string& kind = "table") {
    return R"({"schema_version":1,"kind":")" + kind + R"(","tab_id":3,)" + k_source + "," + k_columns +
           R"(,"rows":)" + rows + "," + k_row_sources + "," + k_spans + "," + k_coverage + "," + rest + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Page, PageAndExtractResults,
    ::testing::Values(
        ExtractCase{"html_minimal", html, R"({"html":"<p>","byte_size":0,"tab_id":1})", true},
        ExtractCase{"html_truncated_null", html, R"({"html":"","byte_size":0,"tab_id":1,"truncated":null})", false},
        ExtractCase{"html_byte_size_negative", html, R"({"html":"","byte_size":-1,"tab_id":1})", false},
        ExtractCase{"html_byte_size_float", html, R"({"html":"","byte_size":12.0,"tab_id":1})", false},
        ExtractCase{"html_without_html", html, R"({"byte_size":0,"tab_id":1})", false},
        ExtractCase{"html_html_null", html, R"({"html":null,"byte_size":0,"tab_id":1})", false},
        ExtractCase{"snapshot_ref_count_max", snapshot, R"({"text":"x","ref_count":4294967295,"tab_id":1})", true},
        ExtractCase{"snapshot_ref_count_over", snapshot, R"({"text":"x","ref_count":4294967296,"tab_id":1})", false},
        ExtractCase{"snapshot_observation_number", snapshot, R"({"text":"","ref_count":0,"tab_id":1,"observation_id":5})",
             false},
        ExtractCase{"snapshot_truncated_string", snapshot, R"({"text":"","ref_count":0,"tab_id":1,"truncated":"yes"})", false},
        ExtractCase{"snapshot_text_null", snapshot, R"({"text":null,"ref_count":0,"tab_id":1})", false},
        ExtractCase{"observe_all_optional_null", observe,
             R"({"text":"","ref_count":0,"tab_id":1,"observation_id":null,"next_cursor":null,"hover_probe":null,"debug":null})",
             true},
        ExtractCase{"observe_ref_count_over", observe, R"({"text":"","ref_count":4294967296,"tab_id":1})", false},
        ExtractCase{"observe_cursor_number", observe, R"({"text":"","ref_count":0,"tab_id":1,"next_cursor":1})", false},
        ExtractCase{"observe_probe_without_revealed", observe,
             R"({"text":"","ref_count":0,"tab_id":1,"hover_probe":{"performed":true}})", false},
        ExtractCase{"observe_debug_probes_null", observe,
             R"({"text":"","ref_count":0,"tab_id":1,"debug":{"surface_probes":null}})", false},
        ExtractCase{"observe_debug_sub_items_null", observe,
             R"({"text":"","ref_count":0,"tab_id":1,"debug":{"surface_probes":[{"trigger_backend_node_id":1,"trigger_action":"hover","sub_items":null}]}})",
             false},
        ExtractCase{"shot_without_size", shot, R"({"image_base64":"not base64!","format":"png","tab_id":1})", true},
        ExtractCase{"shot_width_null", shot, R"({"image_base64":"","format":"png","tab_id":1,"width":null})", false},
        ExtractCase{"shot_height_negative", shot, R"({"image_base64":"","format":"png","tab_id":1,"height":-1})", false},
        ExtractCase{"shot_capture_number", shot, R"({"image_base64":"","format":"png","tab_id":1,"capture_id":5})", false},
        ExtractCase{"shot_unavailable_number", shot,
             R"({"image_base64":"","format":"png","tab_id":1,"capture_unavailable":false})", false},
        ExtractCase{"shot_without_format", shot, R"({"image_base64":"","tab_id":1})", false},
        ExtractCase{"full_page_minimal", full_page, "{" + k_full_page + "}", true},
        ExtractCase{"full_page_scope_null", full_page, "{" + k_full_page + R"(,"scope":null})", true},
        ExtractCase{"full_page_scope_word_object", full_page, "{" + k_full_page + R"(,"scope":{"follow":null}})", true},
        ExtractCase{"full_page_scope_capital", full_page, "{" + k_full_page + R"(,"scope":"Current"})", false},
        ExtractCase{"full_page_scope_number", full_page, "{" + k_full_page + R"(,"scope":1})", false},
        ExtractCase{"full_page_without_height", full_page,
             R"({"capture_id":"c","width":10,"format":"png","tab_id":1,"byte_size":9})", false},
        ExtractCase{"full_page_without_byte_size", full_page,
             R"({"capture_id":"c","width":10,"height":20,"format":"png","tab_id":1})", false},
        ExtractCase{"shot_read_mismatched_offset", shot_read, R"({"data_base64":"AAAA","next_offset":999,"eof":true})", true},
        ExtractCase{"shot_read_without_eof", shot_read, R"({"data_base64":"","next_offset":0})", false},
        ExtractCase{"shot_read_eof_null", shot_read, R"({"data_base64":"","next_offset":0,"eof":null})", false},
        ExtractCase{"shot_read_data_null", shot_read, R"({"data_base64":null,"next_offset":0,"eof":true})", false},
        ExtractCase{"evaluate_not_ok_without_error", evaluate, R"({"ok":false,"tab_id":1})", true},
        ExtractCase{"evaluate_error_text_only", evaluate, R"({"ok":false,"tab_id":1,"error":{"text":"boom"}})", true},
        ExtractCase{"evaluate_error_without_text", evaluate, R"({"ok":false,"tab_id":1,"error":{"line":1,"column":2}})",
             false},
        ExtractCase{"evaluate_error_line_float", evaluate, R"({"ok":false,"tab_id":1,"error":{"text":"t","line":1.5}})",
             false},
        ExtractCase{"evaluate_ok_null", evaluate, R"({"ok":null,"tab_id":1})", false},
        ExtractCase{"evaluate_without_tab", evaluate, R"({"ok":true,"value":1})", false},
        ExtractCase{"html_result_null", html, "null", false},
        ExtractCase{"observe_result_string", observe, R"("observe")", false},
        ExtractCase{"evaluate_result_number", evaluate, "7", false},
        ExtractCase{"full_page_extra_keys", full_page, "{" + k_full_page + R"(,"x":{"y":[null]},"z":null})", true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Extract, PageAndExtractResults,
    ::testing::Values(
        ExtractCase{"extract_minimal", extract, extraction(R"([{"c0":"a"}])"), true},
        ExtractCase{"extract_targets_null", extract, extraction("[]", R"("warnings":[],"targets":null)"), true},
        ExtractCase{"extract_discover_targets", extract,
             extraction("[]",
                        R"("warnings":["w"],"targets":[{"target_id":"t1","kind":"list","name":"N","frame_id":"f0","frame_url":"u","columns":["a"]}])",
                        "discover"),
             true},
        ExtractCase{"extract_target_kind_discover", extract,
             extraction("[]",
                        R"("warnings":[],"targets":[{"target_id":"t1","kind":"discover","name":"N","frame_id":"f0","frame_url":"u","columns":[]}])"),
             false},
        ExtractCase{"extract_targets_object", extract, extraction("[]", R"("warnings":[],"targets":{})"), false},
        ExtractCase{"extract_without_warnings", extract, extraction("[]", R"("note":"x")"), false},
        ExtractCase{"extract_warnings_null", extract, extraction("[]", R"("warnings":null)"), false},
        ExtractCase{"extract_kind_capital", extract, extraction("[]", R"("warnings":[])", "Table"), false},
        ExtractCase{"extract_kind_plural", extract, extraction("[]", R"("warnings":[])", "tables"), false},
        ExtractCase{"extract_row_empty", extract, extraction("[{}]"), true},
        ExtractCase{"extract_row_unknown_keys", extract, extraction(R"([{"zz":"1","c9":null}])"), true},
        ExtractCase{"extract_row_number_cell", extract, extraction(R"([{"c0":1}])"), false},
        ExtractCase{"extract_row_bool_cell", extract, extraction(R"([{"c0":true}])"), false},
        ExtractCase{"extract_row_array_cell", extract, extraction(R"([{"c0":["a"]}])"), false},
        ExtractCase{"extract_row_object_cell", extract, extraction(R"([{"c0":{"text":"a"}}])"), false},
        ExtractCase{"extract_row_not_object", extract, extraction(R"([["a"]])"), false},
        ExtractCase{"extract_row_string", extract, extraction(R"(["a"])"), false},
        ExtractCase{"extract_rows_null", extract, extraction("null"), false},
        ExtractCase{"extract_row_kind_header", extract,
             R"({"schema_version":1,"kind":"table","tab_id":3,)" + k_source + "," + k_columns +
                 R"(,"rows":[],"row_sources":[{"row":0,"source_row":0,"row_kind":"header","locator":"x"}],)" +
                 k_spans + "," + k_coverage + R"(,"warnings":[]})",
             false},
        ExtractCase{"extract_coverage_complete", extract,
             R"({"schema_version":1,"kind":"table","tab_id":3,)" + k_source + "," + k_columns + R"(,"rows":[],)" +
                 k_row_sources + "," + k_spans +
                 R"(,"coverage":{"scope":"loaded_dom","rows_returned":0,"truncated":false,"dataset_complete":"complete"},"warnings":[]})",
             false},
        ExtractCase{"extract_coverage_scope_page", extract,
             R"({"schema_version":1,"kind":"table","tab_id":3,)" + k_source + "," + k_columns + R"(,"rows":[],)" +
                 k_row_sources + "," + k_spans +
                 R"(,"coverage":{"scope":"page","rows_returned":0,"truncated":false,"dataset_complete":"unknown"},"warnings":[]})",
             false},
        ExtractCase{"extract_column_name_source_other", extract,
             R"({"schema_version":1,"kind":"table","tab_id":3,)" + k_source +
                 R"(,"columns":[{"key":"c0","name":"N","name_source":"guessed","header_path":[]}],"rows":[],)" +
                 k_row_sources + "," + k_spans + "," + k_coverage + R"(,"warnings":[]})",
             false},
        ExtractCase{"extract_source_without_title", extract,
             R"({"schema_version":1,"kind":"table","tab_id":3,"source":{"page_url":"u","frame_url":"u","frame_id":"f","captured_at":"t"},)" +
                 k_columns + R"(,"rows":[],)" + k_row_sources + "," + k_spans + "," + k_coverage +
                 R"(,"warnings":[]})",
             false},
        ExtractCase{"network_minimal", network, R"({"tab_id":1,"next_since":0})", true},
        ExtractCase{"network_entries_null", network, R"({"tab_id":1,"next_since":0,"entries":null})", false},
        ExtractCase{"network_without_next_since", network, R"({"tab_id":1,"entries":[]})", false},
        ExtractCase{"network_truncated_null", network, R"({"tab_id":1,"next_since":0,"truncated":null})", false},
        ExtractCase{"help_minimal", help, R"({"outcome":"continued","tab_id":1})", true},
        ExtractCase{"help_completed_by_system", help, R"({"outcome":"completed","completed_by":"system","tab_id":1})", true},
        ExtractCase{"help_completed_by_null", help, R"({"outcome":"completed","completed_by":null,"tab_id":1})", true},
        ExtractCase{"help_completed_by_user", help, R"({"outcome":"completed","completed_by":"user","tab_id":1})", false},
        ExtractCase{"help_outcome_capital", help, R"({"outcome":"Continued","tab_id":1})", false},
        ExtractCase{"help_outcome_word_object", help, R"({"outcome":{"timed_out":null},"tab_id":1})", true},
        ExtractCase{"help_without_outcome", help, R"({"tab_id":1})", false},
        ExtractCase{"help_targets_object", help, R"({"outcome":"navigated","tab_id":1,"resolved_targets":{}})", false},
        ExtractCase{"help_target_without_matched", help,
             R"({"outcome":"navigated","tab_id":1,"resolved_targets":[{"ref":"e1"}]})", false},
        ExtractCase{"upload_no_files", upload, R"({"tab_id":1,"file_names":[]})", true},
        ExtractCase{"upload_without_file_names", upload, R"({"tab_id":1,"used_ref":"e1"})", false},
        ExtractCase{"upload_file_name_number", upload, R"({"tab_id":1,"file_names":[1]})", false},
        ExtractCase{"download_minimal", download, R"({"tab_id":1,"suggested_filename":"a.pdf","byte_size":0,"mime":null})",
             true},
        ExtractCase{"download_without_filename", download, R"({"tab_id":1,"byte_size":0})", false},
        ExtractCase{"download_byte_size_null", download, R"({"tab_id":1,"suggested_filename":"a","byte_size":null})", false},
        ExtractCase{"download_result_null", download, "null", false},
        ExtractCase{"begin_chunk_size_max", begin, R"({"transfer_id":"tr_1","chunk_size":4294967295})", true},
        ExtractCase{"begin_chunk_size_over", begin, R"({"transfer_id":"tr_1","chunk_size":4294967296})", false},
        ExtractCase{"begin_chunk_size_negative", begin, R"({"transfer_id":"tr_1","chunk_size":-1})", false},
        ExtractCase{"begin_chunk_size_float", begin, R"({"transfer_id":"tr_1","chunk_size":524288.0})", false},
        ExtractCase{"chunk_only_offset_zero", chunk, R"({"next_offset":0})", true},
        ExtractCase{"chunk_offset_negative", chunk, R"({"next_offset":-1})", false},
        ExtractCase{"chunk_offset_fraction", chunk, R"({"next_offset":1.5})", false},
        ExtractCase{"ready_minimal", ready, R"({"transfer_id":"tr_1","byte_size":18446744073709551615})", true},
        ExtractCase{"ready_without_byte_size", ready, R"({"transfer_id":"tr_1"})", false},
        ExtractCase{"chunk_result_string", chunk, R"("x")", false},
        ExtractCase{"network_extra_keys", network, R"({"tab_id":1,"next_since":0,"x":{"a":[]},"y":null,"z":[1]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageResults, DefaultsAndValuesAsRead) {
    auto shot = read<tt::ScreenshotResult>(R"({"image_base64":"","format":"png","tab_id":-2})");
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(shot->width, 0u);
    EXPECT_EQ(shot->height, 0u);
    EXPECT_FALSE(shot->capture_id);

    auto html = read<tt::GetHtmlResult>(R"({"html":"<p>","byte_size":3,"tab_id":1})");
    ASSERT_TRUE(html) << html.error();
    EXPECT_FALSE(html->truncated);
    EXPECT_TRUE(html->dialogs.empty());

    auto full = read<tt::ScreenshotFullPageResult>("{" + k_full_page + R"(,"scope":"current"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->scope, tt::ScreenshotScope::Current);
    auto no_scope = read<tt::ScreenshotFullPageResult>("{" + k_full_page + "}");
    ASSERT_TRUE(no_scope);
    EXPECT_FALSE(no_scope->scope);

    // Absent and null give the same observation.
    auto bare = read<tt::ObserveResult>(R"({"text":"","ref_count":0,"tab_id":1})");
    auto nulls = read<tt::ObserveResult>(
        R"({"text":"","ref_count":0,"tab_id":1,"observation_id":null,"next_cursor":null,"hover_probe":null,"debug":null})");
    ASSERT_TRUE(bare && nulls);
    EXPECT_EQ(*bare, *nulls);
    EXPECT_FALSE(bare->hover_probe || bare->debug || bare->observation_id || bare->next_cursor);
    auto empty_debug = read<tt::ObserveResult>(R"({"text":"","ref_count":0,"tab_id":1,"debug":{}})");
    ASSERT_TRUE(empty_debug) << empty_debug.error();
    ASSERT_TRUE(empty_debug->debug);
    EXPECT_TRUE(empty_debug->debug->surface_probes.empty());
}

TEST(PageResults, EvaluateValueKeepsEachNumberKind) {
    auto r = read<tt::EvaluateResult>(R"({"ok":true,"tab_id":1,"value":{"n":[1,-2,3.5]}})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->value);
    const auto& n = (*r->value)["n"];
    ASSERT_EQ(n.size(), 3u);
    EXPECT_TRUE(n[0].is_number_unsigned());
    EXPECT_EQ(n[0].get<std::uint64_t>(), 1u);
    EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
    EXPECT_EQ(n[1].get<std::int64_t>(), -2);
    EXPECT_TRUE(n[2].is_number_float());
    EXPECT_EQ(n[2].get<double>(), 3.5);

    auto null_value = read<tt::EvaluateResult>(R"({"ok":true,"tab_id":1,"value":null})");
    auto no_value = read<tt::EvaluateResult>(R"({"ok":true,"tab_id":1})");
    ASSERT_TRUE(null_value && no_value);
    EXPECT_FALSE(null_value->value);
    EXPECT_EQ(*null_value, *no_value);

    auto err = read<tt::EvaluateResult>(R"({"ok":false,"tab_id":1,"error":{"text":"boom","line":-1}})");
    ASSERT_TRUE(err) << err.error();
    ASSERT_TRUE(err->error);
    EXPECT_EQ(err->error->text, "boom");
    EXPECT_EQ(err->error->line, -1);
    EXPECT_FALSE(err->error->column);
}

TEST(ExtractResults, RowCellsAreHeldInKeyOrderWithNullAsNoValue) {
    auto r = read<tt::ExtractResult>(extraction(R"([{"b":"2","a":null},{},{"c0":""}])"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->rows.size(), 3u);
    EXPECT_EQ(r->rows[0], (tt::ExtractRow{{"a", std::nullopt}, {"b", "2"}}));
    EXPECT_TRUE(r->rows[1].cells.empty());
    // An empty cell is a value, not a missing one.
    ASSERT_TRUE(r->rows[2].find("c0"));
    EXPECT_EQ(r->rows[2].find("c0")->value, std::optional<std::string>(""));
}

TEST(ExtractResults, TargetsNoneIsNotAnEmptyList) {
    auto none = read<tt::ExtractResult>(extraction("[]"));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->targets);
    auto empty = read<tt::ExtractResult>(extraction("[]", R"("warnings":[],"targets":[])"));
    ASSERT_TRUE(empty) << empty.error();
    ASSERT_TRUE(empty->targets);
    EXPECT_TRUE(empty->targets->empty());

    auto full = read<tt::ExtractResult>(extraction("[]", R"("warnings":["a","b"])", "discover"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->kind, tt::ExtractAction::Discover);
    EXPECT_EQ(full->warnings, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->tab_id, 3);
    ASSERT_EQ(full->spans.size(), 1u);
    EXPECT_EQ(full->spans[0].row_span, 2u);
    EXPECT_FALSE(full->source.selector);
    EXPECT_EQ(full->coverage.dataset_complete, tt::ExtractCompleteness::Unknown);

    auto failure = read<tt::ExtractResult>(extraction("[]", R"("targets":[])"));
    ASSERT_FALSE(failure);
    EXPECT_NE(failure.error().find("missing field `warnings`"), std::string::npos) << failure.error();
}

TEST(TransferResults, ChunkDataNoneIsNotEmpty) {
    auto only = read<tt::TransferChunkResult>(R"({"next_offset":524288,"eof":false})");
    ASSERT_TRUE(only) << only.error();
    EXPECT_EQ(only->next_offset, 524288u);
    EXPECT_FALSE(only->eof);
    EXPECT_FALSE(only->data_base64);

    auto null_data = read<tt::TransferChunkResult>(R"({"next_offset":0,"data_base64":null})");
    ASSERT_TRUE(null_data);
    EXPECT_FALSE(null_data->data_base64);
    EXPECT_FALSE(null_data->eof);

    auto empty_data = read<tt::TransferChunkResult>(R"({"next_offset":0,"data_base64":"","eof":true})");
    ASSERT_TRUE(empty_data);
    EXPECT_EQ(empty_data->data_base64, std::optional<std::string>(""));
    EXPECT_TRUE(empty_data->eof);

    auto eof_null = read<tt::TransferChunkResult>(R"({"next_offset":0,"eof":null})");
    EXPECT_FALSE(eof_null);
}

TEST(HelpAndNetworkResults, ValuesAsRead) {
    auto help = read<tt::RequestHelpResult>(R"({"outcome":"timed_out","tab_id":4,"resolved_targets":[]})");
    ASSERT_TRUE(help) << help.error();
    EXPECT_EQ(help->outcome, tt::HelpOutcome::TimedOut);
    ASSERT_TRUE(help->resolved_targets);
    EXPECT_TRUE(help->resolved_targets->empty());
    EXPECT_FALSE(help->completed_by);
    auto no_targets = read<tt::RequestHelpResult>(R"({"outcome":"disabled","tab_id":4,"resolved_targets":null})");
    ASSERT_TRUE(no_targets);
    EXPECT_FALSE(no_targets->resolved_targets);

    auto net = read<tt::NetworkResult>(R"({"tab_id":1,"tab_id":2,"next_since":5})");
    ASSERT_TRUE(net) << net.error();
    EXPECT_EQ(net->tab_id, 2);  // the later of a repeated key
    EXPECT_TRUE(net->entries.empty());
    EXPECT_FALSE(net->truncated);

    auto missing = read<tt::NetworkResult>(R"({"tab_id":1,"entries":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `next_since`"), std::string::npos) << missing.error();
}

}  // namespace
