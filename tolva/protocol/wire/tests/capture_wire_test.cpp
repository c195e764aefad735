#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "tolva/protocol/wire/capture.hpp"
#include "tolva/protocol/wire/tests/wire_text.hpp"

namespace tp = tolva::protocol;
namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

using tolva::protocol::testing::wire;
nlohmann::json j(const char* text) { return nlohmann::json::parse(text); }

struct ToolCase {
    const char* name;
    tp::Method method;
    const char* params;
    const char* forwarded;  // nullptr: refused with `error`
    const char* error;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolParams : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolParams, ReencodedOrRefusedWithTheReaderText) {
    const auto& c = GetParam();
    auto r = tt::parse_tool_params(c.method, j(c.params));
    ASSERT_TRUE(r.has_value());
    if (c.forwarded) {
        ASSERT_TRUE(*r) << r->error().to_string();
        EXPECT_EQ(wire(**r), c.forwarded);
    } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message.substr(0, std::string(c.error).size()), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolParams,
    ::testing::Values(
        ToolCase{"read_without_offset", tp::Method::ToolScreenshotRead, R"({"session_id":"s","capture_id":"c"})", nullptr,
                 "missing field `offset`"},
        ToolCase{"release_without_capture", tp::Method::ToolScreenshotRelease, R"({"session_id":"s"})", nullptr,
                 "missing field `capture_id`"},
        ToolCase{"full_page_scope_page", tp::Method::ToolScreenshotFullPage, R"({"session_id":"s","scope":"page"})",
                 nullptr, "unknown variant `page`, expected `follow` or `current`"},
        ToolCase{"full_page_scope_null", tp::Method::ToolScreenshotFullPage,
                 R"({"session_id":"s","scope":null,"timeout_ms":120000})", R"({"session_id":"s","timeout_ms":120000})"},
        ToolCase{"record_start_redact_string", tp::Method::ToolRecordStart, R"({"session_id":"s","redact_values":"true"})",
                 nullptr, "invalid type"},
        ToolCase{"record_start_sorted", tp::Method::ToolRecordStart,
                 R"({"url":"https://a.example/","session_id":"s","redact_values":false,"tab_id":2,"max_page_tokens":5})",
                 R"({"max_page_tokens":5,"redact_values":false,"session_id":"s","tab_id":2,"url":"https://a.example/"})"},
        ToolCase{"record_start_redact_null", tp::Method::ToolRecordStart, R"({"session_id":"s","redact_values":null})",
                 R"({"session_id":"s"})"},
        ToolCase{"record_stop_one_key", tp::Method::ToolRecordStop, R"({"session_id":"s"})", R"({"session_id":"s"})"},
        ToolCase{"record_await_timeout", tp::Method::ToolRecordAwait, R"({"session_id":"s","timeout_ms":60000})",
                 R"({"session_id":"s","timeout_ms":60000})"},
        ToolCase{"screenshot_ref", tp::Method::ToolScreenshot, R"({"session_id":"s","ref":"e3","tab_id":-1})",
                 R"({"ref":"e3","session_id":"s","tab_id":-1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolParams, OtherMethodsAreNotReencoded) {
    EXPECT_FALSE(tt::parse_tool_params(tp::Method::ToolVideo, j("{}")).has_value());
}

TEST(CaptureWire, ParamForms) {
    EXPECT_EQ(wire(tt::serialize(tt::ScreenshotFullPageParams{std::nullopt, "s"})), R"({"session_id":"s"})");
    EXPECT_EQ(wire(tt::serialize(tt::RecordStopParams{"s"})), R"({"session_id":"s"})");

    nlohmann::json criteria = nlohmann::json::object();
    tt::serialize_condition_list(criteria, "all", std::vector{tt::HelpCompletionCondition{.text_exists = "Done"}});
    EXPECT_EQ(wire(criteria), R"({"all":[{"text_exists":"Done"}]})");
    EXPECT_EQ(wire(tt::serialize_list(std::vector{tt::ExtractColumn{"c0", "Name", {}, tt::ExtractNameSource::Generated}})),
              R"([{"header_path":[],"key":"c0","name":"Name","name_source":"generated"}])");

    nlohmann::json step = nlohmann::json::object();
    tt::serialize_record_target_field(step, tt::TargetDescriptorV2{.role = "button", .name = "Save", .tag = "button"});
    EXPECT_EQ(wire(step), R"({"target":{"name":"Save","role":"button","tag":"button"}})");
}

TEST(CooperateWire, WideTimeoutAndOptionalPolicy) {
    tt::CooperateParams status{std::nullopt, "s", tt::CooperateAction::Status};
    EXPECT_EQ(wire(tt::serialize(status)), R"({"action":"status","session_id":"s"})");
    tt::CooperateParams wait{tt::ControlPolicy::Target, "s", tt::CooperateAction::Wait, 3, 5000000000ULL};
    EXPECT_EQ(wire(tt::serialize(wait)),
              R"({"action":"wait","control_policy":"target","session_id":"s","tab_id":3,"timeout_ms":5000000000})");
    EXPECT_EQ(wire(tt::serialize(std::optional<tt::ControlPolicy>{})), "null");
    EXPECT_EQ(wire(tt::serialize(std::optional{tt::ControlPolicy::Strict})), R"("strict")");
}

TEST(TransferWire, ReadAndWriteBack) {
    auto up = tt::deserialize_upload_params(
        j(R"({"session_id":"s","ref_":"e1","files":[{"transfer_id":"tr_1","name":"a.pdf"}],"mode":"input","expect":[],"context_id":"c"})"));
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_EQ(up->ref, "e1");
    up->files[0].staged_path = "/h/run/transfers/a";
    EXPECT_EQ(wire(tt::serialize(*up)),
              R"({"files":[{"name":"a.pdf","staged_path":"/h/run/transfers/a","transfer_id":"tr_1"}],"ref":"e1","session_id":"s"})");

    struct Bad {
        const char* text;
        const char* error;
    };
    for (auto [text, error] : {Bad{R"({"session_id":"s"})", "missing field `files`"},
                               Bad{R"({"session_id":"s","files":[],"mode":"Drop"})", "unknown variant `Drop`"}}) {
        auto r = tt::deserialize_upload_params(j(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message.rfind(error, 0), 0u) << r.error().message;
    }
    auto empty = tt::deserialize_upload_params(j(R"({"session_id":"s","files":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());

    EXPECT_TRUE(tt::deserialize_download_params(j(R"({"session_id":"s","max_byte_size":null})")));
    auto both = tt::deserialize_download_params(j(R"({"session_id":"s","ref":"a","ref_":"b"})"));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "duplicate field `ref`");
    EXPECT_FALSE(tt::deserialize_download_params(j(R"({"session_id":"s","max_byte_size":-1})")));
}

TEST(VideoWire, ParamsWithContextAndDaemonReading) {
    tt::VideoParams start{tt::VideoStart{"s", std::nullopt, 60000, tt::VideoQuality::Clear, "req"}};
    tp::CallContext ctx;
    ctx.context_id = "c1";
    auto p = tt::serialize(start, ctx);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire(*p),
              R"({"action":"start","context_id":"c1","max_duration_ms":60000,"quality":"clear","request_id":"req","session_id":"s"})");

    tp::CallContext deps_only;
    deps_only.depends_on = {"x"};
    auto caps = tt::serialize(tt::VideoParams{tt::VideoCapabilities{}}, deps_only);
    ASSERT_TRUE(caps);
    EXPECT_EQ(wire(*caps), R"({"action":"capabilities"})");
    EXPECT_TRUE(tt::deserialize_video_params(*caps));

    auto unknown = tt::deserialize_video_params(j(R"({"action":"export"})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown variant `export`, expected one of `start`, `capabilities`, `list`, `status`, `stop`, `read`, "
              "`discard`, `exported`");
    auto no_cap = tt::deserialize_video_params(j(R"({"action":"status","browser":"b","recording_id":"r"})"));
    ASSERT_FALSE(no_cap);
    EXPECT_EQ(no_cap.error().message, "missing field `capability`");
}

TEST(VideoWire, ChunkLineKeepsDeclarationOrder) {
    EXPECT_EQ(tt::chunk_line(tt::VideoReadResult{"rec", 0, 0, 0, ""}),
              R"({"recording_id":"rec","offset":0,"byte_size":0,"next_offset":0,"data_base64":""})");
}

}  // namespace
