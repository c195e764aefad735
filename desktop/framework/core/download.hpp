#pragma once
// Downloads a page starts, as the engine hands them to the application. A webview passes
// each of its downloads to the handlers installed on it; one without handlers refuses them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// The request that started a download, when it can be repeated without the page's
// credentials (no Authorization header) and names both an address and a method.
struct PublicRequest {
  std::string url;
  std::string method;
};

// One engine download waiting for, or writing to, its destination. Dropping a handle whose
// destination is still pending refuses the download.
class Download {
 public:
  virtual ~Download() = default;
  // Releases the paused download into this file; has effect only once.
  virtual void destination(const std::string& path) = 0;
  // Before a destination: refuses the download. After: cancels the transfer.
  virtual void cancel() = 0;
  virtual std::optional<PublicRequest> original_public_request() const = 0;
  // Bytes received so far; 0 when the engine reports no positive count.
  virtual uint64_t received_bytes() const = 0;
  // For a captured inline PDF: whether it was the main-frame document.
  virtual bool main_frame() const = 0;
  // Identifies the engine's download object in the finished report.
  virtual uintptr_t identity() const = 0;
};

struct DownloadHandlers {
  // The expected length is present exactly for a PDF the page showed inline (-1 when the
  // response announced none): the application captures it instead of asking where to save.
  std::function<void(std::unique_ptr<Download>, const std::string& suggested_name,
                     std::optional<int64_t> expected_length)>
      started;
  // Exactly once per handed-over download.
  std::function<void(uintptr_t identity, bool success)> finished;
  // Each chunk the engine wrote; lets a size limit act before the next periodic check.
  std::function<void(uintptr_t identity, uint64_t received)> received;
};

}  // namespace fw

namespace fw {

// Which responses become downloads on a webview that takes its downloads.
// The disposition type (before the first ";", trimmed) is "attachment", in any case.
bool attachment_requires_download(std::optional<std::string_view> content_disposition);
// A PDF answered whole (status 200) and not as an attachment: captured for the reader.
bool inline_pdf_requires_capture(std::optional<std::string_view> mime_type,
                                 std::optional<std::string_view> content_disposition, bool http_response,
                                 std::optional<int> status);
// The application's own PDF previews, which stay inline in their frame.
bool is_inline_pdf_preview_asset(std::string_view url);

}  // namespace fw
