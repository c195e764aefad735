#pragma once
// The tab model of the main window and the two tab events: "tabs-changed"
// (the model as the tab strip shows it) and "quillary-tab-meta" (a page's own
// title and URL, reported by the content script).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/guarded.hpp"

namespace desktop::tabs {

inline constexpr std::string_view kWorkspaceLabel = "app";
inline constexpr std::string_view kTabbarLabel = "tabbar";
inline constexpr std::string_view kZoomPanelLabel = "zoom-panel";
inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTabsChangedEvent = "tabs-changed";
inline constexpr std::string_view kTabMetaEvent = "quillary-tab-meta";
inline constexpr uint32_t kWorkspaceTabId = 1;

struct TabSummary {
  uint32_t id = 0;
  std::string title;
  std::string url;
  bool operator==(const TabSummary&) const = default;
};

struct TabsChangedPayload {
  std::vector<TabSummary> tabs;
  std::optional<uint32_t> active_tab_id;
  std::vector<uint32_t> pending_tab_ids;
  double page_zoom = 1.0;
  nlohmann::json to_json() const;
};

struct TabMetaPayload {
  std::string label;
  std::optional<std::string> url;
  std::optional<std::string> title;
  static std::optional<TabMetaPayload> from_json(const nlohmann::json& value);
};

struct TabsState {
  std::shared_ptr<fw::Window> window;
  std::shared_ptr<fw::Webview> tabbar;
  std::shared_ptr<fw::Webview> zoom_panel;
  std::shared_ptr<fw::Webview> splash;
  std::vector<uint32_t> order;
  std::optional<uint32_t> active_tab_id;
  std::map<uint32_t, std::shared_ptr<fw::Webview>> webviews;
  std::map<uint32_t, TabSummary> summaries;
  std::map<uint32_t, uint32_t> pending_popup_tabs;  // popup tab -> opener tab
  std::set<uint32_t> opened_tab_ids;
  std::map<uint32_t, double> page_zoom;
  uint32_t next_tab_id = 1;
  bool tabbar_visible = false;
};

using SharedTabs = Guarded<TabsState>;

TabsChangedPayload snapshot_payload(const TabsState& state);
void emit_tabs_changed(fw::App& app, const TabsChangedPayload& payload);
std::optional<uint32_t> tab_id_from_webview_label(std::string_view label);
// A tab id written in decimal: digits only after an optional single "+", no overflow.
std::optional<uint32_t> parse_tab_id(std::string_view digits);
std::string tab_label(uint32_t id);
std::string default_title_for_url(std::string_view url);
bool is_tab_bootstrap_url(std::string_view url, bool dev_origin_allowed);
bool update_tab_metadata(TabSummary& summary, const TabMetaPayload& meta, bool dev_origin_allowed);
// `source_label` is the webview whose page emitted the event: a page speaks
// only for its own tab, whatever label its payload names.
void handle_tab_meta(fw::App& app, const fw::Event& event);

}  // namespace desktop::tabs
