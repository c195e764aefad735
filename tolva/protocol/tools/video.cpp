/*
 * Validates what comes back from the video tool before a caller relies on it: one check for a
 * piece of a recording, one for the protocol version. Failures are returned as texts, not thrown.
 * The chunk check runs from text length through decoding to metadata, so a reply with several
 * faults reports the earliest of them.
 */
#include "tolva/protocol/tools/video.hpp"

#include <nlohmann/json.hpp>

namespace tolva::protocol::tools {

std::expected<std::vector<std::uint8_t>, std::string> check_video_chunk(const VideoReadResult& chunk,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t expected_byte_size) {
    static constexpr std::string_view inconsistent = "video transfer returned inconsistent chunk metadata";
    if (chunk.data_base64.size() > VIDEO_CHUNK_MAX_BASE64) return std::unexpected("video chunk exceeds 256 KiB");
    auto bytes = common::json::base64_decode(chunk.data_base64);
    if (!bytes) return std::unexpected(std::string(video_chunk_decode_context) + ": " + bytes.error());
    // The reply has to repeat the recording and offset asked for, and a total size that differs
    // from the caller's figure is refused as well.
    if (chunk.recording_id != recording_id || chunk.offset != offset || chunk.byte_size != expected_byte_size)
        return std::unexpected(std::string(inconsistent));
    // The text limit alone is not enough: 349528 characters without padding decode to 262146
    // bytes, two too many. Refusing an empty chunk means that every accepted one moves the offset
    // forward.
    if (bytes->empty() || bytes->size() > VIDEO_CHUNK_MAX_BYTES) return std::unexpected(std::string(inconsistent));
    // Compared as a difference, so an offset near the top of the range cannot wrap.
    if (chunk.next_offset < offset || chunk.next_offset - offset != bytes->size() || chunk.byte_size < chunk.next_offset)
        return std::unexpected(std::string(inconsistent));
    // Here offset + size equals next_offset and stays within byte_size: 100 bytes at 262144 need
    // next_offset 262244. The move avoids copying the buffer.
    return std::move(*bytes);
}

std::expected<void, std::string> check_video_capabilities(const nlohmann::json& capabilities) {
    if (capabilities.is_object()) {
        auto version = capabilities.find("version");
        if (version != capabilities.end() && version->is_number_integer()) {
            // Reads the integer in the type it is stored as; 1.0 is a float and never gets here.
            bool one = version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                                     : version->get<std::int64_t>() == 1;
            if (one) return {};
        }
    }
    return std::unexpected("Video protocol version 1 is required; update the CLI daemon and extension");
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Start)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Capabilities)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::List)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Status)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Stop)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Read)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Discard)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams::Exported)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoRecording)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoGrant)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::CachedGrant)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::Status)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::Listing)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::VideoReadResult)
