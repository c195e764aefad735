#pragma once
// An image a page holds by number: 8-bit RGBA pixels, row by row.
#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/framework/core/resources.hpp"

namespace fw {

class Image final : public Resource {
 public:
  Image(uint32_t w, uint32_t h, std::vector<uint8_t> px) : width(w), height(h), rgba(std::move(px)) {}
  uint32_t width, height;
  std::vector<uint8_t> rgba;
};

}  // namespace fw
