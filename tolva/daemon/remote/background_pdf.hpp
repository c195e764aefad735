#pragma once
// Transfers in server mode: the refusal of uploads and downloads for remote browsers without
// the local-transfer opt-in, and the background PDF import through which an extension on this
// same machine hands a PDF it fetched itself to a staged download, chunk by chunk.
//
// The tool dispatch and the transfer registry call in here: the registry keeps its entries and
// its lock and uses `background_download_file` / `finish_background_download` on the entry; the
// dispatch sends the extension requests through `ExtensionRequest` and hands the import a
// `Staging` bound to its download transfer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/options.hpp"
#include "tolva/protocol/error.hpp"

namespace tolva::daemon::remote {

// True only in server mode with --allow-local-file-transfers.
bool local_transfer_flag(const std::optional<ServerConfig>& server);

// Server mode without the opt-in refuses tool.upload and tool.download.
std::optional<protocol::RpcError> remote_transfer_refusal(const std::optional<ServerConfig>& server,
                                                          std::string_view method);

namespace background_pdf {

inline constexpr std::uint64_t MIN_SIZE = 5;
inline constexpr std::uint64_t MAX_SIZE = 33554432;
inline constexpr std::size_t MAX_CHUNK_BYTES = 262144;
inline constexpr std::size_t MAX_CHUNK_TEXT = 349528;
inline constexpr auto RELEASE_LIMIT = std::chrono::seconds(2);
inline constexpr std::string_view UNSUPPORTED =
    "Update the Quillary extension to support background PDF downloads; no download was started";

// The time left before the deadline; cancelled or out of time is an error.
std::expected<std::chrono::nanoseconds, protocol::RpcError> remaining(std::chrono::steady_clock::time_point deadline,
                                                                      const AbortToken& cancelled);

// The canonical lowercase hyphenated UUID form, any version.
bool download_id_valid(std::string_view id);

// Nothing when the capability reply offers the import; otherwise the error that ends the call.
std::optional<protocol::RpcError> check_capabilities(const std::expected<nlohmann::json, protocol::RpcError>& reply);

// The checks of the chunk stream against the announced size and the PDF signature.
class ChunkCheck {
public:
    explicit ChunkCheck(std::uint64_t announced) : announced_(announced) {}
    // The decoded bytes of one reply to tool.download_read, or why the import ends.
    std::expected<std::string, protocol::RpcError> accept(const nlohmann::json& reply);
    std::uint64_t received() const { return received_; }
    bool eof() const { return eof_; }

private:
    std::uint64_t announced_;
    std::uint64_t received_ = 0;
    std::string first_;
    bool eof_ = false;
};

// The registry's download entry as far as the background import touches it.
struct DownloadEntry {
    std::string session_id;
    bool upload = false;
    bool ready = false;
    std::filesystem::path path;  // the transfer directory; the payload once ready
    std::optional<std::uint64_t> byte_size;
    std::uint64_t received = 0;
};

// Opens run/transfers/<id>/payload exclusively (0600) and records the announced size; the
// caller holds the registry lock and has found the entry (`entry` empty: not found).
std::expected<int, protocol::RpcError> background_download_file(DownloadEntry* entry, std::string_view session_id,
                                                                std::uint64_t announced);
// Marks the entry ready when the payload is a regular file of the announced length.
std::expected<std::uint64_t, protocol::RpcError> finish_background_download(DownloadEntry* entry,
                                                                            std::string_view session_id);

// The staged download the import fills: the registry operations bound to one transfer.
struct Staging {
    std::function<std::expected<int, protocol::RpcError>(std::uint64_t announced)> open;
    std::function<std::expected<std::uint64_t, protocol::RpcError>()> finish;
    std::function<void()> release;
};

// One request to the owning browser on the direct path, with its time limit.
using ExtensionRequest = std::function<boost::asio::awaitable<std::expected<nlohmann::json, protocol::RpcError>>(
    std::string method, nlohmann::json params, std::chrono::nanoseconds limit)>;

struct ImportRequest {
    std::string download_id;
    std::string session_id;
    std::uint64_t byte_size = 0;
    bool conflicting_paths = false;  // the result also named a browser path or a transfer id
    std::chrono::steady_clock::time_point deadline;
    AbortToken cancelled;
};

// Reads the PDF from the extension into the staged download; returns the staged byte size.
boost::asio::awaitable<std::expected<std::uint64_t, protocol::RpcError>> import(ExtensionRequest send, Staging staging,
                                                                                ImportRequest request);

}  // namespace background_pdf
}  // namespace tolva::daemon::remote
