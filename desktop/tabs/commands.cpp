/*
 * Opens, finds, switches, reorders and closes tabs, and sends the workspace tab to a route. The
 * commands share one pattern: change the tab model and copy what is needed under its lock, let the
 * lock go, do the window work on the main thread from the copies, then lay out the webviews and
 * announce the new state to the front end. Opening first looks for a tab with the same key, so one
 * page doesn't get two tabs. The workspace tab can be neither closed nor moved.
 */
#include "desktop/tabs/commands.hpp"

#include <algorithm>

#include "common/url/url.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/context_menu.hpp"
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/popups.hpp"
#include "desktop/tabs/routes.hpp"
#include "desktop/tabs/window.hpp"

namespace desktop::tabs {
namespace {

// Each command starts here; the error means that no tab model is registered with the application.
fw::Result<std::reference_wrapper<SharedTabs>> model(fw::App& app) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  return tabs;
}

// The copied shared pointers keep the webviews alive after the lock is released, even if another
// thread closes a tab meanwhile.
std::vector<std::shared_ptr<fw::Webview>> content_webviews(const TabsState& s) {
  std::vector<std::shared_ptr<fw::Webview>> out;
  for (const auto& [id, w] : s.webviews) out.push_back(w);
  return out;
}

// What window work needs of the model, copied under the lock.
struct Host {
  std::shared_ptr<fw::Window> window;
  std::shared_ptr<fw::Webview> tabbar;
  std::vector<std::shared_ptr<fw::Webview>> content;
  bool tabbar_visible = false;
};

// The model's own window comes first; the caller's stands in only while the model has none. Call
// this with the lock held.
Host host_of(const TabsState& s, const std::shared_ptr<fw::Window>& caller_window) {
  return Host{s.window ? s.window : caller_window, s.tabbar, content_webviews(s), s.tabbar_visible};
}

fw::Result<void> require_window_and_tabbar(const Host& h) {
  if (!h.window) return fw::fail("main window not available");
  if (!h.tabbar) return fw::fail("tabbar not available");
  return {};
}

// The payload is built under the lock but sent after it is released, so the sending can't hold up
// other users of the model.
fw::Result<void> emit_snapshot(fw::App& app, SharedTabs& tabs) {
  auto payload = tabs.with([](TabsState& s) { return snapshot_payload(s); });
  emit_tabs_changed(app, payload);
  return {};
}

}  // namespace

// Returns no data itself: the answer reaches the front end as the same event that follows a
// change.
fw::Result<void> get_tabs(fw::App& app) {
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  return emit_snapshot(app, tabs->get());
}

