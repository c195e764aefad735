#include "tolva/protocol/wire/capture.hpp"

namespace tolva::protocol::tools {

namespace cj = common::json;

nlohmann::json serialize(const ScreenshotParams& params) { return encode_object(params); }
nlohmann::json serialize(const ScreenshotReadParams& params) { return encode_object(params); }
nlohmann::json serialize(const ScreenshotFullPageParams& params) { return encode_object(params); }
nlohmann::json serialize(const ScreenshotReleaseParams& params) { return encode_object(params); }
nlohmann::json serialize(const RecordStartParams& params) { return encode_object(params); }
nlohmann::json serialize(const RecordStopParams& params) { return encode_object(params); }
nlohmann::json serialize(const RecordAwaitParams& params) { return encode_object(params); }
nlohmann::json serialize(const UploadParams& params) { return encode_object(params); }
nlohmann::json serialize(const DownloadParams& params) { return encode_object(params); }
nlohmann::json serialize(const CooperateParams& params) { return encode_object(params); }
nlohmann::json serialize(const std::optional<ControlPolicy>& mode) { return cj::to_value(mode); }

std::expected<UploadParams, cj::Error> deserialize_upload_params(const nlohmann::json& value) {
    return cj::from_value<UploadParams>(value);
}
std::expected<DownloadParams, cj::Error> deserialize_download_params(const nlohmann::json& value) {
    return cj::from_value<DownloadParams>(value);
}

void serialize_condition_list(nlohmann::json& map, std::string_view key,
                              const std::optional<std::vector<HelpCompletionCondition>>& conditions) {
    map[std::string(key)] = cj::to_value(conditions);
}

nlohmann::json serialize_list(const std::vector<ExtractColumn>& columns) { return cj::to_value(columns); }

nlohmann::json serialize(const TargetDescriptorV2& target) { return encode_object(target); }
void serialize_record_target_field(nlohmann::json& map, const TargetDescriptorV2& target) {
    map["target"] = serialize(target);
}

std::expected<nlohmann::json, std::string> serialize(const VideoParams& params, const CallContext& context) {
    auto object = encode_object(params);
    if (auto r = insert_context_keys(object, context); !r) return std::unexpected(std::move(r.error()));
    return object;
}

std::expected<VideoParams, cj::Error> deserialize_video_params(const nlohmann::json& value) {
    return cj::from_value<VideoParams>(value);
}

nlohmann::json serialize(const VideoRecording& recording) { return encode_object(recording); }

std::string chunk_line(const VideoReadResult& chunk) { return cj::to_text(chunk); }

std::optional<std::expected<nlohmann::json, cj::Error>> parse_tool_params(Method method, nlohmann::json value) {
    switch (method) {
        case Method::ToolScreenshot: return parse_params<ScreenshotParams>(std::move(value));
        case Method::ToolScreenshotRead: return parse_params<ScreenshotReadParams>(std::move(value));
        case Method::ToolScreenshotRelease: return parse_params<ScreenshotReleaseParams>(std::move(value));
        case Method::ToolScreenshotFullPage: return parse_params<ScreenshotFullPageParams>(std::move(value));
        case Method::ToolRecordStart: return parse_params<RecordStartParams>(std::move(value));
        case Method::ToolRecordStop: return parse_params<RecordStopParams>(std::move(value));
        case Method::ToolRecordAwait: return parse_params<RecordAwaitParams>(std::move(value));
        default: return std::nullopt;
    }
}

}  // namespace tolva::protocol::tools
