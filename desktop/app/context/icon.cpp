#include "desktop/app/context/icon.hpp"

#include <cstdint>

// Changes whenever the pixels do, so compiler caches rebuild this file.
#include "icon_stamp.h"

#ifndef ORVAN_ICON_RGBA
#error "ORVAN_ICON_RGBA must name the generated icon pixels"
#endif

extern "C" const unsigned char orvan_icon_rgba[];
__asm__(".section .rodata\n.balign 16\n.globl orvan_icon_rgba\n.type orvan_icon_rgba, @object\norvan_icon_rgba:\n"
        ".incbin \"" ORVAN_ICON_RGBA "\"\n.previous\n");

namespace desktop::app::context {

fw::Icon default_window_icon() {
  return fw::Icon{std::span<const uint8_t>(orvan_icon_rgba, 512u * 512u * 4u), 512, 512};
}

}  // namespace desktop::app::context