namespace {

// The key of a web address: the address itself without its fragment. Nothing for other text.
std::optional<std::string> web_address_key(std::string_view text) {
  auto parsed = common::url::parse(trim_space(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // Addresses that differ only after the # share a key, so they find the same tab.
  parsed->fragment.reset();
  return parsed->serialize();
}

// The key under which an open tab is found. A tab showing a web address answers only for that
// address: read as a route, one on the asset host name with a route in its query would make the
// page of whoever answers for that host stand in for one of the application's own pages. Any
// other URL (a route, the application's own origin) answers for the route it names.
std::expected<std::string, std::string> open_tab_key(std::string_view url) {
  // The web address is tried first, and only text that isn't one goes on to be read as a route.
  if (auto key = web_address_key(url)) return *key;
  return canonical_tab_key_for_runtime(url, false);
}

// A tab for `shown` (its summary URL) under `key`: the tab already showing that key, or a new one
// loading what `resolve` gives once the id is taken.
fw::Result<uint32_t> open_or_find_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window,
                                      const std::string& shown, const std::string& key,
                                      const std::function<std::expected<WebviewTarget, std::string>()>& resolve,
                                      bool activate) {
  // Finding and creating are separate steps under separate locks. A match returns at once;
  // otherwise an id is taken, the URL resolved and the webview made.
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  auto& shared = tabs->get();

  auto found = shared.with([&](TabsState& s) -> std::optional<uint32_t> {
    for (const auto& [id, summary] : s.summaries) {
      // A pending popup's tab has no webview of its own yet, so it can't stand in for the page
      // asked for.
      if (s.pending_popup_tabs.contains(id)) continue;
      auto other = open_tab_key(summary.url);
      if (other && *other == key) return id;
    }
    return std::nullopt;
  });
  if (found) {
    // Without `activate` a match is only reported: the active tab stays as it is and no event is
    // sent.
    if (activate) {
      if (auto r = switch_tab(app, caller_window, *found); !r) return std::unexpected(r.error());
    }
    return *found;
  }

  struct Copy {
    uint32_t id = 0;
    Host host;
    std::shared_ptr<fw::Webview> zoom_panel;
    bool exhausted = false;
  };
  auto copy = shared.with([&](TabsState& s) {
    Copy c;
    // The largest value is never handed out, so the increment below can't wrap to 0: 4294967294 is
    // the last id given, and after that opening fails.
    if (s.next_tab_id == UINT32_MAX) {
      c.exhausted = true;
      return c;
    }
    // The id is used up even if a later step fails. That leaves a gap in the numbers but never
    // gives two tabs the same id.
    c.id = s.next_tab_id++;
    c.host = host_of(s, caller_window);
    c.zoom_panel = s.zoom_panel;
    return c;
  });
  if (copy.exhausted) return fw::fail("No available tab identifiers");
  if (auto r = require_window_and_tabbar(copy.host); !r) return std::unexpected(r.error());

  // Runs outside the lock, and only when no open tab matched.
  auto target = resolve();
  if (!target) return fw::fail(target.error());
  std::string resolved;
  // An external target is complete already. Any other is relative to the application, and the
  // workspace page's current URL serves as the base that tells its origin.
  if (target->kind == WebviewTarget::Kind::External) {
    resolved = target->value;
  } else {
    auto workspace = shared.with([](TabsState& s) -> std::shared_ptr<fw::Webview> {
      auto it = s.webviews.find(kWorkspaceTabId);
      return it == s.webviews.end() ? nullptr : it->second;
    });
    if (!workspace) return fw::fail("workspace tab missing");
    auto current = workspace->url();
    auto absolute = app_asset_absolute_url(current ? std::optional<std::string>(*current) : std::nullopt, target->value);
    if (!absolute) return fw::fail("failed to resolve packaged app origin");
    if (!common::url::parse(*absolute)) return fw::fail("Invalid tab navigation URL");
    resolved = *absolute;
  }

  // Holds its own copies of everything, since the step below may run after this function has
  // returned. `summary_url` keeps the URL as shown, while `url` is the resolved one to load.
  TabCreation c;
  c.window = copy.host.window;
  c.label = tab_label(copy.id);
  c.url = resolved;
  c.title = default_title_for_url(shown);
  c.summary_url = shown;
  c.tabbar = copy.host.tabbar;
  c.others = copy.host.content;
  c.old_zoom_panel = copy.zoom_panel;
  c.id = copy.id;
  c.tabbar_visible = copy.host.tabbar_visible;
  c.activate = activate;
  // On the main thread, as front-end commands are, the step runs now and a tab it could not
  // make is reported as the failure it is; a step queued from elsewhere can only be logged.
  if (app.on_main_thread()) {
    if (auto r = create_tab_webview(app, c); !r) {
      desktop::write_backend_log_line("[tabs] couldn't open tab " + c.label + ": " + r.error().message);
      return std::unexpected(r.error());
    }
  } else {
    // `c` is captured by value for that reason; `app` is captured by reference and must outlive
    // the queued step.
    auto step = app.run_on_main([&app, c] {
      if (auto r = create_tab_webview(app, c); !r) {
        desktop::write_backend_log_line("[tabs] couldn't open tab " + c.label + ": " + r.error().message);
      }
    });
    if (!step) return std::unexpected(step.error());
  }
  if (auto r = emit_snapshot(app, shared); !r) return std::unexpected(r.error());
  return copy.id;
}

}  // namespace

fw::Result<uint32_t> open_tab_with_activation(fw::App& app, const std::shared_ptr<fw::Window>& caller_window,
                                              const std::string& url, bool activate) {
  // The tab is looked up by the normalised URL, so different spellings that normalise alike reach
  // the same tab. `resolve` may hold references to locals because it is called before this
  // function returns.
  std::string normalized = normalize_desktop_app_url(url);
  auto key = canonical_tab_key_for_runtime(normalized, false);
  if (!key) return fw::fail(key.error());
  return open_or_find_tab(app, caller_window, normalized, *key, [&] { return resolve_webview_url(normalized); },
                          activate);
}

fw::Result<uint32_t> open_web_address_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window,
                                          const std::string& address, bool activate) {
  // Always makes an external target, so an address is never read as one of the application's
  // routes, whatever its query holds.
  auto parsed = common::url::parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return fw::fail("Unsupported URL");
  // Taken before the fragment is dropped: the new tab loads the full address, while the key leaves
  // the fragment out.
  std::string shown = parsed->serialize();
  parsed->fragment.reset();
  std::string key = parsed->serialize();
  return open_or_find_tab(
      app, caller_window, shown, key,
      [&]() -> std::expected<WebviewTarget, std::string> { return WebviewTarget{WebviewTarget::Kind::External, shown}; },
      activate);
}

