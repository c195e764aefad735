/*
 * Places the child webviews in logical points, builds the scripts their pages start with, and
 * assembles a new tab. Window size is divided by the scale factor once, and the tab bar, content
 * and zoom panel rectangles all derive from that. Creating a tab adds its webview on a placeholder
 * page, attaches the handlers, navigates, then replaces the zoom panel and records the result in
 * the shared tab state. The content script reports title and address changes back as events that
 * carry the tab's label.
 */
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/context_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace desktop::tabs {
namespace {

struct PointSize {
  double width = 0, height = 0;
};

// Converts physical pixels to points: 2560x1600 at scale 2 becomes 1280x800. A zero, negative or
// non-finite scale counts as 1, which keeps the division finite.
fw::Result<PointSize> window_points(const fw::Window& window) {
  auto size = window.content_size();
  if (!size) return std::unexpected(size.error());
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  double s = std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
  return PointSize{size->width / s, size->height / s};
}

}  // namespace

// A 1280x800 window with the bar shown gives a 1280x44 bar and content at y 44, 756 high. With the
// bar hidden, content starts at 0 and takes the full height. A window shorter than the bar gets
// content of height 0, not a negative one.
fw::Result<Layout> compute_layout(const fw::Window& window, bool show_tabbar) {
  auto pts = window_points(window);
  if (!pts) return std::unexpected(pts.error());
  double bar = show_tabbar ? kTabbarHeight : 0;
  Layout l;
  l.tabbar = {{0, 0}, {pts->width, bar}};
  l.content = {{0, bar}, {pts->width, std::max(pts->height - bar, 0.0)}};
  return l;
}

// Keeps the panel 12 points from the right edge and 8 below the bar, or 8 from the top without
// one: at width 1280, x is 1280 - 96 - 12 = 1172. Windows too narrow for that put it at x 0. The
// 52 is kTabbarHeight plus 8, so the two must change together.
fw::Result<fw::Rect> compute_zoom_panel_layout(const fw::Window& window, bool show_tabbar) {
  auto pts = window_points(window);
  if (!pts) return std::unexpected(pts.error());
  return fw::Rect{{std::max(pts->width - kZoomPanelWidth - 12, 0.0), show_tabbar ? 52.0 : 8.0},
                  {kZoomPanelWidth, kZoomPanelHeight}};
}

fw::Result<void> apply_layout(fw::App& app, const std::shared_ptr<fw::Window>& window,
                              const std::shared_ptr<fw::Webview>& tabbar,
                              const std::vector<std::shared_ptr<fw::Webview>>& content, bool show_tabbar) {
  if (!window) return fw::fail("main window not available");
  auto layout = compute_layout(*window, show_tabbar);
  if (!layout) return std::unexpected(layout.error());
  // The webviews and the rectangles are captured by value, so they stay valid whenever the main
  // thread runs this. The layout is computed beforehand, which lets a failure to read the window
  // reach the caller; failures of single webviews are dropped.
  return app.run_on_main([tabbar, content, show_tabbar, l = *layout] {
    if (tabbar) {
      (void)(show_tabbar ? tabbar->show() : tabbar->hide());
      (void)tabbar->set_bounds(l.tabbar);
    }
    for (const auto& webview : content) {
      if (webview) (void)webview->set_bounds(l.content);
    }
  });
}

// Moves the webview to the front before making it visible; if the move fails, it isn't shown.
fw::Result<void> show_webview(fw::Webview& webview) {
  if (auto r = webview.reparent_to_front(); !r) return r;
  return webview.show();
}

std::string base_init_script() {
  // Linux has no traffic-light buttons to leave room for: the root element is
  // marked with the platform the page runs on.
  return fmt::format(R"JS((function () {{
  try {{
    Object.defineProperty(window, '{}', {{ value: true }});
    if (typeof document !== 'undefined' && document.documentElement && document.documentElement.classList) {{
      document.documentElement.classList.add('os-linux');
    }}
  }} catch (_) {{}}
}})();
)JS",
                     kDesktopFlag);
}

// The script waits in 50 ms steps for the event interface, then sends title and address, and again
// only when either has changed. Triggers are title mutations, popstate and the wrapped history
// calls; those last two defer the send until the current script has finished. An address with a
// __quillary_route parameter is reported as that route: ?__quillary_route=/a sends "/a", other
// pages send their full address.
std::string make_content_init_script(std::string_view label) {
  std::string literal;
  try {
    // JSON quoting escapes quotes and backslashes, so a label can't break out of the script's
    // string literal. dump throws on invalid UTF-8.
    literal = nlohmann::json(std::string(label)).dump();
  } catch (...) {
    literal = "\"\"";
  }
  return base_init_script() + R"JS((function () {
  try { window.__QUILLARY_DOM_FILE_DROP__ = true; } catch (_) {}
})();
(function () {
  try {
    var label = )JS" + literal +
         R"JS(;
    if (!label) return;
    var lastTitle = null, lastUrl = null;
    function currentTitle() { return typeof document.title === 'string' ? document.title : ''; }
    function currentUrl() {
      try {
        var href = location.href;
        var route = new URL(href).searchParams.get('__quillary_route');
        return route !== null ? route : href;
      } catch (_) {
        try { return location.href; } catch (_) { return ''; }
      }
    }
    function api() { return window.__FW__ && window.__FW__.event; }
    function send() {
      try {
        var events = api();
        if (!events) return;
        var title = currentTitle(), url = currentUrl();
        if (title === lastTitle && url === lastUrl) return;
        lastTitle = title; lastUrl = url;
        var p = events.emit('quillary-tab-meta', { label: label, title: title, url: url });
        if (p && p.catch) p.catch(function () {});
      } catch (_) {}
    }
    function later() { setTimeout(send, 0); }
    function watchTitle() {
      var el = document.querySelector('title');
      if (!el) { setTimeout(watchTitle, 50); return; }
      new MutationObserver(send).observe(el, { childList: true, characterData: true, subtree: true });
    }
    function start() {
      if (!api()) { setTimeout(start, 50); return; }
      send();
      watchTitle();
      ['pushState', 'replaceState'].forEach(function (name) {
        var previous = history[name];
        history[name] = function () { var r = previous.apply(this, arguments); later(); return r; };
      });
      window.addEventListener('popstate', later);
    }
    start();
  } catch (_) {}
})();
)JS";
}

