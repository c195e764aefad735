#pragma once
// Wire forms of the capture, recording, help-request, extraction, upload/download and video
// tool records, and the canonical re-encoding of the parameters the tool-call command forwards.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/tools/cooperate.hpp"
#include "tolva/protocol/tools/extract.hpp"
#include "tolva/protocol/tools/help.hpp"
#include "tolva/protocol/tools/record.hpp"
#include "tolva/protocol/tools/screenshot.hpp"
#include "tolva/protocol/tools/transfer.hpp"
#include "tolva/protocol/tools/video.hpp"
#include "tolva/protocol/wire/context.hpp"
#include "tolva/protocol/wire/params.hpp"

namespace tolva::protocol::tools {

nlohmann::json serialize(const ScreenshotParams& params);
nlohmann::json serialize(const ScreenshotReadParams& params);
nlohmann::json serialize(const ScreenshotFullPageParams& params);
nlohmann::json serialize(const ScreenshotReleaseParams& params);
nlohmann::json serialize(const RecordStartParams& params);
nlohmann::json serialize(const RecordStopParams& params);
nlohmann::json serialize(const RecordAwaitParams& params);
nlohmann::json serialize(const UploadParams& params);
nlohmann::json serialize(const CooperateParams& params);
// The control policy's word, or null without one (the mode the cooperate command asked for).
nlohmann::json serialize(const std::optional<ControlPolicy>& mode);
nlohmann::json serialize(const DownloadParams& params);

std::expected<UploadParams, common::json::Error> deserialize_upload_params(const nlohmann::json& value);
std::expected<DownloadParams, common::json::Error> deserialize_download_params(const nlohmann::json& value);

// `key` ("any" or "all"): the array of condition objects; null for no list (callers leave the
// key out instead).
void serialize_condition_list(nlohmann::json& map, std::string_view key,
                              const std::optional<std::vector<HelpCompletionCondition>>& conditions);
// The columns an extraction summary lists under "columns".
nlohmann::json serialize_list(const std::vector<ExtractColumn>& columns);

// The element description a recorded version-2 step targets (the trace model's record).
nlohmann::json serialize(const TargetDescriptorV2& target);
// "target": the description's object.
void serialize_record_target_field(nlohmann::json& map, const TargetDescriptorV2& target);

// The video tool's params with the call's context keys. Cannot conflict: no video action
// carries an observation of its own.
std::expected<nlohmann::json, std::string> serialize(const VideoParams& params, const CallContext& context);
// The daemon's check before it routes a video call; the failure text is the reader's.
std::expected<VideoParams, common::json::Error> deserialize_video_params(const nlohmann::json& value);
// A recording as printed by the video command (keys sorted, absent members left out).
nlohmann::json serialize(const VideoRecording& recording);
// One compact line per chunk, keys in declaration order (no line feed).
std::string chunk_line(const VideoReadResult& chunk);

// The seven tools whose parameters the tool-call command reads and re-encodes before sending;
// other methods answer std::nullopt.
std::optional<std::expected<nlohmann::json, common::json::Error>> parse_tool_params(Method method,
                                                                                    nlohmann::json value);

}  // namespace tolva::protocol::tools