// Marks the tab active in the model, shows its webview and hides the others, then lays out and
// announces. `id` is not checked here: one without a webview hides every page and leaves the focus
// to the tab bar.
fw::Result<void> switch_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window, uint32_t id) {
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  struct Copy {
    std::map<uint32_t, std::shared_ptr<fw::Webview>> webviews;
    std::shared_ptr<fw::Webview> tabbar;
    std::shared_ptr<fw::Window> window;
    bool tabbar_visible = false;
    TabsChangedPayload payload;
  };
  // The payload is built in the same lock as the change, so it is certain to show `id` as active.
  auto copy = tabs->get().with([&](TabsState& s) {
    s.active_tab_id = id;
    return Copy{s.webviews, s.tabbar, s.window ? s.window : caller_window, s.tabbar_visible, snapshot_payload(s)};
  });
  if (!copy.window) return fw::fail("main window not available");
  if (!copy.tabbar) return fw::fail("tabbar not available");
  auto step = app.run_on_main([copy, id] {
    for (const auto& [tab, webview] : copy.webviews) {
      if (tab == id) {
        (void)show_webview(*webview);
      } else {
        (void)webview->hide();
      }
    }
    // The focus moves only if the window already has it, so switching tabs doesn't pull the user
    // out of another application.
    auto focused = copy.window->is_focused();
    if (focused && *focused) {
      auto it = copy.webviews.find(id);
      (void)(it != copy.webviews.end() ? it->second->set_focus() : copy.tabbar->set_focus());
    }
  });
  if (!step) return std::unexpected(step.error());
  std::vector<std::shared_ptr<fw::Webview>> content;
  for (const auto& [tab, webview] : copy.webviews) content.push_back(webview);
  if (auto r = apply_layout(app, copy.window, copy.tabbar, content, copy.tabbar_visible); !r) return r;
  emit_tabs_changed(app, copy.payload);
  return {};
}

// Moves `id` to just before `before`, or to the end when there is none. With the order W, A, B, C,
// moving C before A gives W, C, A, B.
fw::Result<void> reorder_tab(fw::App& app, uint32_t id, std::optional<uint32_t> before) {
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  auto result = tabs->get().with([&](TabsState& s) -> fw::Result<TabsChangedPayload> {
    // An empty `before` never equals the workspace id, so a move to the end passes this check.
    if (id == kWorkspaceTabId || before == kWorkspaceTabId) return fw::fail("Cannot reorder the workspace tab");
    if (std::find(s.order.begin(), s.order.end(), id) == s.order.end()) return fw::fail("Tab is no longer open");
    if (before) {
      if (std::find(s.order.begin(), s.order.end(), *before) == s.order.end()) {
        return fw::fail("Target tab is no longer open");
      }
      // Moving a tab before itself must change nothing. Without this test the erase would remove
      // the target too, and the tab would land at the end.
      if (*before != id) {
        std::erase(s.order, id);
        // The target is looked up again after the erase, because erasing shifts the elements and
        // invalidates earlier iterators.
        s.order.insert(std::find(s.order.begin(), s.order.end(), *before), id);
      }
    } else {
      std::erase(s.order, id);
      s.order.push_back(id);
    }
    return snapshot_payload(s);
  });
  if (!result) return std::unexpected(result.error());
  emit_tabs_changed(app, *result);
  return {};
}

