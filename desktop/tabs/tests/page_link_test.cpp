// The link a tab's page copies as, the menu item's language, and the header check that stands
// before any image a page hands over is decoded.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "desktop/tabs/clipboard_image.hpp"
#include "desktop/tabs/context_menu.hpp"
#include "desktop/tabs/page_link.hpp"

namespace desktop::tabs {
namespace {

constexpr const char* kOrigin = "https://orvan.test";
constexpr const char* kOriginError = "VITE_DOMAIN_URL must be an HTTP(S) origin";

TEST(PageLink, CopyableUrlPerKindOfPage) {
  struct Case {
    const char* reported;
    const char* origin;
    const char* link;   // nullptr: fails
    const char* error;  // for failures
  } cases[] = {
      {"https://example.com/a/b?q=1&r=%20#top", kOrigin, "https://example.com/a/b?q=1&r=%20#top", nullptr},
      {" \thttps://example.com/x \n", kOrigin, "https://example.com/x", nullptr},
      // As the webview reported it, not re-serialised.
      {"HTTP://Example.COM:80/a", kOrigin, "HTTP://Example.COM:80/a", nullptr},
      {"app://localhost/index.html?__quillary_route=%2F", kOrigin, "https://orvan.test/", nullptr},
      {"app://localhost/index.html?__quillary_route=%2Fapp%2Fsearch%3Fq%3D1", kOrigin,
       "https://orvan.test/app/search?q=1", nullptr},
      {"http://app.localhost/index.html?__quillary_route=%2Fapp%2Fdocs", kOrigin, "https://orvan.test/app/docs",
       nullptr},
      {"app://localhost/index.html?__quillary_route=%2Fx", "https://orvan.test:8443/",
       "https://orvan.test:8443/x", nullptr},
      {"app://localhost/index.html?__quillary_route=%2Fx", "https://orvan.test:443", "https://orvan.test/x", nullptr},
      // A port or user information leaves the asset origin; the scheme then decides.
      {"http://app.localhost:8080/index.html", kOrigin, "http://app.localhost:8080/index.html", nullptr},
      {"http://me@app.localhost/index.html", kOrigin, "http://me@app.localhost/index.html", nullptr},
      {"app://localhost:1/index.html", kOrigin, nullptr, "Unsupported page URL"},
      {"about:blank", kOrigin, nullptr, "Unsupported page URL"},
      {"file:///tmp/a.pdf", kOrigin, nullptr, "Unsupported page URL"},
      {"data:text/html,<p>x", kOrigin, nullptr, "Unsupported page URL"},
      // A public origin with a path, a query or another scheme breaks only application pages.
      {"app://localhost/index.html?__quillary_route=%2F", "https://orvan.test/base", nullptr, kOriginError},
      {"app://localhost/index.html?__quillary_route=%2F", "https://orvan.test/?a", nullptr, kOriginError},
      {"app://localhost/index.html?__quillary_route=%2F", "ftp://orvan.test/", nullptr, kOriginError},
      {"app://localhost/index.html?__quillary_route=%2F", "https://u:p@orvan.test/", nullptr, kOriginError},
      {"https://example.com/", "https://orvan.test/base", "https://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto link = copyable_url(c.reported, c.origin);
    if (c.link) {
      ASSERT_TRUE(link) << c.reported << ": " << link.error();
      EXPECT_EQ(*link, c.link) << c.reported;
    } else {
      ASSERT_FALSE(link) << c.reported << " gave " << *link;
      EXPECT_EQ(link.error(), c.error) << c.reported;
    }
  }
  // Parser failures pass the parser's own text on.
  auto bad_page = copyable_url("https://exa mple.com/", kOrigin);
  ASSERT_FALSE(bad_page);
  EXPECT_FALSE(bad_page.error().empty());
  auto bad_origin = copyable_url("app://localhost/index.html", "not a url");
  ASSERT_FALSE(bad_origin);
  EXPECT_NE(bad_origin.error(), kOriginError);
  // The build's own setting is a valid origin.
  EXPECT_TRUE(copyable_url("app://localhost/index.html?__quillary_route=%2F", public_web_origin()));
}

TEST(PageLink, ItemLanguage) {
  EXPECT_EQ(copy_page_link_title(std::string("zh-CN")), "复制页面链接");
  EXPECT_EQ(copy_page_link_title(std::string("zh")), "复制页面链接");
  for (const char* other : {"z", "", "en", "ZH"}) EXPECT_EQ(copy_page_link_title(std::string(other)), "Copy page link");
  EXPECT_EQ(copy_page_link_title(std::nullopt), "Copy page link");

  using Titles = std::vector<std::string>;
  // The first English marker decides at once; a Chinese one only when no English one comes.
  EXPECT_EQ(context_menu::item_title(Titles{"Reload", "检查元素"}), "Copy page link");
  EXPECT_EQ(context_menu::item_title(Titles{"检查元素", "Copy Link Location"}), "Copy page link");
  EXPECT_EQ(context_menu::item_title(Titles{"Back", "打开链接"}), "复制页面链接");
  EXPECT_EQ(context_menu::item_title(Titles{"在新窗口中打开链接"}), "复制页面链接");
  EXPECT_EQ(context_menu::item_title(Titles{"Back", "Stop"}), "Copy page link");
  EXPECT_EQ(context_menu::item_title(Titles{}), "Copy page link");
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A real image of `format`, made by the same loader library that decodes it.
std::vector<uint8_t> encoded(const char* format, int width, int height, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366CC80);
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return {};
  std::vector<uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

TEST(ClipboardImage, HeadersOfEveryAcceptedFormat) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x00\0\0\0\x20", 24);
  std::string gif("GIF89a\x40\x01\xF0\x00", 10);
  std::string jpeg("\xFF\xD8\xFF\xE0\0\x04..\xFF\xC0\0\x11\x08\x01\xE0\x02\x80", 17);
  std::string bmp("BM............\x28\0\0\0\x10\0\0\0\xF0\xFF\xFF\xFF", 26);  // height -16: top-down
  std::string vp8("RIFF....WEBPVP8 .......\x9d\x01\x2a\x64\x00\xC8\x00", 30);
  std::string vp8l("RIFF....WEBPVP8L.....\x2f\x00\x00\x00", 21);
  vp8l += std::string("\x09\xC0\x13\x00", 4);  // width 10, height 80
  std::string vp8x("RIFF....WEBPVP8X........\xFF\x03\x00\x7F\x00\x00", 30);
  std::string tiff("II*\0\x08\0\0\0\x02\0\x00\x01\x03\0\x01\0\0\0\x20\0\0\0\x01\x01\x04\0\x01\0\0\0\x00\x10\0\0", 34);
  struct Case {
    std::string bytes;
    const char* format;
    uint32_t width, height;
  } cases[] = {
      {png, "png", 256, 32},   {gif, "gif", 320, 240},   {jpeg, "jpeg", 640, 480},  {bmp, "bmp", 16, 16},
      {vp8, "webp", 100, 200}, {vp8l, "webp", 10, 80},  {vp8x, "webp", 1024, 128}, {tiff, "tiff", 32, 4096},
  };
  for (const auto& c : cases) {
    auto header = read_image_header(bytes_of(c.bytes));
    ASSERT_TRUE(header) << c.format << ": " << header.error();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width) << c.format;
    EXPECT_EQ(header->height, c.height) << c.format;
  }
  // Each header cut short, and bytes of no accepted format.
  for (const auto& c : cases) {
    auto cut = read_image_header(bytes_of(std::string_view(c.bytes).substr(0, c.bytes.size() - 1)));
    EXPECT_FALSE(cut) << c.format;
  }
  for (std::string_view other : {"", "hello", "<svg xmlns='http://www.w3.org/2000/svg' width='9e9'/>", "\0\0\x01\0"}) {
    auto none = read_image_header(bytes_of(other));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Unrecognized image file format");
  }
}

TEST(ClipboardImage, DecodesToRgbaAndMakesOpaqueWhatHasNoAlpha) {
  for (const char* format : {"png", "jpeg", "bmp", "tiff"}) {
    auto bytes = encoded(format, 3, 2, false);
    ASSERT_FALSE(bytes.empty()) << format;
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << format << ": " << image.error();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    ASSERT_EQ(image->pixels.size(), 3u * 2 * 4);
    EXPECT_EQ(image->pixels[3], 255) << format;
  }
  auto translucent = decode_image(encoded("png", 1, 1, true));
  ASSERT_TRUE(translucent);
  EXPECT_EQ(translucent->pixels, (std::vector<uint8_t>{0x33, 0x66, 0xCC, 0x80}));
  auto broken = encoded("png", 4, 4, false);
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(decode_image(broken));
}

TEST(ClipboardImage, OversizedHeaderIsRefusedBeforeTheDecoderRuns) {
  // A real PNG whose header now claims 60000 × 60000 pixels (14 GB as RGBA). The header's
  // checksum no longer matches, so a decoder that ran would fail with its own message.
  auto png = encoded("png", 2, 2, false);
  ASSERT_GE(png.size(), 24u);
  const uint8_t side[4] = {0x00, 0x00, 0xEA, 0x60};
  std::memcpy(png.data() + 16, side, 4);
  std::memcpy(png.data() + 20, side, 4);
  auto refused = decode_image(png);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The image is too large to copy (60000 × 60000 pixels)");
  // Within the side limit but over the pixel count; and a header declaring nothing.
  std::string gif("GIF89a\x00\x80\x00\x80", 10);
  EXPECT_EQ(decode_image(bytes_of(gif)).error(), "The image is too large to copy (32768 × 32768 pixels)");
  std::string empty("GIF89a\x00\x00\x10\x00", 10);
  EXPECT_EQ(decode_image(bytes_of(empty)).error(), "The image header declares no size");
}

}  // namespace
}  // namespace desktop::tabs
