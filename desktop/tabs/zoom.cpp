/*
 * Steps or resets the page zoom of the active tab in three stages. The tab, its webview and the
 * next factor are picked from the guarded tabs state, the factor is set on the main thread outside
 * that state, and the state is then entered again to record it. Only a recorded change is
 * announced and shown in the zoom panel. Hiding the panel is a separate path that leaves the
 * factors alone.
 */
#include "desktop/tabs/zoom.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {

// One step up from 0.4 gives 0.6000000000000001 in binary floating point, which the rounding turns
// back into 0.6. A step down from 0.2 gives 0 and is clamped to 0.2 again.
double next_page_zoom(double current, int direction) {
  double next = std::clamp(current + direction * kZoomStep, kZoomMin, kZoomMax);
  return std::round(next * 10) / 10;
}

fw::Result<void> show_page_zoom_panel(fw::App& app, const std::shared_ptr<fw::Window>& window,
                                      const std::shared_ptr<fw::Webview>& panel, bool show_tabbar, double zoom) {
  auto bounds = compute_zoom_panel_layout(*window, show_tabbar);
  if (!bounds) return std::unexpected(bounds.error());
  // The closure owns a panel pointer and copies of the bounds and the factor, but holds app by
  // reference, so app must outlive the main-thread run.
  return app.run_on_main([&app, panel, rect = *bounds, zoom] {
    (void)panel->set_bounds(rect);
    (void)show_webview(*panel);
    app.emit("page-zoom-changed", nlohmann::json{{"pageZoom", zoom}});
  });
}

namespace {

// One change of the active tab's factor; `direction` 0 resets it.
fw::Result<void> apply_active_zoom(fw::App& app, int direction) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  struct Pick {
    std::string error;
    uint32_t id = 0;
    std::shared_ptr<fw::Webview> view;
    double next = 1.0;
  };
  // Copying the shared pointer keeps the webview alive after the guarded state is left. A tab
  // without an entry counts as 1.0, so its first step up gives 1.2.
  auto pick = tabs->get().with([&](TabsState& s) {
    Pick p;
    if (!s.active_tab_id) {
      p.error = "No active tab";
      return p;
    }
    p.id = *s.active_tab_id;
    auto it = s.webviews.find(p.id);
    if (it == s.webviews.end()) {
      p.error = "Active tab webview missing";
      return p;
    }
    p.view = it->second;
    auto zoom = s.page_zoom.find(p.id);
    p.next = direction == 0 ? 1.0 : next_page_zoom(zoom == s.page_zoom.end() ? 1.0 : zoom->second, direction);
    return p;
  });
  if (!pick.error.empty()) return fw::fail(pick.error);
  auto applied = app.call_on_main([view = pick.view, next = pick.next] { return view->set_zoom(next); });
  // Returning here keeps page_zoom free of factors that set_zoom refused.
  if (!applied) return applied;
  struct Record {
    bool still_active = false;
    std::shared_ptr<fw::Window> window;
    std::shared_ptr<fw::Webview> panel;
    bool tabbar_visible = false;
    TabsChangedPayload payload;
  };
  auto rec = tabs->get().with([&](TabsState& s) {
    Record r;
    // The user may have switched tabs meanwhile: the factor belongs to the tab that was active.
    if (s.active_tab_id != pick.id) return r;
    r.still_active = true;
    s.page_zoom[pick.id] = pick.next;
    r.window = s.window;
    r.panel = s.zoom_panel;
    r.tabbar_visible = s.tabbar_visible;
    r.payload = snapshot_payload(s);
    return r;
  });
  // A tab switch in between is no error: the call succeeds without recording, announcing or
  // showing anything.
  if (!rec.still_active) return {};
  if (!rec.window) return fw::fail("Main window not available");
  if (!rec.panel) return fw::fail("Zoom panel not available");
  emit_tabs_changed(app, rec.payload);
  return show_page_zoom_panel(app, rec.window, rec.panel, rec.tabbar_visible, pick.next);
}

}  // namespace

fw::Result<void> change_active_page_zoom(fw::App& app, int8_t direction) {
  // Zero has to be refused here because apply_active_zoom would take it as a reset.
  if (direction != -1 && direction != 1) return fw::fail("Zoom direction must be -1 or 1");
  return apply_active_zoom(app, direction);
}

fw::Result<void> reset_active_page_zoom(fw::App& app) { return apply_active_zoom(app, 0); }

fw::Result<void> hide_page_zoom_panel(fw::App& app) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  auto panel = tabs->get().with([](TabsState& s) { return s.zoom_panel; });
  if (!panel) return fw::fail("Zoom panel not available");
  return app.call_on_main([panel] { return panel->hide(); });
}

}  // namespace desktop::tabs
