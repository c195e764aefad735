#pragma once
// The captured PDFs open in the in-app reader, by random cache id. A capture is readable only
// from its own reader tab: the request must come from that tab's webview, on the application's
// own origin with a matching Origin header, showing exactly that cache id.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/downloads/pdf_range.hpp"
#include "desktop/framework/core/app.hpp"
#include "common/url/url.hpp"

namespace desktop::downloads {

// One holder at a time, and a waiter holds no thread: its continuation runs, on the thread that
// lets the lock go, the moment the lock passes to it. A recovery may keep the lock for two
// minutes; threads waiting that long behind it would starve the pool the other commands need.
class DocumentLock : public std::enable_shared_from_this<DocumentLock> {
public:
    // The lock while held; letting go of the last reference (or release()) passes it on.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<DocumentLock> lock) : lock_(std::move(lock)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        void release();

    private:
        std::mutex mutex_;
        std::shared_ptr<DocumentLock> lock_;
    };
    using Held = std::shared_ptr<Hold>;

    // Runs `then` at once when the lock is free, otherwise when it is its turn.
    void acquire(std::function<void(Held)> then);
    bool held();

private:
    void pass_on();
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::function<void(Held)>> waiters_;
};

struct CaptureTarget {
    std::string filename;
    std::filesystem::path cache_dir;
    // Held by whoever writes document.pdf from the range source.
    std::shared_ptr<DocumentLock> document_lock = std::make_shared<DocumentLock>();
    std::shared_ptr<RangeSource> range_source;

    CaptureTarget() = default;
    CaptureTarget(const CaptureTarget&) = delete;
    CaptureTarget& operator=(const CaptureTarget&) = delete;
    // Closes the range source, then deletes the cache folder.
    ~CaptureTarget();

    // A new private folder "capture-XXXXXX" under <local data>/captured-pdf-preview-cache.
    static std::expected<std::shared_ptr<CaptureTarget>, std::string> create(const std::filesystem::path& local_data_dir,
                                                                             std::string filename);
    std::filesystem::path document() const { return cache_dir / "document.pdf"; }
};

std::expected<void, std::string> validate_file(const std::filesystem::path& path);

// Validates document.pdf, then opens the reader.
std::expected<void, std::string> handoff(std::shared_ptr<CaptureTarget> target, fw::App& app, bool activate);
// Files the target under a fresh cache id and opens the reader route in a new tab.
std::expected<void, std::string> open_reader(std::shared_ptr<CaptureTarget> target, fw::App& app, bool activate);

std::uint64_t generation(std::string_view label);
void invalidate(std::string_view label);
void shutdown();

bool same_origin(const common::url::Url& a, const common::url::Url& b);

// What a reader command knows of its caller.
struct Caller {
    std::string label;
    std::optional<std::string> url;  // the webview's current URL; none when it cannot be read
    std::string origin;              // the Origin header when visible ASCII, else empty
};
// Reads the webview on the main thread only: the engine's views belong to it, and a read from
// another thread races the page's navigations. Elsewhere the URL is left unread.
Caller caller_of(fw::App* app, const std::string& label, const std::map<std::string, std::string>& headers);

std::expected<std::shared_ptr<RangeSource>, std::string> for_range(const Caller& caller, std::string_view cache_id);
std::expected<std::shared_ptr<CaptureTarget>, std::string> for_export(const Caller& caller, std::string_view cache_id);

// Where a reader command's steps run. Each step ends by handing on to the next: no thread waits
// for the main thread, for the document lock or for another step.
struct ReaderSteps {
    // Reads the caller on the main thread and continues there with it.
    std::function<void(std::function<void(Caller)>)> with_caller;
    // Runs file and network work on the blocking pool; `failed` gets the pool's text instead
    // when the work failed or was dropped before it ran.
    std::function<void(std::function<void()> work, std::function<void(std::string)> failed)> blocking;
};

// get_captured_pdf_preview: the payload as JSON text.
void resolve(ReaderSteps steps, std::string cache_id, Reply<std::string> done);

// read_captured_pdf_range: the bytes.
void read_captured_pdf_range(ReaderSteps steps, std::string cache_id, std::uint64_t begin, std::uint64_t end,
                             Reply<std::string> done);

// save_external_pdf_preview.
void prepare_export(ReaderSteps steps, std::shared_ptr<CaptureTarget> target, Reply<void> done);
std::expected<void, std::string> save_external_pdf_cache(const std::filesystem::path& cache_dir,
                                                         const std::filesystem::path& cached,
                                                         const std::string& destination);
// The copy on the blocking pool; a task that failed or was dropped answers "Failed to export
// PDF: " and the pool's text.
void export_copy_task(ReaderSteps steps, std::shared_ptr<CaptureTarget> target, std::string destination,
                      Reply<void> done);
void save_external_pdf_preview(ReaderSteps steps, std::string cache_id, std::string destination, Reply<void> done);

}  // namespace desktop::downloads
