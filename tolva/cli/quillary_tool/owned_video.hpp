#pragma once
// The video tools of `quillary-tool`: short sequences of daemon requests bound to one session,
// which only ever see and use that session's recordings.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/video.hpp"

namespace tolva::cli::quillary_tool {

// The first listed recording of this session with this id; other sessions' recordings of the
// same browser stay out of reach ("Recording does not belong to the selected session").
std::expected<protocol::tools::CachedGrant, tolva::cli::CliError> find_session_recording(
    const protocol::tools::Listing& listing, const std::string& session_id, const std::string& recording_id);

// `tool`: video_start, video_capabilities, video_list, video_status, video_discard, video_read,
// video_stop or video_save; `params` the checked parameter object, `session_id` set.
std::expected<void, tolva::cli::CliError> run_owned_video(std::string_view tool, const std::string& session_id,
                                                          nlohmann::json params, bool json);

}  // namespace tolva::cli::quillary_tool
