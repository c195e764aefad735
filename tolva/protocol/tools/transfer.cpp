/*
 * Decides from a generic capabilities value whether background PDFs are on offer, and compiles the
 * JSON codecs of the header's records. The decision answers false at the first missing or wrongly
 * typed member, and the size must equal the limit: a larger one is refused too.
 */
#include "tolva/protocol/tools/transfer.hpp"

#include <nlohmann/json.hpp>

namespace tolva::protocol::tools {

bool allows_background_pdf(const nlohmann::json& capabilities) {
    if (!capabilities.is_object()) return false;
    auto pdf = capabilities.find("background_pdf");
    auto max = capabilities.find("max_byte_size");
    if (pdf == capabilities.end() || max == capabilities.end()) return false;
    // A size written as a float or a negative number is a different value, not the limit.
    if (!pdf->is_boolean() || !pdf->get<bool>() || !max->is_number_integer()) return false;
    // The JSON library stores unsigned and signed integers apart. 33554432 parsed from text is
    // unsigned; the same number assigned from an int is signed and is matched by the next line.
    if (max->is_number_unsigned()) return max->get<std::uint64_t>() == BACKGROUND_PDF_MAX_BYTE_SIZE;
    return max->get<std::int64_t>() == static_cast<std::int64_t>(BACKGROUND_PDF_MAX_BYTE_SIZE);
}

}  // namespace tolva::protocol::tools

// A record listed under COMMON_JSON_EXTERN_CODEC in the header needs its line here.
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferBeginParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferBeginResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferChunkParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferChunkResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferIdParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferReadyResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::TransferReleaseResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::UploadFile)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::UploadParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::UploadResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DownloadParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DownloadResult)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::Chunk)
