/*
 * Works out a shareable link for the page in a tab, then offers it in a one-item menu or puts it
 * on the clipboard. Both routes go through current_copyable_tab_url, which picks the webview under
 * the tab lock, reads its URL after the lock is released, and hands it to copyable_url for the
 * actual rule. The menu item carries the tab id in its own id, so no link is stored between
 * showing the menu and choosing the item. Failures travel back as error values.
 */
#include "desktop/tabs/page_link.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/url/url.hpp"
#include "desktop/tabs/clipboard.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/routes.hpp"

#ifndef QUILLARY_PUBLIC_WEB_ORIGIN
// Used only when the build does not define an origin itself. The value is parsed and checked each
// time an application page is copied, so an unsuitable one shows up as a copy error, not a build
// error.
#define QUILLARY_PUBLIC_WEB_ORIGIN "https://orvan.app"
#endif

namespace desktop::tabs {
namespace {

// Accepts a bare origin: a port is allowed, but a login, a path such as "/base", a query or a
// fragment is not, because a route is appended directly to the origin.
bool is_public_origin(const common::url::Url& u) {
  return (u.scheme == "http" || u.scheme == "https") && u.host && !u.host->empty() && u.username.empty() &&
         u.password.empty() && u.path == "/" && !u.query && !u.fragment;
}

}  // namespace

std::string_view public_web_origin() { return QUILLARY_PUBLIC_WEB_ORIGIN; }

std::expected<std::string, std::string> copyable_url(std::string_view reported_url, std::string_view public_origin) {
  auto text = trim_space(reported_url);
  auto url = common::url::parse(text);
  if (!url) return std::unexpected(url.error());
  // Must come before the plain HTTP(S) case: the asset origin also has an http and https form,
  // which would otherwise be copied as an address that means nothing outside the application.
  if (is_app_asset_url(text)) {
    auto origin = common::url::parse(public_origin);
    if (!origin) return std::unexpected(origin.error());
    if (!is_public_origin(*origin)) return std::unexpected(std::string("VITE_DOMAIN_URL must be an HTTP(S) origin"));
    // The normalized route brings its own leading slash, so "/paper?id=7" follows the origin
    // without a separator.
    return origin->origin() + normalize_desktop_app_url(text);
  }
  // A web page's link is the address exactly as the webview reported it.
  if (url->scheme == "https" || url->scheme == "http") return std::string(text);
  return std::unexpected(std::string("Unsupported page URL"));
}

fw::Result<std::string> current_copyable_tab_url(fw::App& app, uint32_t tab_id) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  // The shared pointer is copied out, which keeps the webview alive if the tab closes after the
  // lock is released.
  auto webview = tabs->get().with([&](TabsState& s) -> fw::Result<std::shared_ptr<fw::Webview>> {
    if (std::find(s.order.begin(), s.order.end(), tab_id) == s.order.end()) return fw::fail("Tab is no longer open");
    auto it = s.webviews.find(tab_id);
    if (it == s.webviews.end() || !it->second) return fw::fail("Tab webview missing");
    return it->second;
  });
  if (!webview) return std::unexpected(webview.error());
  // Webviews are read on the main thread only, where the commands and menu picks run.
  if (!app.on_main_thread()) return fw::fail("not on the main thread");
  auto current = (*webview)->url();
  if (!current) return std::unexpected(current.error());
  auto link = copyable_url(*current, public_web_origin());
  if (!link) return fw::fail(link.error());
  return *link;
}

std::string copy_page_link_title(const std::optional<std::string>& language) {
  // The comparison is case-sensitive: "zh" and "zh-CN" select Chinese; a missing language selects
  // English.
  return language && language->size() >= 2 && language->starts_with("zh") ? "复制页面链接" : "Copy page link";
}

fw::Result<void> show_copy_page_url_menu(fw::App& app, const std::string& caller_label, std::optional<uint32_t> tab_id,
                                         const std::optional<std::string>& language, double x, double y,
                                         double viewport_width, double viewport_height) {
  // NaN makes every range comparison below false, so it would pass them; it has to be refused
  // explicitly. The positive viewport size also rules out a division by zero at the end.
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(viewport_width) &&
                      std::isfinite(viewport_height);
  if (!finite || viewport_width <= 0 || viewport_height <= 0 || x < 0 || x > viewport_width || y < 0 ||
      y > viewport_height) {
    return fw::fail("Invalid menu position");
  }
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  // The tab strip acts for any tab and must name one. A page may not name a tab at all and gets
  // its own, provided that tab is active.
  auto target = tabs->get().with([&](TabsState& s) -> fw::Result<uint32_t> {
    if (caller_label == kTabbarLabel) {
      if (!tab_id) return fw::fail("Tab ID required");
      return *tab_id;
    }
    if (tab_id) return fw::fail("Page cannot target another tab");
    auto own = tab_id_from_webview_label(caller_label);
    if (!own) return fw::fail("Unsupported webview");
    // own holds a value here, so an empty active id compares unequal and is refused as well.
    if (s.active_tab_id != own) return fw::fail("Page tab is not active");
    return *own;
  });
  if (!target) return std::unexpected(target.error());
  // Checked now so that no menu offers a copy that cannot succeed; the link itself is
  // computed again when the item is chosen.
  if (auto link = current_copyable_tab_url(app, *target); !link) return std::unexpected(link.error());

  std::vector<fw::MenuEntry> entries{
      fw::MenuEntry::item(std::string(kCopyPageUrlMenuPrefix) + std::to_string(*target), copy_page_link_title(language))};
  auto caller = app.get_webview(caller_label);
  if (!caller) return fw::fail("the calling webview is gone");
  auto window = app.get_window(caller->window_label());
  if (!window) return fw::fail("the calling webview has no window");
  auto bounds = caller->bounds();
  if (!bounds) return std::unexpected(bounds.error());
  auto scale = window->scale_factor();
  if (!scale) return std::unexpected(scale.error());
  const double wx = bounds->position.x * *scale, wy = bounds->position.y * *scale;
  const double ww = bounds->size.width * *scale, wh = bounds->size.height * *scale;
  // Scaling by the ratio of webview size to viewport size also accounts for page zoom, which
  // changes how many CSS pixels fit. With scale 2, a webview at 100 and 800 wide gives wx 200 and
  // ww 1600; x 250 in a viewport of 1000 lands at 250 * 1600 / 1000 + 200 = 600.
  return window->popup_menu(entries, {std::round(x * ww / viewport_width + wx), std::round(y * wh / viewport_height + wy)});
}

fw::Result<void> copy_tab_link(fw::App& app, uint32_t tab_id) {
  auto link = current_copyable_tab_url(app, tab_id);
  // Returning here leaves the clipboard's present contents alone.
  if (!link) return std::unexpected(link.error());
  return copy_text_to_clipboard(app, *link);
}

// No language is passed in, so the text shows both forms, followed by the error after a blank
// line.
void show_copy_failure(fw::App& app, const std::string& message) {
  (void)app.show_message(
      {"Quillary", "复制页面链接失败 / Couldn't copy page link\n\n" + message, fw::MessageKind::Error});
}

}  // namespace desktop::tabs
