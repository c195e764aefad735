#pragma once
// Downloads that pages start in the application's webviews. Each becomes one tracked
// operation: a PDF the page showed inline is captured for the in-app reader; anything else is
// an ordinary download whose destination the user picks in a save dialog and which replaces
// that destination only once it has completed. Every failure ends in one "Download failed"
// message; the dialogs of this module are shown one at a time, in order.
//
// The operation and dialog tables belong to the main thread. Functions marked "any thread"
// post their work there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/core/download.hpp"

namespace desktop::downloads {

inline constexpr std::string_view kDownloadFailedTitle = "Download failed";
inline constexpr std::string_view kSizeLimitMessage = "PDF exceeds the 100 MiB size limit";
inline constexpr std::string_view kTimedOutMessage = "PDF capture timed out";
inline constexpr std::string_view kCancelledMessage = "PDF capture cancelled";
inline constexpr std::string_view kWebsiteDownloadFailed =
    "The website download failed. The destination was not changed.";
inline constexpr std::string_view kNotLocalMessage = "The selected destination is not a local file";
inline constexpr std::string_view kFolderMessage = "The destination folder cannot be written";
inline constexpr std::string_view kNotReplacedMessage =
    "The download finished but the destination could not be replaced. The existing file was not changed.";

// Managed application state; the limits are parameters so tests can shorten them.
struct DownloadSettings {
  // Where the capture folders go (the application's local data folder).
  std::function<std::optional<std::filesystem::path>()> local_data_dir;
  std::uint64_t size_limit = 104857600;
  std::chrono::milliseconds time_limit{120000};
  std::chrono::milliseconds monitor_interval{250};
  std::chrono::milliseconds probe_timeout{8000};
  // A page-opened window that shows neither a page nor a download is closed after this long.
  std::chrono::milliseconds popup_time_limit{120000};
  std::chrono::milliseconds popup_interval{250};
};

inline constexpr std::string_view kPopupWindowTitle = "Website download";
inline constexpr std::string_view kPopupNotOpenedMessage = "The website download window could not be opened.";
inline constexpr std::string_view kPopupTimedOutMessage =
    "The website did not open a page or start a download. Please try again.";
inline constexpr std::string_view kPopupPageFailedPrefix = "The website page could not be opened: ";

// The suggested name cleaned for a file of its own: no folders, no characters other systems
// refuse, no device names, at most 180 characters and 255 bytes of UTF-8.
std::string safe_filename(std::string_view suggested);

// Takes over the downloads of one webview (main thread, or posted there). A failure is
// reported as "Download failed" and returned.
fw::Result<void> install(fw::App& app, fw::Webview& webview);

// The engine's calls, main thread.
void begin(fw::App& app, const std::string& label, std::unique_ptr<fw::Download> download,
           const std::string& suggested_name);
void begin_native_capture(fw::App& app, const std::string& label, std::unique_ptr<fw::Download> download,
                          const std::string& suggested_name, std::int64_t expected_length);
void finished_native(fw::App& app, std::uintptr_t identity, bool succeeded);
void received_native(fw::App& app, std::uintptr_t identity, std::uint64_t received);
void finish(fw::App& app, std::uint64_t id, bool succeeded);
void monitor_capture(fw::App& app, std::uint64_t id);

// Every operation of one webview ends without a message (any thread).
void cancel(fw::App& app, const std::string& label);
// cancel, plus the pending popups the webview opened (any thread).
void cancel_for_view(fw::App& app, const std::string& label);
// Cancels every operation at exit (main thread).
void shutdown_downloads();

// A failure of a download, capture or popup of `label`, shown under "Download failed" (any
// thread).
void failure(fw::App& app, const std::string& label, std::string message);

// Capture folders a crashed run left behind. Call only while holding the single-instance
// lock, so no other running instance owns them.
void remove_stale_captures(const std::filesystem::path& local_data_dir);

// The new-window handler of the workspace, of every tab and of every popup (main thread): a
// page-opened window becomes a hidden popup with a pending tab, which turns into an ordinary
// tab once it shows a page, and goes when it only carried a download or showed nothing in time.
fw::NewWindowAnswer popup(fw::App& app, const std::string& opener, const std::string& url);
// Every page load of every webview; a pending popup whose page committed is shown as a tab.
void popup_page_loaded(fw::App& app, fw::Webview& webview, const fw::PageLoadPayload& payload);
// Closes the popup `label` when it is pending: its tab, its downloads and its window go (main
// thread). False when it is not pending.
bool close_pending_popup(fw::App& app, const std::string& label);

// For tests and diagnostics (main thread).
std::size_t operation_count();
bool is_pending_popup(std::string_view label);

}  // namespace desktop::downloads
