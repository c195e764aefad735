#pragma once
// A remote PDF read by verified 64 KiB byte-range chunks: every answer must carry the first
// answer's strong entity tag, total length and final URL, so a document that changes on the
// server is never stitched together from two versions. The pieces read stay in memory; the
// whole document can be downloaded (recovery) or written from its chunks (export).
//
// All operations block; callers run them on the blocking pool. Closing the source (a recovery
// that succeeded, or the capture that owns it going away) ends every running operation with
// "PDF range source was closed.".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.hpp"

namespace desktop::downloads {

inline constexpr std::uint64_t kChunkSize = 65536;
inline constexpr std::uint64_t kPdfSizeLimit = 104857600;
inline constexpr std::size_t kRunLimit = 16;
inline constexpr std::uint64_t kReadLimit = 1048576;
inline constexpr std::size_t kRedirectLimit = 4;

// The two publishers whose documents are read by ranges (deployment settings).
struct PublisherHosts {
    std::string host_a = "www.nature.com";
    std::string signin_a = "idp.nature.com";
    std::string host_b = "arxiv.org";
};
void set_publisher_hosts(PublisherHosts hosts);
PublisherHosts publisher_hosts();

struct RangeTimeouts {
    std::chrono::milliseconds request{8000};
    std::chrono::milliseconds recovery{120000};
};
void set_range_timeouts(RangeTimeouts timeouts);

bool eligible_url(std::string_view url, std::string_view method);

struct Chunk {
    std::string url;
    std::string bytes;
    std::string etag;
    std::uint64_t total = 0;
};

using Clock = std::chrono::steady_clock;

class RangeSource {
public:
    static std::expected<std::shared_ptr<RangeSource>, std::string> open(std::string_view url);

    // Bytes [start, end) of the document, at most 1 MiB.
    std::expected<std::string, std::string> read_range(std::uint64_t start, std::uint64_t end);
    std::string initial_data();
    // Downloads the whole document to `destination` and closes the source. After `deadline`
    // the attempt is abandoned with `timeout_text`.
    std::expected<void, std::string> recover_complete(const std::filesystem::path& destination,
                                                      std::optional<Clock::time_point> deadline = std::nullopt,
                                                      std::string_view timeout_text = "");
    // Writes the document from its chunks (fetching the missing ones) to `destination`.
    std::expected<void, std::string> write_complete(const std::filesystem::path& destination,
                                                    std::optional<Clock::time_point> deadline = std::nullopt,
                                                    std::string_view timeout_text = "");
    void close();

    bool closed() const { return closed_.load(); }
    bool recovery_requested() const { return recovery_requested_.load(); }
    std::uint64_t length() const { return length_; }
    const std::string& final_url() const { return final_url_; }

private:
    struct Stop {
        std::optional<Clock::time_point> deadline;
        std::string_view timeout_text;
        bool expired() const { return deadline && Clock::now() >= *deadline; }
    };
    RangeSource() = default;
    std::expected<std::shared_ptr<const std::string>, std::string> chunk(std::size_t index, std::size_t last,
                                                                         const Stop& stop);
    std::string stop_text(const Stop& stop) const;

    std::string source_url_;
    std::string final_url_;
    std::string etag_;
    std::unique_ptr<common::http::Client> client_;
    std::uint64_t length_ = 0;
    std::mutex chunks_mutex_;
    std::vector<std::shared_ptr<const std::string>> chunks_;
    std::timed_mutex fetch_lock_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> recovery_requested_{false};
};

// One range request with every check of the answer.
std::expected<Chunk, std::string> fetch_chunk(const common::http::Client& client, const std::string& url,
                                              std::uint64_t start, std::uint64_t end,
                                              const std::optional<std::pair<std::string, std::uint64_t>>& expected,
                                              const common::http::CancelCheck& cancelled = {});

// "%PDF-" starting within the first `window` bytes.
bool has_pdf_signature(std::string_view bytes, std::size_t window = 1024);

}  // namespace desktop::downloads
