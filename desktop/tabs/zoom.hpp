#pragma once
// Page zoom per tab: the active tab's factor steps by 0.2 between 0.2 and 10.0, is applied to
// its webview, announced with "tabs-changed" and shown in the zoom panel.
#include <cstdint>
#include <memory>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs {

inline constexpr double kZoomStep = 0.2;
inline constexpr double kZoomMin = 0.2;
inline constexpr double kZoomMax = 10.0;

// The next factor of a step, clamped and rounded to tenths so repeated steps never drift.
double next_page_zoom(double current, int direction);

fw::Result<void> change_active_page_zoom(fw::App& app, int8_t direction);
fw::Result<void> reset_active_page_zoom(fw::App& app);
fw::Result<void> hide_page_zoom_panel(fw::App& app);
// Places and shows the panel in front of the tabs, then broadcasts "page-zoom-changed".
fw::Result<void> show_page_zoom_panel(fw::App& app, const std::shared_ptr<fw::Window>& window,
                                      const std::shared_ptr<fw::Webview>& panel, bool show_tabbar, double zoom);

}  // namespace desktop::tabs
