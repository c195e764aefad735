#pragma once
// Images a page hands over as bytes, put on the clipboard as RGBA pixels. The bytes come from
// pages, so their header is read and its size checked before any decoder sees them: a few
// bytes must not make the decoder allocate gigabytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs {

// At most this many pixels on a side and in all (256 MiB as RGBA).
inline constexpr uint32_t kMaxClipboardImageSide = 32768;
inline constexpr uint64_t kMaxClipboardImagePixels = 64ull * 1024 * 1024;

struct ImageHeader {
  std::string format;  // the decoder's name: "png", "jpeg", "gif", "webp", "bmp", "tiff"
  uint32_t width = 0;
  uint32_t height = 0;
};

// The format told by the signature and the size the header declares; an error text when the
// bytes are no image of the accepted formats or the header is cut short.
std::expected<ImageHeader, std::string> read_image_header(const std::vector<uint8_t>& bytes);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // 8-bit RGBA, row by row
};

// Checks the header against the limits, then decodes; images without alpha become opaque.
std::expected<RgbaImage, std::string> decode_image(const std::vector<uint8_t>& bytes);

fw::Result<void> copy_image_to_clipboard(fw::App& app, const std::vector<uint8_t>& bytes);

}  // namespace desktop::tabs
