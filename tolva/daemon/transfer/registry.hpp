#pragma once
// Per-session file staging between command-line processes and the browser: uploads are staged
// in chunks before a tool.upload names them; downloads land in a folder the browser was told to
// use and are imported here, then read back in chunks. Every staged file lives in its own
// private folder under run/transfers/ in the tool home, which each daemon process empties when
// it first prepares it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolva/daemon/error.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::daemon::file_transfer {

inline constexpr std::uint32_t CHUNK_SIZE = 524288;
// Room this thread keeps for decoding chunks, reused from chunk to chunk; null when `bytes` is
// more than it keeps. It holds a chunk's text decoded with what follows it in its request line
// (a request line's last few KiB).
inline constexpr std::size_t DECODING_ROOM = CHUNK_SIZE + 8192;
std::uint8_t* decoding_room(std::size_t bytes);
inline constexpr std::uint64_t TRANSFER_LIMIT = 536870912;
inline constexpr std::string_view BROWSER_FOLDER = "Ferrule";

enum class Kind : std::uint8_t { Upload, Download };

struct Entry {
    std::optional<std::uint64_t> byte_size;
    std::string session_id;
    std::filesystem::path path;
    std::uint64_t received = 0;
    Kind kind = Kind::Upload;
    bool ready = false;
};

struct BeganDownload {
    std::string transfer_id;
    std::string browser_relative_dir;
};

template <class T>
using Result = std::expected<T, protocol::RpcError>;

class TransferRegistry {
public:
    explicit TransferRegistry(std::filesystem::path staging) : staging_dir_(std::move(staging)) {}

    // The first successful call of a process empties and recreates the staging root (0700).
    std::expected<void, Error> ensure_staging_dir();
    const std::filesystem::path& staging_dir() const { return staging_dir_; }

    Result<protocol::tools::TransferBeginResult> begin_upload(const std::string& session_id, const std::string& name,
                                                              std::uint64_t byte_size);
    Result<protocol::tools::TransferChunkResult> write_chunk(const std::string& transfer_id, std::uint64_t offset,
                                                             std::string_view data_base64);
    // The same write for a chunk whose text the caller has decoded already, or failed to: its
    // decoding error is answered as write_chunk answers it.
    Result<protocol::tools::TransferChunkResult> write_decoded(const std::string& transfer_id, std::uint64_t offset,
                                                               const std::expected<std::span<const std::uint8_t>, std::string>& bytes);
    Result<protocol::tools::TransferReadyResult> finish_upload(const std::string& transfer_id);
    Result<std::vector<std::filesystem::path>> resolve_uploads(const std::string& session_id,
                                                               const std::vector<std::string>& transfer_ids);
    Result<BeganDownload> begin_download(const std::string& session_id);
    Result<std::uint64_t> import_download(const std::string& transfer_id, const std::string& browser_path);
    // A PDF the extension hands over in chunks: the open staging file of the download, and its
    // completion once every announced byte is written.
    Result<int> background_download_file(const std::string& transfer_id, const std::string& session_id,
                                         std::uint64_t announced);
    Result<std::uint64_t> finish_background_download(const std::string& transfer_id, const std::string& session_id);
    Result<protocol::tools::TransferChunkResult> read_chunk(const std::string& transfer_id, std::uint64_t offset);
    bool release(const std::string& transfer_id);
    void release_session(const std::string& session_id);

    // For tests and diagnostics.
    std::optional<Entry> entry(const std::string& transfer_id);
    std::size_t len();

private:
    Result<void> staging_for_begin();

    std::filesystem::path staging_dir_;
    std::mutex staging_mutex_;
    bool staging_ready_ = false;
    std::mutex transfers_mutex_;
    std::map<std::string, Entry> transfers_;
};

// "tr_" and the 32 hexadecimal digits of a random version-4 UUID.
std::string new_transfer_id();
// Non-empty, one ordinary path component, no "/", "\" or NUL.
bool safe_basename(std::string_view name);

}  // namespace tolva::daemon::file_transfer

namespace tolva::daemon {
using TransferRegistry = file_transfer::TransferRegistry;
}
