// Draws the application's window icon (512 x 512, RGBA, transparent corners)
// into a raw pixel file that the build embeds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  // Needs both output paths. Wrong usage exits with 2, a failed write with 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_gen PIXELS STAMP_HEADER\n");
    return 2;
  }
  constexpr int kSize = 512;
  std::vector<uint8_t> px(kSize * kSize * 4, 0);
  auto inside_rounded = [](double x, double y) {
    constexpr double r = 96, lo = 24, hi = kSize - 24;
    if (x < lo || y < lo || x > hi || y > hi) return false;
    // Distance is measured to the nearest point of an inner square from 120 to 392. Along the
    // straight edges this always passes; near a corner, (24.5, 24.5) is about 135 from (120, 120),
    // beyond the radius of 96, so it stays transparent.
    double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Samples pixel centres, which keeps the shape symmetric.
      double fx = x + 0.5, fy = y + 0.5;
      if (!inside_rounded(fx, fy)) continue;
      uint8_t* p = &px[(y * kSize + x) * 4];
      double d = std::hypot(fx - 256, fy - 256);
      bool ring = d > 110 && d < 160;
      p[0] = ring ? 255 : static_cast<uint8_t>(30 + y * 40 / kSize);
      p[1] = ring ? 255 : static_cast<uint8_t>(90 + x * 60 / kSize);
      p[2] = ring ? 255 : 200;
      p[3] = 255;
    }
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  // Closing is checked too, because buffered bytes may fail to reach the disk only then.
  if (!f || std::fwrite(px.data(), 1, px.size(), f) != px.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "icon_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  // Unsigned arithmetic wraps, and each step depends on the previous one, so both pixel values and
  // their order affect the stamp.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : px) h = (h ^ b) * 1099511628211ULL;
  std::FILE* s = std::fopen(argv[2], "w");
  if (!s || std::fprintf(s, "#define ORVAN_ICON_STAMP 0x%016llxULL\n", static_cast<unsigned long long>(h)) < 0 ||
      std::fclose(s) != 0) {
    std::fprintf(stderr, "icon_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
