/*
 * Turns image bytes into RGBA pixels for the clipboard. The signature picks a small header reader
 * for each format, which gives the format name and the declared size; a size of zero or above the
 * limits ends the work before a decoder exists. GdkPixbuf then decodes with the loader of that one
 * format, and a callback checks the size that the loader itself found. The result is copied into
 * tightly packed RGBA and handed to the runtime on the main thread.
 */
#include "desktop/tabs/clipboard_image.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

namespace desktop::tabs {
namespace {

using Bytes = std::vector<uint8_t>;

std::unexpected<std::string> failed(std::string message) { return std::unexpected(std::move(message)); }

// Subtracts rather than adding offset and count, so a huge offset read from the data cannot wrap
// round and pass.
bool has(const Bytes& b, size_t offset, size_t count) { return offset <= b.size() && count <= b.size() - offset; }
bool starts(const Bytes& b, size_t offset, std::string_view text) {
  return has(b, offset, text.size()) && std::memcmp(b.data() + offset, text.data(), text.size()) == 0;
}
// These readers don't check bounds: call `has` for the range first. For the bytes 01 02,
// big-endian gives 0x0102 and little-endian 0x0201.
uint32_t be16(const Bytes& b, size_t o) { return static_cast<uint32_t>(b[o]) << 8 | b[o + 1]; }
uint32_t le16(const Bytes& b, size_t o) { return static_cast<uint32_t>(b[o + 1]) << 8 | b[o]; }
uint32_t be32(const Bytes& b, size_t o) { return be16(b, o) << 16 | be16(b, o + 2); }
uint32_t le32(const Bytes& b, size_t o) { return le16(b, o + 2) << 16 | le16(b, o); }
uint32_t le24(const Bytes& b, size_t o) { return static_cast<uint32_t>(b[o + 2]) << 16 | le16(b, o); }

constexpr std::string_view kCut = "The image header is incomplete";

// The eight signature bytes are followed by the chunk length, the chunk type at 12, the width at
// 16 and the height at 20, so 24 bytes are needed in all.
std::expected<ImageHeader, std::string> png_header(const Bytes& b) {
  if (!has(b, 8, 16) || !starts(b, 12, "IHDR")) return failed(std::string(kCut));
  return ImageHeader{"png", be32(b, 16), be32(b, 20)};
}

std::expected<ImageHeader, std::string> gif_header(const Bytes& b) {
  if (!has(b, 6, 4)) return failed(std::string(kCut));
  return ImageHeader{"gif", le16(b, 6), le16(b, 8)};
}

// Walks the segments after the two-byte start marker until a frame header gives the size. Running
// out of data, or meeting the scan or the end marker first, reports an incomplete header.
std::expected<ImageHeader, std::string> jpeg_header(const Bytes& b) {
  size_t pos = 2;
  while (has(b, pos, 2)) {
    if (b[pos] != 0xFF) return failed("The JPEG data has no valid frame header");
    uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, as the second 0xFF may itself begin the real marker.
      ++pos;
      continue;
    }
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) break;                         // image data before a frame header
    if (!has(b, pos, 2)) break;
    uint32_t length = be16(b, pos);
    if (length < 2) return failed("The JPEG data has no valid frame header");
    // C4, C8 and CC lie in the range of frame markers but don't start a frame; reading them as one
    // would give a false size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Length takes two bytes and sample precision one; then come height and width, in that
      // order.
      if (!has(b, pos, 7)) break;
      return ImageHeader{"jpeg", be16(b, pos + 5), be16(b, pos + 3)};
    }
    // The length counts its own two bytes. With the first marker at 2, `pos` is 4 here, and a
    // length of 16 leads to the next marker at 20.
    pos += length;
  }
  return failed(std::string(kCut));
}

std::expected<ImageHeader, std::string> bmp_header(const Bytes& b) {
  if (!has(b, 14, 4)) return failed(std::string(kCut));
  uint32_t dib = le32(b, 14);
  // The 12-byte header stores its sizes in 16 bits; the others are read as signed 32-bit values.
  if (dib == 12) {
    if (!has(b, 18, 4)) return failed(std::string(kCut));
    return ImageHeader{"bmp", le16(b, 18), le16(b, 20)};
  }
  if (!has(b, 18, 8)) return failed(std::string(kCut));
  auto width = static_cast<int32_t>(le32(b, 18));
  auto height = static_cast<int32_t>(le32(b, 22));
  // A negative height marks rows stored top to bottom.
  uint32_t h = height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
  // A negative width becomes 0, which `decode_image` refuses.
  return ImageHeader{"bmp", width < 0 ? 0u : static_cast<uint32_t>(width), h};
}

