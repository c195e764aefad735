/*
 * Builds the tab list that goes to the tab strip and folds in the title and URL that pages report
 * about themselves. A report enters through handle_tab_meta, is parsed by
 * TabMetaPayload::from_json, matched to a tab by the label of the webview that sent it, and
 * applied by update_tab_metadata. If that changed something, snapshot_payload copies the state
 * while the lock is held and emit_tabs_changed sends the copy afterwards. The label helpers
 * convert between webview labels and numeric tab ids, which key the maps in TabsState.
 */
#include "desktop/tabs/model.hpp"

#include <fmt/format.h>

#include "desktop/tabs/routes.hpp"

namespace desktop::tabs {
namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

nlohmann::json TabsChangedPayload::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tabs) list.push_back({{"id", t.id}, {"title", t.title}, {"url", t.url}});
  // With no active tab the key stays in the object as an explicit null.
  return {{"tabs", std::move(list)},
          {"activeTabId", active_tab_id ? nlohmann::json(*active_tab_id) : nlohmann::json(nullptr)},
          {"pendingTabIds", pending_tab_ids},
          {"pageZoom", page_zoom}};
}

// The label is required. The URL and title may be absent or null, but any other non-string value
// rejects the whole report instead of dropping just that field.
std::optional<TabMetaPayload> TabMetaPayload::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto label = value.find("label");
  if (label == value.end() || !label->is_string()) return std::nullopt;
  TabMetaPayload p;
  p.label = label->get<std::string>();
  for (auto [key, into] : {std::pair{"url", &p.url}, std::pair{"title", &p.title}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  return p;
}

// Takes no lock itself, so it must run inside SharedTabs::with. Ids in the order that have no
// summary are skipped.
TabsChangedPayload snapshot_payload(const TabsState& s) {
  TabsChangedPayload p;
  for (auto id : s.order) {
    if (auto it = s.summaries.find(id); it != s.summaries.end()) p.tabs.push_back(it->second);
  }
  // Fallback for webviews without a listed summary: webview 3 appears as "Tab 3" with an empty
  // URL, in ascending id order.
  if (p.tabs.empty() && !s.webviews.empty()) {
    for (const auto& [id, webview] : s.webviews) p.tabs.push_back({id, fmt::format("Tab {}", id), ""});
  }
  p.active_tab_id = s.active_tab_id;
  // Walking the order instead of the pending map gives strip order and leaves out a pending id
  // that is not in the strip.
  for (auto id : s.order) {
    if (s.pending_popup_tabs.contains(id)) p.pending_tab_ids.push_back(id);
  }
  if (s.active_tab_id) {
    if (auto it = s.page_zoom.find(*s.active_tab_id); it != s.page_zoom.end()) p.page_zoom = it->second;
  }
  return p;
}

void emit_tabs_changed(fw::App& app, const TabsChangedPayload& payload) {
  app.emit(std::string(kTabsChangedEvent), payload.to_json());
}

// "app" gives 1 and "ext12" gives 12; "tabbar" and a bare "ext" give nothing.
std::optional<uint32_t> tab_id_from_webview_label(std::string_view label) {
  if (label == kWorkspaceLabel) return kWorkspaceTabId;
  if (!label.starts_with("ext")) return std::nullopt;
  return parse_tab_id(label.substr(3));
}

std::optional<uint32_t> parse_tab_id(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow: "4294967295" passes and "4294967296" fails on its last
    // digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string tab_label(uint32_t id) {
  if (id == kWorkspaceTabId) return std::string(kWorkspaceLabel);
  return fmt::format("ext{}", id);
}

std::string default_title_for_url(std::string_view url) {
  if (url.find("/scholar-search") != std::string_view::npos) return "Search";
  if (url.find("/paper") != std::string_view::npos) return "Paper";
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "New Tab";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find("://"));
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  while (rest.starts_with("www.")) rest.remove_prefix(4);
  return std::string(rest);
}

bool is_tab_bootstrap_url(std::string_view url, bool dev_origin_allowed) {
  auto t = trim_ws(url);
  if (t == "about:blank") return true;
  auto key = canonical_tab_key_for_runtime(t, dev_origin_allowed);
  if (!key) return false;
  // Only the path is compared, so a query on the blank page does not matter. An external page's
  // key begins with its scheme and host and therefore cannot match.
  return split_path_query_fragment(*key).path == "/appshell/blank.html";
}

// Returns whether the summary changed, which decides if an event is sent. A bootstrap URL leaves
// the summary untouched, even when the report also has a title.
bool update_tab_metadata(TabSummary& summary, const TabMetaPayload& meta, bool dev_origin_allowed) {
  if (meta.url && is_tab_bootstrap_url(*meta.url, dev_origin_allowed)) return false;
  std::optional<std::string> kept_title;
  // Must run before the URL is replaced, since the old URL tells a real title from a derived one.
  // Without a reported title, "My notes" survives a navigation, while a derived "Search" is worked
  // out again for the new URL.
  if (!meta.title && summary.title != default_title_for_url(summary.url)) kept_title = summary.title;
  bool changed = false;
  if (meta.url) {
    std::string url(trim_ws(*meta.url));
    if (!url.empty() && url != summary.url) {
      summary.url = std::move(url);
      changed = true;
    }
  }
  // The workspace tab can take a new URL here but keeps its title.
  if (summary.id == kWorkspaceTabId) return changed;
  std::string title;
  // A title that is present but blank does not keep the old one: kept_title is set only when no
  // title was reported, so the default is used.
  if (meta.title && !trim_ws(*meta.title).empty()) {
    title = std::string(trim_ws(*meta.title));
  } else if (kept_title) {
    title = *kept_title;
  } else {
    title = default_title_for_url(summary.url);
  }
  if (title != summary.title) {
    summary.title = std::move(title);
    changed = true;
  }
  return changed;
}

void handle_tab_meta(fw::App& app, const fw::Event& event) {
  auto meta = TabMetaPayload::from_json(event.payload);
  if (!meta) return;
  // Native emits carry no source; only pages report tab metadata.
  if (!event.source) return;
  auto id = tab_id_from_webview_label(*event.source);
  if (!id) return;
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return;
  bool pending = false;
  auto payload = tabs->get().with([&](TabsState& s) -> std::optional<TabsChangedPayload> {
    // While the popup is pending its summary stays as it is; the flag carries that fact out of the
    // lock for the window title below.
    if (s.pending_popup_tabs.contains(*id)) {
      pending = true;
      return std::nullopt;
    }
    auto it = s.summaries.find(*id);
    if (it == s.summaries.end()) return std::nullopt;
    if (!update_tab_metadata(it->second, *meta, false)) return std::nullopt;
    return snapshot_payload(s);
  });
  if (payload) emit_tabs_changed(app, *payload);
  // A pending popup keeps its host as tab title; its own window carries the page's title
  // until the tab is adopted.
  if (pending && meta->title && !meta->title->empty()) {
    (void)app.run_on_main([&app, label = *event.source, title = *meta->title] {
      // The window is looked up by label when the task runs, as it may have closed since the task
      // was queued.
      if (auto window = app.get_window(label)) (void)window->set_title(title);
    });
  }
}

}  // namespace desktop::tabs
