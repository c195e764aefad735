/*
 * Carries a popup from a reserved label, through a pending tab in the strip, to an ordinary tab in
 * the main window. reserve_popup_tab_label hands out the id, show_pending_popup_tab lists it and
 * makes it active, and then either adopt_popup_tab moves the webview over or
 * remove_pending_popup_tab takes the entry out again. A pending popup has a summary and a place in
 * the order but no entry in webviews; adoption adds that entry. State is edited under the
 * SharedTabs lock, while tab switches and events happen after it is released, using values copied
 * out.
 */
#include "desktop/tabs/popups.hpp"

#include <algorithm>

#include "common/url/url.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/context_menu.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/layout.hpp"

namespace desktop::tabs {

// Labels that stand for no tab, such as the tab strip's own, give false.
bool has_visible_tab(const TabsState& s, std::string_view label) {
  auto id = tab_id_from_webview_label(label);
  if (!id) return false;
  return std::find(s.order.begin(), s.order.end(), *id) != s.order.end() && !s.pending_popup_tabs.contains(*id);
}

std::optional<uint32_t> pdf_source_tab_to_close(const TabsState& s, std::string_view label, std::optional<bool> close) {
  // Both a missing answer and false stop here, because an empty optional is unequal to true.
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
  // Holds what the steps after the lock need, so that none of them reads the state again.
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
    // Copied out now, because the erase below invalidates the iterator.
    uint32_t opener = it->second;
    o.was_active = s.active_tab_id == *id;
    s.pending_popup_tabs.erase(it);
    s.summaries.erase(*id);
    std::erase(s.order, *id);
    if (o.was_active) {
      // Focus goes back to the opener if it is still in the strip, otherwise to the first tab,
      // otherwise to none. With order {1, 4, 5} and 5 opened from 4, tab 4 becomes active; had 4
      // been closed, it would be 1.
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
  // Losing the active tab needs a real switch so that another webview is shown. The snapshot is
  // sent only when the active tab did not change or no tab is left.
  if (out.was_active && out.next_active) {
    (void)switch_tab(app, out.window, *out.next_active);
    return;
  }
  emit_tabs_changed(app, out.payload);
}

namespace {

bool in_order(const TabsState& s, uint32_t id) { return std::find(s.order.begin(), s.order.end(), id) != s.order.end(); }

std::string_view trim(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// The pending tab's title: the host without its leading "www."s.
std::string pending_title(const std::string& url) {
  auto parsed = common::url::parse(url);
  // An unparseable URL, or one without a host, gives an empty title.
  if (!parsed || !parsed->host) return {};
  std::string_view h = *parsed->host;
  while (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(h);
}

// adopt_popup_tab treats a window title equal to this text as no title at all.
constexpr std::string_view kPopupWindowTitle = "Website download";

}  // namespace

fw::Result<std::string> reserve_popup_tab_label(fw::App& app) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  return tabs->get().with([](TabsState& s) -> fw::Result<std::string> {
    if (!s.window || !s.tabbar) return fw::fail("main window not available");
    // Refusing the largest value keeps id + 1 below from wrapping round to 0.
    if (s.next_tab_id == UINT32_MAX) return fw::fail("No available tab identifiers");
    // Id 1 belongs to the workspace, and next_tab_id itself starts at 1, so the first reservation
    // yields 2 ("ext2") and leaves 3 as the next.
    uint32_t id = std::max<uint32_t>(s.next_tab_id, 2);
    s.next_tab_id = id + 1;
    return tab_label(id);
  });
}

bool popup_opener_is_live(fw::App& app, std::string_view opener_label) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return false;
  return tabs->get().with([&](TabsState& s) { return has_visible_tab(s, opener_label); });
}

// The popup must not be in the strip yet, as its id is appended without a search for an earlier
// entry.
fw::Result<void> show_pending_popup_tab(fw::App& app, std::string_view popup_label, std::string_view opener_label,
                                        const std::string& url) {
  auto popup = tab_id_from_webview_label(popup_label);
  if (!popup) return fw::fail("Invalid popup tab label");
  auto opener = tab_id_from_webview_label(opener_label);
  if (!opener) return fw::fail("Invalid popup opener");
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  auto window = tabs->get().with([&](TabsState& s) -> std::shared_ptr<fw::Window> {
    if (!s.window) return nullptr;
    // These entries are written in one hold of the lock, so no snapshot can show the tab without
    // its pending mark or title.
    s.pending_popup_tabs[*popup] = *opener;
    s.summaries[*popup] = TabSummary{*popup, pending_title(url), url};
    s.order.push_back(*popup);
    s.active_tab_id = *popup;
    return s.window;
  });
  if (!window) return fw::fail("main window not available");
  if (auto r = switch_tab(app, window, *popup); !r) {
    // Undoes the entries above and gives focus back to the opener; the caller still receives the
    // switch's own error.
    remove_pending_popup_tab(app, popup_label);
    return r;
  }
  return {};
}

void publish_popup_tab(TabsState& s, const TabSummary& summary) {
  s.pending_popup_tabs.erase(summary.id);
  s.summaries[summary.id] = summary;
  // A popup that was shown as pending keeps its place in the strip; only one that was never listed
  // goes to the end.
  if (!in_order(s, summary.id)) s.order.push_back(summary.id);
}

fw::Result<void> adopt_popup_tab(fw::App& app, fw::Webview& popup, std::optional<std::string> url) {
  auto id = tab_id_from_webview_label(popup.label());
  if (!id) return fw::fail("Invalid popup tab label");
  std::string own_window_label = popup.window_label();
  auto own_window = app.get_window(own_window_label);
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  struct Copy {
    std::shared_ptr<fw::Window> window;
    std::shared_ptr<fw::Webview> zoom_panel;
    bool tabbar_visible = false;
    bool already = false;
  };
  // A repeated call for a popup already adopted into the main window succeeds and does nothing. A
  // known id whose webview sits in another window is a clash and fails.
  auto copy = tabs->get().with([&](TabsState& s) -> fw::Result<Copy> {
    if (!s.window) return fw::fail("main window not available");
    const bool in_main = own_window_label == s.window->label();
    if (s.webviews.contains(*id)) {
      if (in_main) return Copy{.already = true};
      return fw::fail("Popup tab identifier is already in use");
    }
    // The id must come from a reservation: with next_tab_id at 5, ids 2 to 4 pass.
    if (*id < 2 || *id >= s.next_tab_id || !s.tabbar) return fw::fail("Popup tab was not reserved");
    if (in_main) return fw::fail("Popup is already attached to the main window");
    return Copy{s.window, s.zoom_panel, s.tabbar_visible, false};
  });
  if (!copy) return std::unexpected(copy.error());
  if (copy->already) return {};
  // Computed before anything is moved, so a failure here leaves the popup intact in its own
  // window.
  auto layout = compute_layout(*copy->window, copy->tabbar_visible);
  if (!layout) return std::unexpected(layout.error());

  std::string page_url;
  // The caller's URL wins over the one the webview reports, and a blank page stands in when
  // neither is available.
  if (url) {
    page_url = *url;
  } else if (auto current = popup.url(); current && !current->empty()) {
    page_url = *current;
  } else {
    page_url = "about:blank";
  }
  std::string title;
  if (own_window) {
    if (auto t = own_window->title()) title = *t;
  }
  // A blank or placeholder window title is replaced by one derived from the URL; "about:blank" has
  // no "://" and becomes "New Tab".
  if (trim(title).empty() || title == kPopupWindowTitle) title = default_title_for_url(page_url);

  (void)popup.hide();
  // This is the last step that can make the adoption fail, and the tab is published only after it.
  // On failure the webview is sent back to its old window; later problems are logged or ignored.
  if (auto moved = popup.move_to_window(copy->window); !moved) {
    if (own_window) (void)popup.move_to_window(own_window);
    return moved;
  }
  if (auto r = context_menu::install(app, popup); !r) {
    desktop::write_backend_log_line("[page-url-menu] couldn't extend macOS menu: " + r.error().message);
  }

  // The map needs shared ownership, which the plain reference passed in cannot give.
  auto shared = app.get_webview(popup.label());
  auto after = tabs->get().with([&](TabsState& s) {
    if (shared) s.webviews[*id] = shared;
    publish_popup_tab(s, TabSummary{*id, title, page_url});
    s.page_zoom[*id] = 1.0;
    // Taken in the same hold of the lock as the publishing, so the active flag and the snapshot
    // agree.
    return std::pair{s.active_tab_id == *id, snapshot_payload(s)};
  });
  (void)popup.set_bounds(layout->content);
  (void)popup.set_zoom(1.0);
  // The user may have picked another tab while the popup was pending; in that case focus stays
  // there and only the strip is refreshed.
  if (after.first) {
    if (auto r = switch_tab(app, copy->window, *id); !r) {
      desktop::write_backend_log_line("[tabs] adopted popup layout failed: " + r.error().message);
    }
  } else {
    emit_tabs_changed(app, after.second);
  }
  if (copy->zoom_panel) {
    (void)copy->zoom_panel->reparent_to_front();
    (void)copy->zoom_panel->hide();
  }
  // Closed last, once the webview no longer belongs to this window.
  if (own_window) {
    if (auto closed = own_window->close(); !closed) {
      desktop::write_backend_log_line("[tabs] adopted popup shell cleanup failed: " + closed.error().message);
    }
  }
  return {};
}

void update_popup_tab_metadata(fw::App& app, const fw::Webview& popup, std::optional<std::string> title,
                               std::optional<std::string> url) {
  auto id = tab_id_from_webview_label(popup.label());
  auto tabs = app.state<SharedTabs>();
  if (!id || !tabs) return;
  auto payload = tabs->get().with([&](TabsState& s) -> std::optional<TabsChangedPayload> {
    auto view = s.webviews.find(*id);
    // Lets through adopted popups only: a pending one has no webviews entry yet, and the label
    // check rejects an entry that holds a different webview.
    if (view == s.webviews.end() || !view->second || view->second->label() != popup.label()) return std::nullopt;
    auto summary = s.summaries.find(*id);
    if (summary == s.summaries.end()) return std::nullopt;
    TabMetaPayload meta{popup.label(), std::move(url), std::move(title)};
    // The summary is updated before the window test, so without a main window the change is kept
    // and only the event is left out.
    if (!update_tab_metadata(summary->second, meta, false) || !s.window) return std::nullopt;
    return snapshot_payload(s);
  });
  if (payload) emit_tabs_changed(app, *payload);
}

}  // namespace desktop::tabs
