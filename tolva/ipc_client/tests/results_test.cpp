/*
 * Checks how JSON replies are decoded into the client's typed result records, one field rule at a
 * time. Each alias binds the `outcome` template to one record type, so a single table can hold
 * decoders for many types. A row gives the JSON of the result alone; the test body decodes it
 * through its alias and compares the error text with what the row expects. The table shows just
 * acceptance or refusal, so the test at the end decodes directly and looks at the values. Replies
 * are built as strings in memory and no server is started.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tolva/ipc_client/decode.hpp"
#include "tolva/ipc_client/results.hpp"
#include "tolva/protocol/tools/evaluate.hpp"
#include "tolva/protocol/tools/extract.hpp"
#include "tolva/protocol/tools/interaction.hpp"
#include "tolva/protocol/tools/screenshot.hpp"
#include "tolva/protocol/tools/snapshot.hpp"
#include "tolva/protocol/tools/transfer.hpp"
#include "tolva/protocol/tools/video.hpp"
#include "tolva/protocol/tools/navigation.hpp"
#include "tolva/protocol/tools/tabs.hpp"
#include "tolva/protocol/tools/emulation.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace ic = tolva::ipc_client;
namespace tt = tolva::protocol::tools;

namespace {

// Decodes `result` as the reply to request "r" for record R; empty on success, else the error.
template <class R>
std::string outcome(const std::string& result) {
    // The result is pasted in as raw text, so a case can hold any JSON value: `null` gives
    // {"id":"r","result":null}. The envelope's id equals the expected id in the second argument,
    // so an id mismatch cannot be the cause of a refusal.
    auto r = ic::decode_response<R>(R"({"id":"r","result":)" + result + "}", "r");
    if (r) return "";
    return r.error().to_string();
}

// One table row. Its pointers refer to string literals, which live as long as the program, so
// gtest may copy rows freely.
struct ResultCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // just letters, digits and underscores.
    const char* name;
    // Hides the record type behind one signature; an empty return means the reply was accepted.
    std::function<std::string(const std::string&)> decode;
    const char* result;
    // False asks for a refusal with the result decoding prefix, not for just any error.
    bool ok;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ResultCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultRecords : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultRecords, AcceptOrRefuse) {
    const auto& c = GetParam();
    auto e = c.decode(c.result);
    if (c.ok) {
        // Comparing with the empty string, not a flag, puts the decoder's own message in the
        // failure output.
        EXPECT_EQ(e, "") << c.result;
    } else {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: 0 on a match, npos otherwise. The detail after the prefix is printed on failure
        // but not compared.
        EXPECT_EQ(e.rfind("decode result: ", 0), 0u) << c.result << " gave: " << e;
    }
}

const auto click = outcome<tt::ClickResult>;
const auto blur = outcome<tt::BlurResult>;
// Lengths up to 4294967295 (2^32 - 1) pass; one more, or -1, is refused and not wrapped into
// range.
const auto fill = outcome<tt::FillResult>;
// Modifier names are matched by case, so "ctrl" passes and "CTRL" does not, while a repeated name
// is kept legal. A null is not read as an empty list.
const auto press = outcome<tt::PressResult>;
// The two lists are not checked against each other: two values with one label pass. A number in
// the list is refused, not turned into text.
const auto select = outcome<tt::SelectResult>;
// A point with x but no y refuses the whole reply; the gap is not filled with zero.
const auto drag = outcome<tt::DragResult>;
const auto wheel = outcome<tt::WheelResult>;
const auto scroll_to = outcome<tt::ScrollToResult>;
// "timeout" is a valid value of `reached`, so a navigation that timed out still decodes as a
// result.
const auto navigate = outcome<tt::NavigateResult>;
const auto reload = outcome<tt::ReloadResult>;
const auto wait_ms = outcome<tt::WaitMsResult>;
// `reached` may arrive as an object whose key is the variant's name, as in {"commit":null}. An
// unknown name such as "idle" is refused.
const auto wait_nav = outcome<tt::WaitForNavigationResult>;
const auto tab_list = outcome<tt::TabListResult>;
// The index is limited to signed 32 bits: 2147483647 passes and 2147483648 does not.
const auto tab_return = outcome<tt::TabReturnResult>;
// An unknown borrow policy refuses the reply and does not fall back to a default, while a null
// `interaction` is accepted.
const auto start = outcome<ic::StartReply>;
// `failed` and `returned_tab_ids` may be left out, but once present they must be well formed: null
// and [1.5] are refused.
const auto stop = outcome<ic::StopReply>;
// This reply and the browser list each require their own list key. Unknown keys are ignored, so
// without that rule a swapped reply would pass as an empty list.
const auto session_list = outcome<ic::SessionListReply>;
const auto browser_list = outcome<ic::BrowserListReply>;
const auto cancel = outcome<tt::CancelResult>;
// The image text "!!" passes, so decoding does not check that it is base64. The size may be
// missing here, whereas the full-page reply needs it.
const auto shot = outcome<tt::ScreenshotResult>;
const auto full_page = outcome<tt::ScreenshotFullPageResult>;
// `hover_probe` may be null, but an object there must be complete: one with just `performed` is
// refused.
const auto observe = outcome<tt::ObserveResult>;
const auto evaluate = outcome<tt::EvaluateResult>;
const auto console = outcome<tt::ConsoleResult>;
const auto network = outcome<tt::NetworkResult>;
// A chunk with an offset and `eof` is enough, but `eof` cannot be null.
const auto chunk = outcome<tt::TransferChunkResult>;
const auto cached_grant = outcome<tt::CachedGrant>;
// The byte size covers the full unsigned 64-bit range, up to 18446744073709551615. An offset of -1
// must be refused, since wrapping would turn it into that same number.
const auto video_read = outcome<tt::VideoReadResult>;
const auto wait_element = outcome<tt::WaitForElementResult>;
// An original index of -1 passes, so the field has to stay signed.
const auto tab_borrow = outcome<tt::TabBorrowResult>;
// The signed range is not symmetric: -9223372036854775808 passes, but the same number without its
// sign is refused.
const auto tab_close = outcome<tt::TabCloseResult>;
const auto window_resize = outcome<tt::WindowResizeResult>;
// `applied` may be null, but `cleared` must be present; the width string "800" is not converted to
// a number.
const auto emulate = outcome<tt::EmulateResult>;
const auto listing = outcome<tt::Listing>;
// Neither the number 1 nor the string "true" is accepted for `recording`.
const auto record_start = outcome<tt::RecordStartResult>;

// A macro, because the compiler joins adjacent string literals and a variable could not be spliced
// in that way. The record is complete, so the grant row without a capability is refused for that
// gap alone.
#define REC R"({"recording_id":"r","session_id":"s","tab_id":1,"title":"t","state":"ready","quality":"standard","created_at":1,"expires_at":2,"max_duration_ms":3,"duration_ms":4,"byte_size":5,"width":6,"height":7,"frames":8,"dropped_frames":0,"exported":false})" 

// Limits are tested in pairs, the last value that fits and the first that does not, so a change of
// integer width shows up as a failing row. The lambda at the end names each test after its row,
// giving for example Table/ResultRecords.AcceptOrRefuse/click_minimal in place of an index.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultRecords,
    ::testing::Values(
        ResultCase{"click_minimal", click, R"({"tab_id":-1,"x":10,"y":10.75})", true},
        ResultCase{"click_null_refs", click, R"({"tab_id":1,"x":1,"y":1,"used_ref":null,"used_selector":null})", true},
        ResultCase{"click_extra_keys", click, R"({"tab_id":1,"x":1,"y":1,"ok":true,"o":{},"a":[],"n":null})", true},
        ResultCase{"click_dialogs_null", click, R"({"tab_id":1,"x":1,"y":1,"dialogs":null})", false},
        ResultCase{"click_x_null", click, R"({"tab_id":1,"x":null,"y":1})", false},
        ResultCase{"click_x_string", click, R"({"tab_id":1,"x":"10","y":1})", false},
        ResultCase{"click_tab_float", click, R"({"tab_id":3.0,"x":1,"y":1})", false},
        ResultCase{"click_tab_2_63", click, R"({"tab_id":9223372036854775808,"x":1,"y":1})", false},
        ResultCase{"click_result_null", click, "null", false},
        ResultCase{"click_result_string", click, R"("x")", false},
        ResultCase{"click_dialog_ok", click,
             R"({"tab_id":1,"x":1,"y":1,"dialogs":[{"tab_id":1,"type":"alert","message":"m","handled":"accepted","sequence":0}]})",
             true},
        ResultCase{"click_dialog_handled_null", click,
             R"({"tab_id":1,"x":1,"y":1,"dialogs":[{"tab_id":1,"type":"alert","message":"m","handled":null,"sequence":0}]})",
             false},
        ResultCase{"click_dialog_unload", click,
             R"({"tab_id":1,"x":1,"y":1,"dialogs":[{"tab_id":1,"type":"unload","message":"m","handled":"accepted","sequence":0}]})",
             false},
        ResultCase{"blur_needs_was_focused", blur, R"({"tab_id":1,"focused":false})", false},
        ResultCase{"fill_len_max", fill, R"({"tab_id":1,"value_length":4294967295})", true},
        ResultCase{"fill_len_over", fill, R"({"tab_id":1,"value_length":4294967296})", false},
        ResultCase{"fill_len_negative", fill, R"({"tab_id":1,"value_length":-1})", false},
        ResultCase{"press_repeats", press, R"({"tab_id":1,"key":"a","code":"KeyA","modifiers":["ctrl","ctrl"]})", true},
        ResultCase{"press_capital", press, R"({"tab_id":1,"key":"a","code":"KeyA","modifiers":["CTRL"]})", false},
        ResultCase{"press_modifiers_null", press, R"({"tab_id":1,"key":"a","code":"KeyA","modifiers":null})", false},
        ResultCase{"select_lengths_differ", select,
             R"({"tab_id":1,"multiple":true,"selected_values":["a","b"],"selected_labels":["A"]})", true},
        ResultCase{"select_number_value", select,
             R"({"tab_id":1,"multiple":true,"selected_values":[1],"selected_labels":[]})", false},
        ResultCase{"drag_target_without_y", drag, R"({"tab_id":1,"source":{"x":1,"y":2},"target":{"x":3}})", false},
        ResultCase{"wheel_delta_null", wheel, R"({"tab_id":1,"x":1,"y":1,"delta_x":0,"delta_y":null})", false},
        ResultCase{"scroll_nested_bounds", scroll_to, R"({"tab_id":1,"bounds":{"x":1,"y":1,"width":2,"height":2}})", false},
        ResultCase{"navigate_no_final_url", navigate, R"({"tab_id":1,"url":"u","reached":"timeout"})", true},
        ResultCase{"navigate_no_url", navigate, R"({"tab_id":1,"reached":"load"})", false},
        ResultCase{"reload_reached_null", reload, R"({"tab_id":1,"reached":null})", false},
        ResultCase{"wait_ms_zero", wait_ms, R"({"waited_ms":0})", true},
        ResultCase{"wait_ms_float", wait_ms, R"({"waited_ms":1.0})", false},
        ResultCase{"wait_nav_commit_object", wait_nav, R"({"tab_id":1,"reached":{"commit":null}})", true},
        ResultCase{"wait_nav_idle", wait_nav, R"({"tab_id":1,"reached":"idle"})", false},
        ResultCase{"tab_list_empty", tab_list, R"({"tabs":[]})", true},
        ResultCase{"tab_list_missing", tab_list, R"({})", false},
        ResultCase{"tab_return_index_max", tab_return,
             R"({"tab_id":1,"returned_to_window_id":2,"returned_to_index":2147483647})", true},
        ResultCase{"tab_return_index_over", tab_return,
             R"({"tab_id":1,"returned_to_window_id":2,"returned_to_index":2147483648})", false},
        ResultCase{"start_minimal", start, R"({"session_id":"s","browser_instance_id":"b","interaction":null})", true},
        ResultCase{"start_bad_policy", start,
             R"({"session_id":"s","browser_instance_id":"b","interaction":{"borrow_confirmation":"always"}})", false},
        ResultCase{"start_window_float", start, R"({"session_id":"s","browser_instance_id":"b","agent_window_id":7.0})", false},
        ResultCase{"stop_only_stopped", stop, R"({"stopped":[]})", true},
        ResultCase{"stop_failed_null", stop, R"({"stopped":[],"failed":null})", false},
        ResultCase{"stop_tab_float", stop, R"({"stopped":[],"returned_tab_ids":[1.5]})", false},
        ResultCase{"session_list_empty", session_list, R"({"sessions":[]})", true},
        ResultCase{"browser_list_refuses_sessions", browser_list, R"({"sessions":[]})", false},
        ResultCase{"browser_list_empty", browser_list, R"({"browsers":[]})", true},
        ResultCase{"session_list_refuses_browsers", session_list, R"({"browsers":[]})", false},
        ResultCase{"cancel_null", cancel, R"({"cancelled":null})", false},
        ResultCase{"cancel_false", cancel, R"({"cancelled":false})", true},
        ResultCase{"shot_no_size", shot, R"({"image_base64":"!!","format":"png","tab_id":1})", true},
        ResultCase{"shot_numeric_capture", shot, R"({"image_base64":"","format":"png","tab_id":1,"capture_id":5})", false},
        ResultCase{"full_page_no_size", full_page, R"({"capture_id":"c","format":"png","tab_id":1,"byte_size":0})", false},
        ResultCase{"full_page_scope_capital", full_page,
             R"({"capture_id":"c","width":1,"height":1,"format":"png","tab_id":1,"byte_size":0,"scope":"Current"})", false},
        ResultCase{"observe_minimal", observe, R"({"text":"","ref_count":4294967295,"tab_id":1,"hover_probe":null})", true},
        ResultCase{"observe_probe_partial", observe, R"({"text":"","ref_count":0,"tab_id":1,"hover_probe":{"performed":true}})",
             false},
        ResultCase{"evaluate_error_without_text", evaluate, R"({"ok":false,"tab_id":1,"error":{"line":3}})", false},
        ResultCase{"console_minimal", console, R"({"tab_id":7,"next_since":0})", true},
        ResultCase{"console_truncated_null", console, R"({"tab_id":7,"next_since":0,"truncated":null})", false},
        ResultCase{"network_status_over", network,
             R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"response","status":4294967296}]})", false},
        ResultCase{"network_kind_request", network,
             R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"request"}]})", false},
        ResultCase{"chunk_only_offset", chunk, R"({"next_offset":524288,"eof":false})", true},
        ResultCase{"chunk_eof_null", chunk, R"({"next_offset":0,"eof":null})", false},
        ResultCase{"grant_extra_key", cached_grant, R"({"browser":"b","capability":"c","x":1,"recording":)" REC "}", true},
        ResultCase{"grant_no_capability", cached_grant, R"({"browser":"b","recording":)" REC "}", false},
        ResultCase{"video_read_max", video_read,
             R"({"recording_id":"r","offset":0,"byte_size":18446744073709551615,"next_offset":0,"data_base64":""})", true},
        ResultCase{"video_read_negative", video_read,
             R"({"recording_id":"r","offset":0,"byte_size":0,"next_offset":-1,"data_base64":""})", false},
        ResultCase{"wait_element_minimal", wait_element, R"({"tab_id":1,"satisfied":false,"elapsed_ms":0,"attached":null})", true},
        ResultCase{"wait_element_satisfied_null", wait_element, R"({"tab_id":1,"satisfied":null,"elapsed_ms":0})", false},
        ResultCase{"wait_element_dialogs_null", wait_element, R"({"tab_id":1,"satisfied":true,"elapsed_ms":0,"dialogs":null})",
             false},
        ResultCase{"tab_borrow_index_negative", tab_borrow,
             R"({"tab_id":1,"original_window_id":2,"original_index":-1,"agent_window_id":3})", true},
        ResultCase{"tab_borrow_without_agent_window", tab_borrow, R"({"tab_id":1,"original_window_id":2,"original_index":0})",
             false},
        ResultCase{"tab_close_id_min", tab_close, R"({"tab_id":-9223372036854775808})", true},
        ResultCase{"tab_close_id_max", tab_close, R"({"tab_id":9223372036854775807})", true},
        ResultCase{"tab_close_id_over", tab_close, R"({"tab_id":9223372036854775808})", false},
        ResultCase{"window_size_max", window_resize, R"({"window_id":1,"width":4294967295,"height":1})", true},
        ResultCase{"window_size_over", window_resize, R"({"window_id":1,"width":4294967296,"height":1})", false},
        ResultCase{"window_size_negative", window_resize, R"({"window_id":1,"width":1,"height":-1})", false},
        ResultCase{"emulate_applied_null", emulate, R"({"tab_id":1,"cleared":true,"applied":null})", true},
        ResultCase{"emulate_without_cleared", emulate, R"({"tab_id":1})", false},
        ResultCase{"emulate_applied_width_string", emulate, R"({"tab_id":1,"cleared":false,"applied":{"width":"800"}})", false},
        ResultCase{"listing_empty", listing, R"({"browser":"b","recordings":[]})", true},
        ResultCase{"listing_recordings_null", listing, R"({"browser":"b","recordings":null})", false},
        ResultCase{"record_start_recording_number", record_start, R"({"tab_id":1,"recording":1})", false},
        ResultCase{"record_start_recording_string", record_start, R"({"tab_id":1,"recording":"true"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers what acceptance alone cannot show. The table's tests run under the prefix Table/, so
// sharing the suite name with the fixture causes no clash.
TEST(ResultRecords, ValuesAsRead) {
    // The reply has to be raw text: a JSON object built in code would keep one value per key and
    // lose the repeated tab_id.
    auto tab = ic::decode_response<tt::TabListResult>(
        R"({"id":"r","result":{"tabs":[{"tab_id":3,"active":null,"scope":"agent","tab_id":4}]}})", "r");
    ASSERT_TRUE(tab) << tab.error().to_string();
    // Asserted, not just expected, because the next lines index the first tab.
    ASSERT_EQ(tab->tabs.size(), 1u);
    EXPECT_EQ(tab->tabs[0].tab_id, 4);  // the later of a repeated key
    EXPECT_FALSE(tab->tabs[0].active);  // unknown, not false

    auto start = ic::decode_response<ic::StartReply>(
        R"({"id":"r","result":{"session_id":"a","session_id":"b","browser_instance_id":"x","agent_window_id":-1}})", "r");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->session_id, "b");
    // Minus one is kept as an ordinary value and does not stand for a missing window, although the
    // start_minimal row shows that the key may be absent.
    EXPECT_EQ(start->agent_window_id, -1);
}

}  // namespace