std::string download_tab_initial_url() { return std::string(kBlankPage); }
std::string zoom_panel_webview_url() { return std::string(kZoomPanelPage); }

// Each webview is toggled on its own state: with the tab bar's tools open and the page's closed,
// one call swaps them. A state that can't be read counts as closed.
void toggle_devtools(fw::App& app) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return;
  tabs->get().with([](TabsState& s) {
    std::vector<std::shared_ptr<fw::Webview>> targets;
    if (s.tabbar) targets.push_back(s.tabbar);
    if (s.active_tab_id) {
      if (auto it = s.webviews.find(*s.active_tab_id); it != s.webviews.end()) targets.push_back(it->second);
    }
    for (auto& w : targets) {
      auto open = w->is_devtools_open();
      if (!open || !*open) {
        (void)w->open_devtools();
      } else {
        (void)w->close_devtools();
      }
    }
  });
}

// Expects c.window to be set, and an id not yet in the tab order, because the id is appended
// without a check.
fw::Result<void> create_tab_webview(fw::App& app, const TabCreation& c) {
  auto layout = compute_layout(*c.window, c.tabbar_visible);
  if (!layout) return fw::fail("failed to compute layout");
  if (c.tabbar) (void)c.tabbar->set_bounds(layout->tabbar);
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("failed to add child webview");
  // The id is noted before any webview exists; the remaining tab state follows only after both the
  // tab and the zoom panel have been created.
  tabs->get().with([&](TabsState& s) { s.opened_tab_ids.insert(c.id); });

  fw::WebviewAttributes attrs;
  attrs.label = c.label;
  attrs.url = fw::WebviewUrl::app(download_tab_initial_url());
  attrs.init_scripts.push_back({make_content_init_script(c.label), true});
  // A background tab starts with no area, so it can't cover the current page before it is hidden;
  // it gets its full bounds afterwards.
  attrs.bounds = {{0, layout->content.position.y}, c.activate ? layout->content.size : fw::Size{0, 0}};
  attrs.devtools = true;
  if (auto services = app.state<TabServices>(); services && services->get().new_window) {
    // Handler and label are copied because the callback outlives c; app is held by reference and
    // must outlive the webview.
    attrs.on_new_window = [&app, handler = services->get().new_window, label = c.label](const std::string& url) {
      return handler(app, label, url);
    };
  }
  auto webview = app.add_child_webview(c.window->label(), std::move(attrs));
  if (!webview) return fw::fail("failed to add child webview");
  auto& view = *webview;
  // A failed menu hook is only logged, since the tab works without the extra item.
  if (auto r = context_menu::install(app, *view); !r) {
    desktop::write_backend_log_line("[page-url-menu] couldn't extend macOS menu: " + r.error().message);
  }
  if (!c.activate) {
    (void)view->hide();
    (void)view->set_bounds(layout->content);
  }
  // A page whose downloads nobody would catch is never loaded: the tab stays on its
  // placeholder page, still a tab the user can see and close.
  bool downloads_ready = true;
  if (auto services = app.state<TabServices>(); services && services->get().install_downloads) {
    if (auto installed = services->get().install_downloads(app, *view); !installed) {
      downloads_ready = false;
      desktop::write_backend_log_line("[tabs] download handling not installed for " + c.label + ": " + installed.error().message);
    }
  }
  if (downloads_ready) (void)view->navigate(c.url);
  // Tabs in the background are resized too, so they already fit when switched to. They are hidden
  // only if the new tab takes over.
  for (const auto& other : c.others) {
    if (!other) continue;
    (void)other->set_bounds(layout->content);
    if (c.activate) (void)other->hide();
  }
  if (c.activate) (void)show_webview(*view);

  // The replacement gets the fixed panel label, so the old panel is closed first.
  if (c.old_zoom_panel) (void)c.old_zoom_panel->close();
  fw::WebviewAttributes panel;
  panel.label = std::string(kZoomPanelLabel);
  panel.url = fw::WebviewUrl::app(zoom_panel_webview_url());
  panel.init_scripts.push_back({base_init_script(), true});
  panel.bounds = {{0, 0}, {kZoomPanelWidth, kZoomPanelHeight}};
  panel.visible = false;
  auto zoom = app.add_child_webview(c.window->label(), std::move(panel));
  if (!zoom) return fw::fail("failed to recreate zoom panel");
  (void)(*zoom)->hide();

  // Takes the lock again only now that the webview work is done; page zoom starts at 1.0, and
  // active_tab_id stays as it was for a background tab.
  tabs->get().with([&](TabsState& s) {
    s.webviews[c.id] = view;
    s.zoom_panel = *zoom;
    s.page_zoom[c.id] = 1.0;
    s.summaries[c.id] = TabSummary{c.id, c.title, c.summary_url};
    s.order.push_back(c.id);
    if (c.activate) s.active_tab_id = c.id;
  });
  return {};
}

}  // namespace desktop::tabs
