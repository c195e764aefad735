// Reading failures name what was refused: the list entries of tool results, the video tool's
// parameters and recordings, and the array forms of the records the daemon and the command line
// read back.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/evaluate.hpp"
#include "tolva/protocol/tools/tabs.hpp"
#include "tolva/protocol/tools/navigation.hpp"
#include "tolva/protocol/wire/capture.hpp"
#include "tolva/protocol/wire/session.hpp"

namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

nlohmann::json j(const std::string& text) { return nlohmann::json::parse(text); }

template <class R>
std::string failure(const std::string& text) {
    auto r = cj::from_value<R>(j(text));
    return r ? "<read>" : r.error().message;
}

struct MessageCase {
    const char* name;
    std::function<std::string(const std::string&)> read;
    std::string text;
    const char* message;  // the whole reading failure
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ReadingMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReadingMessages, NameTheRefusedValue) {
    const auto& c = GetParam();
    EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

const auto tabs = failure<tt::TabListResult>;
const auto console = failure<tt::ConsoleResult>;
const auto network = failure<tt::NetworkResult>;
const auto navigate = failure<tt::NavigateResult>;
const auto video = [](const std::string& text) {
    auto r = tt::deserialize_video_params(j(text));
    return r ? std::string("<read>") : r.error().message;
};
const auto upload = [](const std::string& text) {
    auto r = tt::deserialize_upload_params(j(text));
    return r ? std::string("<read>") : r.error().message;
};
const auto download = [](const std::string& text) {
    auto r = tt::deserialize_download_params(j(text));
    return r ? std::string("<read>") : r.error().message;
};
const auto tool_params = [](tolva::protocol::Method method) {
    return [method](const std::string& text) {
        auto r = tt::parse_tool_params(method, j(text));
        if (!r) return std::string("<not read here>");
        return *r ? std::string("<read>") : r->error().message;
    };
};
const auto stop_reply = failure<tt::StopReply>;
const auto cached_grant = failure<tt::CachedGrant>;
const auto network_entry = failure<tt::NetworkEntry>;

const std::string k_dialog_head = R"({"tab_id":1,"url":"u","reached":"load","dialogs":[{"tab_id":1,"message":"m","sequence":0,)";
const std::string k_start = R"("action":"start","session_id":"s","quality":"clear","request_id":"q")";

INSTANTIATE_TEST_SUITE_P(
    Entries, ReadingMessages,
    ::testing::Values(
        MessageCase{"sequence_negative", console,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":-1,"kind":"console","level":"l","text":"t"}]})",
                    "invalid value: integer `-1`, expected u64"},
        MessageCase{"tab_id_float", tabs, R"({"tabs":[{"tab_id":7.0}]})",
                    "invalid type: floating point `7.0`, expected i64"},
        MessageCase{"tab_not_record", tabs, R"({"tabs":["t"]})", R"(invalid type: string "t", expected struct TabInfo)"},
        MessageCase{"tab_array_without_tab_id", tabs, R"({"tabs":[[]]})",
                    "invalid length 0, expected struct TabInfo with 6 elements"},
        MessageCase{"tab_scope_word", tabs, R"({"tabs":[{"tab_id":1,"scope":"mine"}]})",
                    "unknown variant `mine`, expected one of `user`, `agent`, `all`"},
        MessageCase{"tabs_null", tabs, R"({"tabs":null})", "invalid type: null, expected a sequence"},
        MessageCase{"dialog_type_unload", navigate, k_dialog_head + R"("type":"unload","handled":"accepted"}]})",
                    "unknown variant `unload`, expected one of `alert`, `confirm`, `prompt`, `beforeunload`"},
        MessageCase{"dialog_handled_closed", navigate, k_dialog_head + R"("type":"alert","handled":"closed"}]})",
                    "unknown variant `closed`, expected `accepted` or `dismissed`"},
        MessageCase{"dialog_handled_missing", navigate, k_dialog_head + R"("type":"alert"}]})",
                    "missing field `handled`"},
        MessageCase{"network_kind_request", network,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"request"}]})",
                    "unknown variant `request`, expected `response` or `failure`"},
        MessageCase{"network_status_over", network,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"failure","status":4294967296}]})",
                    "invalid value: integer `4294967296`, expected u32"},
        MessageCase{"console_truncated_null", console,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"console","level":"l","text":"t","truncated":null}]})",
                    "invalid type: null, expected a boolean"},
        MessageCase{"console_entries_null", console, R"({"tab_id":1,"next_since":0,"entries":null})",
                    "invalid type: null, expected a sequence"},
        MessageCase{"console_kind_log", console,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"log","level":"info","text":"t"}]})",
                    "<read>"},
        MessageCase{"console_kind_info", console,
                    R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"info","level":"info","text":"t"}]})",
                    "unknown variant `info`, expected one of `console`, `exception`, `log`"},
        // Entries keep their own array rule: trailing optional fields may be left off.
        MessageCase{"network_entry_short_array", network_entry, R"([1,"response"])", "<read>"},
        MessageCase{"network_entry_without_kind", network_entry, R"([1])",
                    "invalid length 1, expected struct NetworkEntry with 11 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Video, ReadingMessages,
    ::testing::Values(
        MessageCase{"not_an_object", video, R"("start")",
                    R"(invalid type: string "start", expected internally tagged enum VideoParams)"},
        MessageCase{"without_action", video, R"({"browser":"b"})", "missing field `action`"},
        MessageCase{"capital_word", video, R"({"action":"Start"})",
                    "unknown variant `Start`, expected one of `start`, `capabilities`, `list`, `status`, `stop`, "
                    "`read`, `discard`, `exported`"},
        MessageCase{"max_duration_over", video, "{" + k_start + R"(,"max_duration_ms":4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        MessageCase{"start_without_request_id", video,
                    R"({"action":"start","session_id":"s","quality":"clear","max_duration_ms":1})",
                    "missing field `request_id`"},
        MessageCase{"quality_word", video, R"({"action":"start","session_id":"s","quality":"hd","request_id":"q","max_duration_ms":1})",
                    "unknown variant `hd`, expected `standard` or `clear`"},
        MessageCase{"read_offset_float", video,
                    R"({"action":"read","browser":"b","recording_id":"r","capability":"c","offset":1.0})",
                    "invalid type: floating point `1.0`, expected u64"},
        MessageCase{"read_offset_negative", video,
                    R"({"action":"read","browser":"b","recording_id":"r","capability":"c","offset":-1})",
                    "invalid value: integer `-1`, expected u64"},
        MessageCase{"start_array_too_short", video, R"(["start","s"])",
                    "invalid length 1, expected struct variant VideoParams::Start with 5 elements"},
        MessageCase{"action_integer", video, R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
        MessageCase{"action_null", video, R"({"action":null})", "invalid type: null, expected variant identifier"},
        MessageCase{"action_unit_map", video, R"({"action":{"list":null}})",
                    "invalid type: map, expected variant identifier"},
        MessageCase{"array_action_bool", video, R"([true])", "invalid type: boolean `true`, expected variant identifier"},
        MessageCase{"array_action_word", video, R"(["pause"])",
                    "unknown variant `pause`, expected one of `start`, `capabilities`, `list`, `status`, `stop`, "
                    "`read`, `discard`, `exported`"},
        MessageCase{"capabilities_array_short", video, R"(["capabilities","b"])",
                    "invalid length 1, expected struct variant VideoParams::Capabilities with 2 elements"},
        MessageCase{"capabilities_array_full", video, R"(["capabilities",null,"s"])", "<read>"},
        MessageCase{"list_array_empty", video, R"(["list"])",
                    "invalid length 0, expected struct variant VideoParams::List with 1 element"},
        MessageCase{"list_array_full", video, R"(["list","b"])", "<read>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records read back by the daemon or the command line take the array form only with every
// member, optional ones included; the video start reply takes no array form at all.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ReadingMessages,
    ::testing::Values(
        MessageCase{"upload_short", upload, R"(["s",null,null,null,[{"transfer_id":"t","name":"n"}]])",
                    "invalid length 5, expected struct UploadParams with 7 elements"},
        MessageCase{"upload_full", upload, R"(["s",null,null,null,[{"transfer_id":"t","name":"n"}],"drop",null])",
                    "<read>"},
        MessageCase{"upload_file_short", upload, R"({"session_id":"s","files":[["t","n"]]})",
                    "invalid length 2, expected struct UploadFile with 3 elements"},
        MessageCase{"upload_file_full", upload, R"({"session_id":"s","files":[["t","n",null]]})", "<read>"},
        MessageCase{"download_short", download, R"(["s"])",
                    "invalid length 1, expected struct DownloadParams with 7 elements"},
        MessageCase{"download_full", download, R"(["s",null,null,null,null,"d",null])", "<read>"},
        MessageCase{"stop_reply_short", stop_reply, R"([["s"]])",
                    "invalid length 1, expected struct StopReply with 4 elements"},
        MessageCase{"stop_reply_full", stop_reply, R"([["s"],[],[],[]])", "<read>"},
        MessageCase{"screenshot_short", tool_params(tolva::protocol::Method::ToolScreenshot), R"(["s",3])",
                    "invalid length 2, expected struct ScreenshotParams with 3 elements"},
        MessageCase{"full_page_short", tool_params(tolva::protocol::Method::ToolScreenshotFullPage), R"([null,"s"])",
                    "invalid length 2, expected struct ScreenshotFullPageParams with 4 elements"},
        MessageCase{"record_await_short", tool_params(tolva::protocol::Method::ToolRecordAwait), R"(["s"])",
                    "invalid length 1, expected struct RecordAwaitParams with 2 elements"},
        MessageCase{"record_await_full", tool_params(tolva::protocol::Method::ToolRecordAwait), R"(["s",60000])",
                    "<read>"},
        MessageCase{"cached_grant_array", cached_grant, R"(["b",{},"c"])",
                    "invalid type: sequence, expected struct CachedGrant"},
        MessageCase{"cached_grant_empty_array", cached_grant, R"([])",
                    "invalid type: sequence, expected struct CachedGrant"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryWire, ValuesAsRead) {
    auto c = cj::from_value<tt::ConsoleResult>(
        j(R"({"tab_id":1,"next_since":0,"entries":[{"sequence":2,"kind":"exception","level":"error","text":"t","timestamp":12,"x":{}}]})"));
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_EQ(c->entries.size(), 1u);
    EXPECT_EQ(c->entries[0].timestamp, 12.0);
    EXPECT_TRUE(c->entries[0].stack_trace.empty());
    EXPECT_FALSE(c->entries[0].truncated);

    auto n = cj::from_value<tt::NetworkResult>(
        j(R"({"tab_id":1,"next_since":0,"entries":[{"sequence":1,"kind":"response","status":4294967295},{"sequence":2,"kind":"failure","status":null}]})"));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->entries[0].status, 4294967295u);
    EXPECT_FALSE(n->entries[1].status);

    // The array form of an entry may stop before its optional fields.
    auto t = cj::from_value<tt::TabListResult>(j(R"({"tabs":[[5]]})"));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->tabs[0].tab_id, 5);
    EXPECT_FALSE(t->tabs[0].active);
}

TEST(VideoRecordingWire, PartialRecordingWrittenAgainKeepsSeventeenKeys) {
    const std::string text =
        R"({"recording_id":"r","session_id":"s","tab_id":-1,"title":"t","state":{"ready":null},"quality":"clear",)"
        R"("created_at":1,"expires_at":2,"max_duration_ms":3,"duration_ms":4,"byte_size":5,"width":6,"height":7,)"
        R"("frames":8,"dropped_frames":0,"completeness":"partial","stop_reason":null,"exported":true})";
    auto rec = cj::from_value<tt::VideoRecording>(j(text));
    ASSERT_TRUE(rec) << rec.error().to_string();
    EXPECT_EQ(rec->state, tt::RecordingState::Ready);
    EXPECT_FALSE(rec->stop_reason || rec->error || rec->started_at);
    auto out = tt::serialize(*rec);
    EXPECT_EQ(out.size(), 17u);
    EXPECT_EQ(out["completeness"], "partial");
    EXPECT_EQ(out["exported"], true);
    EXPECT_FALSE(out.contains("stop_reason"));

    auto bad = cj::from_value<tt::VideoRecording>(j(R"({"width":-1})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid value: integer `-1`, expected u32");
}

TEST(VideoParamsWire, AbsentAndNullTabReadAlike) {
    auto written = tt::serialize(tt::VideoParams{tt::VideoStart{"s", std::nullopt, 1000, tt::VideoQuality::Standard, "q"}},
                                 tolva::protocol::CallContext{});
    ASSERT_TRUE(written);
    EXPECT_EQ(cj::write(*written),
              R"({"action":"start","max_duration_ms":1000,"quality":"standard","request_id":"q","session_id":"s"})");
    auto absent = tt::deserialize_video_params(*written);
    auto null_tab = tt::deserialize_video_params(j("{" + k_start + R"(,"max_duration_ms":1000,"tab_id":null,"context_id":"c"})"));
    ASSERT_TRUE(absent && null_tab);
    EXPECT_FALSE(std::get<tt::VideoStart>(absent->value).tab_id);
    EXPECT_FALSE(std::get<tt::VideoStart>(null_tab->value).tab_id);
}

}  // namespace
