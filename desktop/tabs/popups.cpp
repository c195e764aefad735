#include "desktop/tabs/popups.hpp"

#include <algorithm>

#include "desktop/tabs/commands.hpp"

namespace desktop::tabs {

bool has_visible_tab(const TabsState& s, std::string_view label) {
  auto id = tab_id_from_webview_label(label);
  if (!id) return false;
  return std::find(s.order.begin(), s.order.end(), *id) != s.order.end() && !s.pending_popup_tabs.contains(*id);
}

std::optional<uint32_t> pdf_source_tab_to_close(const TabsState& s, std::string_view label, std::optional<bool> close) {
  if (close != true) return std::nullopt;
  auto id = tab_id_from_webview_label(label);
  if (!id || *id == kWorkspaceTabId || !has_visible_tab(s, label) || !s.opened_tab_ids.contains(*id)) {
    return std::nullopt;
  }
  return id;
}

void remove_pending_popup_tab(fw::App& app, std::string_view label) {
  auto id = tab_id_from_webview_label(label);
  auto tabs = app.state<SharedTabs>();
  if (!id || !tabs) return;
  struct Outcome {
    bool removed = false;
    bool was_active = false;
    std::optional<uint32_t> next_active;
    std::shared_ptr<fw::Window> window;
    TabsChangedPayload payload;
  };
  auto out = tabs->get().with([&](TabsState& s) {
    Outcome o;
    auto it = s.pending_popup_tabs.find(*id);
    if (it == s.pending_popup_tabs.end()) return o;
    o.removed = true;
    uint32_t opener = it->second;
    o.was_active = s.active_tab_id == *id;
    s.pending_popup_tabs.erase(it);
    s.summaries.erase(*id);
    std::erase(s.order, *id);
    if (o.was_active) {
      if (std::find(s.order.begin(), s.order.end(), opener) != s.order.end()) {
        s.active_tab_id = opener;
      } else if (!s.order.empty()) {
        s.active_tab_id = s.order.front();
      } else {
        s.active_tab_id.reset();
      }
      o.next_active = s.active_tab_id;
    }
    o.window = s.window;
    o.payload = snapshot_payload(s);
    return o;
  });
  if (!out.removed || !out.window) return;
  if (out.was_active && out.next_active) {
    (void)switch_tab(app, out.window, *out.next_active);
    return;
  }
  emit_tabs_changed(app, out.payload);
}

}  // namespace desktop::tabs