// Takes the tab out of the model first, then stops what belongs to its webview and closes that,
// and at last switches to another tab or lays out the remaining ones.
fw::Result<void> close_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window, uint32_t id) {
  if (id == kWorkspaceTabId) return fw::fail("Cannot close the workspace tab");
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  auto& shared = tabs->get();
  // A pending popup's tab has no webview of its own yet: while the downloads still inspect the
  // popup, its window and downloads go; otherwise its pending entry goes, then the tab itself.
  if (shared.with([&](TabsState& s) { return s.pending_popup_tabs.contains(id); })) {
    std::function<bool(fw::App&, const std::string&)> close_popup;
    if (auto services = app.state<TabServices>()) close_popup = services->get().close_pending_popup;
    // The result tells only whether the step could be queued, not how the closing went.
    return app.run_on_main([&app, caller_window, id, close_popup] {
      const std::string label = tab_label(id);
      // True means the popup was closed there, and nothing is left to do.
      if (close_popup && close_popup(app, label)) return;
      // The pending entry must go before `close_tab` is called again, or that call would come back
      // to this branch instead of closing the tab.
      remove_pending_popup_tab(app, label);
      (void)close_tab(app, caller_window, id);
    });
  }
  struct Copy {
    bool too_few = false;
    std::shared_ptr<fw::Webview> closed;
    bool active_changed = false;
    Host host;
  };
  auto copy = shared.with([&](TabsState& s) {
    Copy c;
    // Checked before anything is erased, so a refusal leaves the model whole.
    if (s.order.size() < 2) {
      c.too_few = true;
      return c;
    }
    // Every entry for the id goes under one lock, so no other thread sees a tab that is half
    // removed. `closed` keeps the webview alive for the steps below.
    s.opened_tab_ids.erase(id);
    if (auto it = s.webviews.find(id); it != s.webviews.end()) {
      c.closed = it->second;
      s.webviews.erase(it);
    }
    s.summaries.erase(id);
    s.page_zoom.erase(id);
    std::erase(s.order, id);
    if (s.active_tab_id == id) {
      // The first tab in the order takes over, not the neighbour of the closed one.
      s.active_tab_id = s.order.empty() ? std::nullopt : std::optional<uint32_t>(s.order.front());
      c.active_changed = true;
    }
    // Copied after the erase, so the layout doesn't include the closed webview.
    c.host = host_of(s, caller_window);
    return c;
  });
  if (copy.too_few) return fw::fail("Cannot close the last tab");
  if (auto r = require_window_and_tabbar(copy.host); !r) return r;
  if (copy.closed) {
    std::string label = copy.closed->label();
    if (auto services = app.state<TabServices>()) {
      // Both callbacks are optional and find their work by the webview's label, which is why they
      // run before the webview is closed.
      if (services->get().retire_library_cache_owner) services->get().retire_library_cache_owner(app, label);
      if (services->get().cancel_downloads_for_view) services->get().cancel_downloads_for_view(app, label);
    }
    // The lambda holds its own reference, so the webview lives until the step has run. A menu hook
    // that can't be removed is logged and doesn't stop the closing.
    auto step = app.run_on_main([closed = copy.closed] {
      if (auto r = context_menu::uninstall(*closed); !r) {
        desktop::write_backend_log_line("[page-url-menu] couldn't remove macOS menu hook: " + r.error().message);
      }
      (void)closed->hide();
      (void)closed->close();
    });
    if (!step) return std::unexpected(step.error());
  }
  if (copy.active_changed) {
    auto active = shared.with([](TabsState& s) { return s.active_tab_id; });
    // `switch_tab` does the layout and the announcement itself, so the steps below are needed only
    // when the active tab stays.
    if (active) return switch_tab(app, caller_window, *active);
  }
  const auto& h = copy.host;
  if (auto r = apply_layout(app, h.window, h.tabbar, h.content, h.tabbar_visible); !r) return r;
  return emit_snapshot(app, shared);
}

