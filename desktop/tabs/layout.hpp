#pragma once
// Geometry of the main window's child webviews, the page scripts they run,
// creation of a tab's webview and the developer-tools toggle.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {

inline constexpr double kTabbarHeight = 44;
inline constexpr double kZoomPanelWidth = 96;
inline constexpr double kZoomPanelHeight = 28;
inline constexpr std::string_view kBlankPage = "appshell/blank.html";
inline constexpr std::string_view kZoomPanelPage = "appshell/zoom-panel.html";
// Page global by which the front end knows it runs inside the desktop program.
inline constexpr std::string_view kDesktopFlag = "__QUILLARY_DESKTOP__";

struct Layout {
  fw::Rect tabbar;
  fw::Rect content;
};

fw::Result<Layout> compute_layout(const fw::Window& window, bool show_tabbar);
fw::Result<fw::Rect> compute_zoom_panel_layout(const fw::Window& window, bool show_tabbar);
fw::Result<void> apply_layout(fw::App& app, const std::shared_ptr<fw::Window>& window,
                              const std::shared_ptr<fw::Webview>& tabbar,
                              const std::vector<std::shared_ptr<fw::Webview>>& content, bool show_tabbar);
fw::Result<void> show_webview(fw::Webview& webview);
std::string base_init_script();
std::string make_content_init_script(std::string_view label);
std::string download_tab_initial_url();
std::string zoom_panel_webview_url();
void toggle_devtools(fw::App& app);

struct TabCreation {
  std::shared_ptr<fw::Window> window;
  std::string label;
  std::string url;  // resolved: an absolute URL
  std::string title;
  std::string summary_url;
  std::shared_ptr<fw::Webview> tabbar;
  std::vector<std::shared_ptr<fw::Webview>> others;
  std::shared_ptr<fw::Webview> old_zoom_panel;
  uint32_t id = 0;
  bool tabbar_visible = true;
  bool activate = true;
};
// The main-thread step of opening a tab.
fw::Result<void> create_tab_webview(fw::App& app, const TabCreation& c);

}  // namespace desktop::tabs
