/*
 * Classifies responses and addresses with stateless text checks. The two header tests compare the
 * part before the first semicolon without regard to case, and the inline PDF test builds on the
 * attachment test so that one response cannot satisfy both. The preview test works on the
 * still-encoded URL.
 */
#include "desktop/framework/core/download.hpp"

#include "desktop/framework/core/local_files.hpp"

#include <algorithm>
#include <cctype>

namespace fw {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The size check must come first, because std::equal reads as many characters from b as a has. The
// casts keep bytes above 0x7F from reaching tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view before_semicolon(std::string_view s) { return trim(s.substr(0, s.find(';'))); }

}  // namespace

bool attachment_requires_download(std::optional<std::string_view> content_disposition) {
  return content_disposition && iequals(before_semicolon(*content_disposition), "attachment");
}

bool inline_pdf_requires_capture(std::optional<std::string_view> mime_type,
                                 std::optional<std::string_view> content_disposition, bool http_response,
                                 std::optional<int> status) {
  // A missing status compares unequal to 200, and so does a partial answer such as 206.
  return mime_type && iequals(before_semicolon(*mime_type), "application/pdf") &&
         !attachment_requires_download(content_disposition) && http_response && status == 200;
}

// A preview of the file-preview cache as the file-serving scheme delivers it to a frame of the
// application's page.
bool is_inline_pdf_preview_asset(std::string_view url) {
  constexpr std::string_view kPrefix = kFileUrlPrefix;
  if (url.size() < kPrefix.size() || !url.starts_with(kPrefix)) return false;
  auto rest = url.substr(kPrefix.size());
  auto q = rest.find('?');
  if (q == std::string_view::npos) return false;
  auto path = rest.substr(0, q);
  auto query = rest.substr(q + 1);
  auto slash = path.rfind("%2F");
  // The folder text is 21 characters long and must stand directly before the last separator. In
  // "tmp%2Ffile-preview-cache%2Fa.pdf" that separator is at 24, so the comparison starts at 3. The
  // bound keeps the unsigned subtraction from wrapping.
  if (slash == std::string_view::npos || slash < 21 || path.substr(slash - 21, 21) != "%2Ffile-preview-cache") {
    return false;
  }
  auto name = path.substr(slash + 3);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !iequals(name.substr(dot + 1), "pdf")) return false;
  while (true) {
    auto amp = query.find('&');
    // Parameters must match whole; with no "&" left, amp is npos and substr takes the remainder.
    if (query.substr(0, amp) == "quillary_inline_pdf=1") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace fw
