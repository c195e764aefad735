#pragma once
// The origin the native side vouches for. A few commands decide what a caller
// may do by its "Origin" header; for those the header a page wrote is replaced
// by the origin of the page the bridge saw sending the message.
#include <array>
#include <string>
#include <string_view>

namespace fw {

inline constexpr std::array<std::string_view, 3> kNativeOriginCommands = {
    "read_captured_pdf_range", "get_captured_pdf_preview", "save_external_pdf_preview"};

// Returns the message to deliver: unchanged (byte for byte) unless it is a JSON
// object whose "cmd" is one of kNativeOriginCommands; then its
// options.headers hold exactly one origin header, "Origin", with the sending
// frame's "scheme://authority", or "null" for a sub-frame or a URL without an
// authority.
std::string with_native_origin(std::string message, std::string_view frame_url, bool main_frame);

}  // namespace fw
