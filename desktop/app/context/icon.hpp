#pragma once
#include "desktop/framework/core/config.hpp"

namespace desktop::app::context {
// 512 x 512 RGBA pixels embedded at build time; referred to, never copied.
fw::Icon default_window_icon();
}  // namespace desktop::app::context