std::expected<ImageHeader, std::string> webp_header(const Bytes& b) {
  if (!has(b, 12, 4)) return failed(std::string(kCut));
  if (starts(b, 12, "VP8 ")) {
    if (!has(b, 20, 10)) return failed(std::string(kCut));
    // The upper two bits of each field hold a scaling hint, so only the lower 14 are the size.
    return ImageHeader{"webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (starts(b, 12, "VP8L")) {
    if (!has(b, 21, 4)) return failed(std::string(kCut));
    uint32_t bits = le32(b, 21);
    // Width and height are packed as two 14-bit values, each stored less one: all bits zero means
    // 1 × 1.
    return ImageHeader{"webp", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (starts(b, 12, "VP8X")) {
    if (!has(b, 24, 6)) return failed(std::string(kCut));
    // The canvas sides are 24-bit values stored less one.
    return ImageHeader{"webp", le24(b, 24) + 1, le24(b, 27) + 1};
  }
  return failed("The WebP data has an unknown first chunk");
}

std::expected<ImageHeader, std::string> tiff_header(const Bytes& b) {
  // `b[0]` can be read because the caller has already matched the four-byte signature.
  const bool little = b[0] == 'I';
  auto u16 = [&](size_t o) { return little ? le16(b, o) : be16(b, o); };
  auto u32 = [&](size_t o) { return little ? le32(b, o) : be32(b, o); };
  if (!has(b, 4, 4)) return failed(std::string(kCut));
  size_t ifd = u32(4);
  if (!has(b, ifd, 2)) return failed(std::string(kCut));
  uint32_t count = u16(ifd);
  std::optional<uint32_t> width, height;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the two-byte count, so entry 1 starts at `ifd` + 14. A count
    // larger than the data holds ends at the bounds check.
    size_t entry = ifd + 2 + static_cast<size_t>(i) * 12;
    if (!has(b, entry, 12)) return failed(std::string(kCut));
    uint32_t tag = u16(entry), type = u16(entry + 2);
    std::optional<uint32_t> value;
    // Type 3 is a 16-bit value and type 4 a 32-bit one. Any other type leaves the value empty, so
    // a size tag of that type counts as undeclared.
    if (type == 3) value = u16(entry + 8);
    if (type == 4) value = u32(entry + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  if (!width || !height) return failed("The TIFF data declares no image size");
  return ImageHeader{"tiff", *width, *height};
}

// The 64-bit parameters keep the product from overflowing. 32768 × 2048 is exactly the pixel limit
// and passes; 32768 × 2049 does not.
bool too_large(uint64_t width, uint64_t height) {
  return width > kMaxClipboardImageSide || height > kMaxClipboardImageSide || width * height > kMaxClipboardImagePixels;
}

struct LoaderGuard {
  bool too_large = false;
};

}  // namespace

std::expected<ImageHeader, std::string> read_image_header(const Bytes& b) {
  if (starts(b, 0, "\x89PNG\r\n\x1a\n")) return png_header(b);
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return gif_header(b);
  if (starts(b, 0, "\xFF\xD8\xFF")) return jpeg_header(b);
  if (starts(b, 0, "BM")) return bmp_header(b);
  // RIFF is a container for other kinds of data too, so the form type at 8 must match as well.
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return webp_header(b);
  // The explicit length keeps the zero byte in the signature; a plain literal would end at it and
  // match "II*" or just "MM".
  if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4))) return tiff_header(b);
  return failed("Unrecognized image file format");
}

std::expected<RgbaImage, std::string> decode_image(const Bytes& bytes) {
  auto header = read_image_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (header->width == 0 || header->height == 0) return failed("The image header declares no size");
  if (too_large(header->width, header->height)) {
    return failed(fmt::format("The image is too large to copy ({} × {} pixels)", header->width, header->height));
  }
  // The decoder for the format the signature named, and no other: a page cannot reach the
  // vector or icon loaders by sending their bytes.
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(header->format.c_str(), &error);
  if (!loader) {
    std::string message = error ? error->message : "The image format is not supported";
    if (error) g_error_free(error);
    return failed(message);
  }
  // The decoder's own reading of the size must agree with the limit too; it is fed in pieces
  // so that it stops soon after it has read the header.
  LoaderGuard guard;
  // The signal fires inside a write call. The callback only sets the flag, and the loop below
  // reads it before feeding the next piece.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint w, gint h, gpointer g) {
                     if (w <= 0 || h <= 0 || too_large(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) {
                       static_cast<LoaderGuard*>(g)->too_large = true;
                     }
                   }),
                   &guard);
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !guard.too_large; at += kPiece) {
    ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kPiece, bytes.size() - at), &error);
  }
  // The loader must be closed before its last reference goes, on failure too. After a failed write
  // `error` is already set, so the second close passes none and the first message is kept.
  if (ok && !guard.too_large) ok = gdk_pixbuf_loader_close(loader, &error);
  else gdk_pixbuf_loader_close(loader, nullptr);
  std::string message;
  if (guard.too_large) message = "The image is too large to copy";
  else if (!ok) message = error ? error->message : "The image could not be decoded";
  if (error) g_error_free(error);
  GdkPixbuf* pixbuf = message.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader, so it needs a reference of its own before the loader is
  // released.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!message.empty()) return failed(message);
  if (!pixbuf) return failed("The image could not be decoded");

  RgbaImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // The copy below reads 8-bit samples and at least three channels per pixel, and the real size
  // decides the allocation, so all are checked here.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || too_large(image.width, image.height)) {
    g_object_unref(pixbuf);
    return failed("The image could not be decoded");
  }
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  uint8_t* out = image.pixels.data();
  for (uint32_t y = 0; y < image.height; ++y) {
    // Rows may end in padding, so each is found by the stride: five RGB pixels use 15 bytes, but
    // the next row may start at 16.
    const guint8* row = src + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < image.width; ++x, out += 4) {
      const guint8* p = row + static_cast<size_t>(x) * channels;
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
      out[3] = alpha ? p[3] : 255;
    }
  }
  g_object_unref(pixbuf);
  return image;
}

fw::Result<void> copy_image_to_clipboard(fw::App& app, const std::vector<uint8_t>& bytes) {
  auto image = decode_image(bytes);
  if (!image) return fw::fail(image.error());
  // Refuses rather than switching threads; by now the image has been decoded on the caller's
  // thread.
  if (!app.on_main_thread()) return fw::fail("not on the main thread");
  return app.runtime().set_clipboard_image(image->width, image->height, image->pixels);
}

}  // namespace desktop::tabs
