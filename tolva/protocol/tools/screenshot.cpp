/*
 * Checks the replies of a full-page capture and instantiates the screenshot codecs. Both checks
 * are stateless: the caller supplies the offset it read at and the total size, and failures come
 * back as text in the expected.
 */
#include "tolva/protocol/tools/screenshot.hpp"

namespace tolva::protocol::tools {

std::expected<std::vector<std::uint8_t>, std::string> check_screenshot_chunk(const ScreenshotReadResult& chunk,
                                                                             std::uint64_t offset,
                                                                             std::uint64_t byte_size) {
    // Bounding the text first keeps the decoder from working on oversized input.
    if (chunk.data_base64.size() > SCREENSHOT_CHUNK_MAX_BASE64)
        return std::unexpected("screenshot chunk exceeds 256 KiB");
    auto invalid = [] { return std::unexpected(std::string("incomplete or invalid screenshot chunk")); };
    auto bytes = common::json::base64_decode(chunk.data_base64);
    // The text limit alone is not enough: 349528 unpadded characters decode to 262146 bytes, two
    // over the limit. An empty chunk is refused because it would not advance the offset.
    if (!bytes || bytes->empty() || bytes->size() > SCREENSHOT_CHUNK_MAX_BYTES) return invalid();
    // Compared as a difference, so an offset near the top of the range cannot wrap.
    if (chunk.next_offset < offset || chunk.next_offset - offset != bytes->size() || chunk.next_offset > byte_size)
        return invalid();
    // With byte_size 300000, a chunk of 37856 bytes at offset 262144 ends at 300000 and must carry
    // eof; any earlier end must not.
    if (chunk.eof != (chunk.next_offset == byte_size)) return invalid();
    return std::move(*bytes);
}

std::expected<void, std::string> check_scope_acknowledged(std::optional<ScreenshotScope> requested,
                                                          const ScreenshotFullPageResult& result) {
    // An absent result.scope compares unequal to Current, so silence counts as a refusal.
    if (requested == ScreenshotScope::Current && result.scope != ScreenshotScope::Current)
        return std::unexpected("extension did not acknowledge --scope current; update the extension");
    return {};
}

}  // namespace tolva::protocol::tools

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotFullPageParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotFullPageResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotReadParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotReadResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotReleaseParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::ScreenshotReleaseResult)
