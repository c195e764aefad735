#pragma once
// The captured PDFs open in the in-app reader, by random cache id. A capture is readable only
// from its own reader tab: the request must come from that tab's webview, on the application's
// own origin with a matching Origin header, showing exactly that cache id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/downloads/pdf_range.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/core/url.hpp"

namespace desktop::downloads {

struct CaptureTarget {
    std::string filename;
    std::filesystem::path cache_dir;
    // Held by whoever writes document.pdf from the range source.
    std::shared_ptr<std::timed_mutex> document_lock = std::make_shared<std::timed_mutex>();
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

bool same_origin(const fw::Url& a, const fw::Url& b);

// What a reader command knows of its caller.
struct Caller {
    std::string label;
    std::optional<std::string> url;  // the webview's current URL; none when it cannot be read
    std::string origin;              // the Origin header when visible ASCII, else empty
};
Caller caller_of(fw::App* app, const std::string& label, const std::map<std::string, std::string>& headers);

std::expected<std::shared_ptr<RangeSource>, std::string> for_range(const Caller& caller, std::string_view cache_id);
std::expected<std::shared_ptr<CaptureTarget>, std::string> for_export(const Caller& caller, std::string_view cache_id);

// get_captured_pdf_preview: the payload as JSON text.
std::expected<std::string, std::string> resolve(const std::function<Caller()>& caller, std::string_view cache_id);

// read_captured_pdf_range.
std::expected<std::string, std::string> read_captured_pdf_range(const std::function<Caller()>& caller,
                                                                std::string_view cache_id, std::uint64_t begin,
                                                                std::uint64_t end);

// save_external_pdf_preview.
std::expected<void, std::string> prepare_export(CaptureTarget& target);
std::expected<void, std::string> save_external_pdf_cache(const std::filesystem::path& cache_dir,
                                                         const std::filesystem::path& cached,
                                                         const std::string& destination);
std::expected<void, std::string> save_external_pdf_preview(const std::function<Caller()>& caller,
                                                           std::string_view cache_id, const std::string& destination);

}  // namespace desktop::downloads