// Brings the window forward with the workspace tab active and showing `route`. The model is
// updated at once, while the window work and the navigation are posted to the main thread.
fw::Result<void> navigate_workspace_to_route(fw::App& app, const std::string& route) {
  auto tabs = model(app);
  if (!tabs) return std::unexpected(tabs.error());
  struct Copy {
    std::shared_ptr<fw::Window> window;
    std::shared_ptr<fw::Webview> tabbar, workspace;
    std::map<uint32_t, std::shared_ptr<fw::Webview>> webviews;
    bool tabbar_visible = false;
  };
  auto copy = tabs->get().with([&](TabsState& s) -> fw::Result<Copy> {
    // All three are checked before the model changes, so a failure here leaves the active tab and
    // the stored URL as they were.
    if (!s.window) return fw::fail("main window not available");
    auto it = s.webviews.find(kWorkspaceTabId);
    if (it == s.webviews.end()) return fw::fail("workspace tab missing");
    if (!s.tabbar) return fw::fail("tabbar not available");
    s.active_tab_id = kWorkspaceTabId;
    if (auto sum = s.summaries.find(kWorkspaceTabId); sum != s.summaries.end()) sum->second.url = route;
    return Copy{s.window, s.tabbar, it->second, s.webviews, s.tabbar_visible};
  });
  if (!copy) return std::unexpected(copy.error());
  // Downloads tied to the page being left are cancelled before the navigation is posted.
  if (auto services = app.state<TabServices>(); services && services->get().cancel_downloads_for_view) {
    services->get().cancel_downloads_for_view(app, std::string(kWorkspaceLabel));
  }
  // Only one of the application's own pages tells where the route lies, and only such a page
  // may open it itself. Any other (a page that got in, or none readable) gives way to the
  // packaged origin, loaded by the application.
  auto current = copy->workspace->url();
  const bool own_page = current && app.origin_of(*current).local;
  // An own page gives its current URL as the base; otherwise the route is resolved against the
  // packaged application's URL.
  auto url = workspace_navigation_url(own_page ? *current : app.app_url(""), route);
  if (!url) return fw::fail(url.error());
  // Dumping as JSON quotes and escapes the URL, so a quote or backslash in it can't end the
  // script's string. The replace handler turns invalid UTF-8 into U+FFFD where the default would
  // throw.
  std::string literal = nlohmann::json(*url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // `replace` adds no history entry, so going back doesn't return to the page left; setting `href`
  // is the fallback if it throws.
  std::string script = "try{location.replace(" + literal + ");}catch(_){location.href=" + literal + ";}";
  // The copies are captured by value because the posted step can run after this function has
  // returned.
  auto queued = app.post_to_main([&app, c = *copy, script, own_page, target = *url] {
    // A hide still waiting could otherwise take the window away again after it is shown here.
    cancel_pending_hide(app);
    (void)c.window->unminimize();
    (void)c.window->show();
    (void)c.window->set_focus();
    for (const auto& [id, webview] : c.webviews) {
      if (id == kWorkspaceTabId) {
        (void)show_webview(*webview);
      } else {
        (void)webview->hide();
      }
    }
    // The script runs only inside one of the application's own pages; with any other page the
    // webview itself is told to load the target.
    if (own_page) {
      (void)c.workspace->eval(script);
    } else {
      (void)c.workspace->navigate(target);
    }
  });
  if (!queued) return std::unexpected(queued.error());
  std::vector<std::shared_ptr<fw::Webview>> content;
  // Every content webview is laid out, hidden ones included.
  for (const auto& [id, webview] : copy->webviews) content.push_back(webview);
  if (auto r = apply_layout(app, copy->window, copy->tabbar, content, copy->tabbar_visible); !r) return r;
  return emit_snapshot(app, tabs->get());
}

}  // namespace desktop::tabs
