#pragma once
// A remote PDF read by verified 64 KiB byte-range chunks: every answer must carry the first
// answer's strong entity tag, total length and final URL, so a document that changes on the
// server is never stitched together from two versions. The pieces read stay in memory; the
// whole document can be downloaded (recovery) or written from its chunks (export).
//
// Callers run the operations on the blocking pool. One fetch runs at a time, on the thread of
// the read that started it; a read or an export that needs a chunk while another's fetch runs
// holds no thread meanwhile: it carries on through its `Resume` once that fetch has ended, with
// the fetch's failure when it failed (a server that stalls every request would otherwise take
// one request time limit per waiting reader, one after another). Closing the source (a recovery
// that succeeded, or the capture that owns it going away) ends every running operation with
// "PDF range source was closed.".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Tests only: runs in every range request once its answer is in; what it throws leaves
// `fetch_chunk` as an allocation that failed there would. Empty: nothing runs.
void set_range_fetch_fault(std::function<void()> fault);

struct Chunk {
    std::string url;
    std::string bytes;
    std::string etag;
    std::uint64_t total = 0;
};

using Clock = std::chrono::steady_clock;

template <class T>
using Reply = std::function<void(std::expected<T, std::string>)>;
// Runs `work` as a task of the caller's pool; `failed` answers in its place when the pool drops
// the task (the application is closing).
using Resume = std::function<void(std::function<void()> work, std::function<void(std::string)> failed)>;

class RangeSource : public std::enable_shared_from_this<RangeSource> {
public:
    static std::expected<std::shared_ptr<RangeSource>, std::string> open(std::string_view url);

    // Bytes [start, end) of the document, at most 1 MiB. `done` runs on the calling thread when
    // the chunks were cached or this read fetched them, otherwise in a task of `resume`.
    void read_range(std::uint64_t start, std::uint64_t end, Resume resume, Reply<std::string> done);
    std::string initial_data();
    // Downloads the whole document to `destination` and closes the source. After `deadline`
    // the attempt is abandoned with `timeout_text`.
    std::expected<void, std::string> recover_complete(const std::filesystem::path& destination,
                                                      std::optional<Clock::time_point> deadline = std::nullopt,
                                                      std::string_view timeout_text = "");
    // Writes the document from its chunks (fetching the missing ones) to `destination`; `done`
    // runs as for read_range. After `deadline` the export ends with `timeout_text`; while it
    // waits for another's fetch, it notices that when the fetch ends.
    void write_complete(const std::filesystem::path& destination, Resume resume, Reply<void> done,
                        std::optional<Clock::time_point> deadline = std::nullopt, std::string timeout_text = "");
    // Ends every waiting and running operation with "PDF range source was closed.".
    void close();

    bool closed() const { return closed_.load(); }
    bool recovery_requested() const { return recovery_requested_.load(); }
    std::uint64_t length() const { return length_; }
    const std::string& final_url() const { return final_url_; }

private:
    struct Stop {
        std::optional<Clock::time_point> deadline;
        std::string timeout_text;
        bool expired() const { return deadline && Clock::now() >= *deadline; }
    };
    using ChunkResult = std::expected<std::shared_ptr<const std::string>, std::string>;
    // Told how the fetch it waited for ended: with that fetch's failure, or with none when it
    // should look at its chunk again.
    using Wake = std::function<void(std::optional<std::string> failure)>;
    struct RangeRead;
    struct Export;
    struct FetchTurn;

    RangeSource() = default;
    // The chunk, when it is cached or this call fetched it; none when the call waits for
    // another's fetch, and then `later` gets it in a task of `resume`.
    std::optional<ChunkResult> chunk(std::size_t index, std::size_t last, const Stop& stop, const Resume& resume,
                                     std::function<void(ChunkResult)> later);
    void continue_read(std::shared_ptr<RangeRead> read, std::size_t index);
    void continue_export(std::shared_ptr<Export> job, std::size_t index);
    std::string stop_text(const Stop& stop) const;

    std::string source_url_;
    std::string final_url_;
    std::string etag_;
    std::unique_ptr<common::http::Client> client_;
    std::uint64_t length_ = 0;
    std::mutex chunks_mutex_;
    std::vector<std::shared_ptr<const std::string>> chunks_;
    // The fetch lock and its queue, under chunks_mutex_: whether a fetch runs, and who waits.
    bool fetching_ = false;
    std::vector<Wake> waiters_;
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
