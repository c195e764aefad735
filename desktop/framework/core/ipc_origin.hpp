#pragma once
// The origin the native side vouches for. A few commands decide what a caller
// may do by its "Origin" header; for those the header a page wrote is replaced
// by the origin of the page the bridge saw sending the message.
#include <array>
#include <map>
#include <string>
#include <string_view>

namespace fw {

inline constexpr std::array<std::string_view, 3> kNativeOriginCommands = {
    "read_captured_pdf_range", "get_captured_pdf_preview", "save_external_pdf_preview"};

// For a command of kNativeOriginCommands, `headers` end up holding exactly one
// origin header, "Origin", with the sending frame's "scheme://authority", or
// "null" for a sub-frame or a URL without an authority. Other commands' headers
// stay as the page wrote them.
void apply_native_origin(std::string_view command, std::map<std::string, std::string>& headers,
                         std::string_view frame_url, bool main_frame);

}  // namespace fw
