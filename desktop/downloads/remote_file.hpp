#pragma once
// Remote files fetched on the front end's request, the preview cache they can land in, and the
// whole files the front end saves or reads from a drop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.hpp"

namespace desktop::downloads {

using Text = std::expected<std::string, std::string>;

// Limits of every remote-file client; tests shorten them.
struct TransferLimits {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::seconds low_speed_time{30};
    long low_speed_bytes = 1024;
};
void set_transfer_limits(TransferLimits limits);
TransferLimits transfer_limits();

// One of six fixed sentences: no URL, header value or server text reaches the front end.
std::string sanitize_request_error(const common::http::Error& error);

// Streams `url` into `destination` through a temporary file beside it; yields the final
// response's content type when it is visible ASCII.
std::expected<std::optional<std::string>, std::string> download_url_to_file(
    std::string_view url, const std::filesystem::path& destination, const std::optional<std::string>& authorization);

// The command: trims both texts and answers the trimmed destination.
Text download_remote_file(std::string_view url, std::string_view destination_path,
                          const std::optional<std::string>& authorization);

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

// --- preview cache ---
std::string preview_cache_namespace(const std::optional<std::string>& brand_id);
std::string preview_file_name(std::string_view ns, std::string_view url, std::string_view filename);
// Removes regular files older than `max_age` (by modification time); never fails.
void cleanup_preview_cache(const std::filesystem::path& dir,
                           std::chrono::seconds max_age = std::chrono::seconds(604800));

struct PreparedPreviewFilePayload {
    std::string path;
    std::optional<std::string> content_type;
    std::string to_json_text() const;  // {"path": ..., "content_type": ... or null}
};
std::expected<PreparedPreviewFilePayload, std::string> prepare_remote_file_for_preview(
    const std::filesystem::path& local_data_dir, std::string_view url, std::string_view filename,
    const std::optional<std::string>& brand_id, const std::optional<std::string>& authorization);

// --- generated and dropped files ---
// Replaces the file through a synced temporary file, keeping an existing file's mode.
std::expected<void, std::string> save_generated_file(const std::string& destination_path,
                                                     const std::vector<std::uint8_t>& bytes);

// The paths of the latest native drop onto the window; only those can be read.
void note_native_drop(std::vector<std::string> paths);

// The most that one drop reads, all its files together.
inline constexpr std::uint64_t kDroppedFilesLimit = std::uint64_t{1} << 30;

// The answer, [{"name": ..., "bytes": [..]}, ...], written as the files are read: the contents
// go from the disk into the answer's text with no copy of the file in between.
std::expected<std::string, std::string> read_dropped_files(const std::vector<std::string>& paths);

}  // namespace desktop::downloads
