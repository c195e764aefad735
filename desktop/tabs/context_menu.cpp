/*
 * Adds a copy item to the engine's page menu through a hook that carries only the webview's
 * address. Title and pick both look that address up in a shared map, so removing the entry
 * switches the item off while the hook stays set. A pick takes the tab id from the map and passes
 * it to the tab model's link copy.
 */
#include "desktop/tabs/context_menu.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "desktop/tabs/model.hpp"
#include "desktop/tabs/page_link.hpp"

namespace desktop::tabs::context_menu {
namespace {

struct Target {
  fw::App* app = nullptr;
  uint32_t tab_id = 0;
};

// Keyed by the webview object itself; only ever touched on the main thread, and never held
// across a call into the engine, the tab model or the clipboard.
std::mutex g_targets_mutex;
std::unordered_map<const fw::Webview*, Target>& targets() {
  static std::unordered_map<const fw::Webview*, Target> map;
  return map;
}

// Returns a copy, so the lock is gone before the caller uses the target.
std::optional<Target> lookup(const fw::Webview* key) {
  std::lock_guard lock(g_targets_mutex);
  auto it = targets().find(key);
  if (it == targets().end()) return std::nullopt;
  return it->second;
}

void copy_page_link(const fw::Webview* key) {
  auto target = lookup(key);
  if (!target) return;
  auto copied = copy_tab_link(*target->app, target->tab_id);
  if (copied) return;
  std::fprintf(stderr, "[page-url-menu] copy failed: %s\n", copied.error().message.c_str());
  show_copy_failure(*target->app, copied.error().message);
}

}  // namespace

// An English prefix decides at once, even after a Chinese match: {"重新加载", "Reload"} gives the
// English title. Chinese markers may sit anywhere in a title; with no match at all, English is
// used.
std::string item_title(const std::vector<std::string>& titles) {
  static constexpr std::string_view kEnglish[] = {"Reload", "Inspect Element", "AutoFill", "Open Link", "Copy Link"};
  static constexpr std::string_view kChinese[] = {"重新载入", "重新加载", "检查元素", "自动填充", "打开链接", "复制链接"};
  bool chinese = false;
  for (const auto& title : titles) {
    for (auto marker : kEnglish) {
      if (title.starts_with(marker)) return "Copy page link";
    }
    for (auto marker : kChinese) {
      if (title.find(marker) != std::string::npos) chinese = true;
    }
  }
  return chinese ? "复制页面链接" : "Copy page link";
}

fw::Result<void> install(fw::App& app, fw::Webview& webview) {
  auto tab = tab_id_from_webview_label(webview.label());
  if (!tab) return fw::fail("Unsupported page webview");
  if (!app.on_main_thread()) return fw::fail("not on the main thread");
  const fw::Webview* key = &webview;
  fw::PageMenuHook hook;
  hook.item_title = [key](const std::vector<std::string>& titles) -> std::optional<std::string> {
    if (!lookup(key)) return std::nullopt;
    return item_title(titles);
  };
  hook.on_pick = [key] { copy_page_link(key); };
  // Registered only once the hook is accepted, so a refused webview leaves no entry behind.
  if (auto r = webview.set_page_menu_hook(std::move(hook)); !r) return r;
  std::lock_guard lock(g_targets_mutex);
  targets()[key] = Target{&app, *tab};
  return {};
}

fw::Result<void> uninstall(fw::Webview& webview) {
  std::lock_guard lock(g_targets_mutex);
  targets().erase(&webview);
  return {};
}

}  // namespace desktop::tabs::context_menu
