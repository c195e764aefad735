#include "desktop/app/menu.hpp"

#include <cstdint>
#include <optional>

#include "desktop/log/desktop_log.hpp"
#include "desktop/app/log_upload.hpp"
#include "desktop/tabs/find_drop.hpp"
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/page_link.hpp"
#include "desktop/tabs/zoom.hpp"

namespace desktop::app {
namespace {

std::optional<uint32_t> copy_page_url_tab(std::string_view id) {
  if (!id.starts_with(tabs::kCopyPageUrlMenuPrefix)) return std::nullopt;
  return tabs::parse_tab_id(id.substr(tabs::kCopyPageUrlMenuPrefix.size()));
}

}  // namespace

std::string desktop_product_name(std::string_view edition_name) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!edition_name.empty() && ws(edition_name.front())) edition_name.remove_prefix(1);
  while (!edition_name.empty() && ws(edition_name.back())) edition_name.remove_suffix(1);
  return edition_name.empty() ? std::string("Quillary") : std::string(edition_name);
}

fw::MenuBar build_menu_bar(std::string_view product_name, std::string_view version) {
  using fw::MenuEntry;
  using fw::PredefinedItem;
  std::string name(product_name);
  auto about = MenuEntry::standard(PredefinedItem::About, "About " + name);
  about.about = {name, std::string(version)};
  fw::MenuBar bar;
  bar.menus.push_back({name,
                       {about, MenuEntry::separator(), MenuEntry::item("check-for-updates", "Check for Updates..."),
                        MenuEntry::separator(), MenuEntry::standard(PredefinedItem::Hide, "Hide " + name),
                        MenuEntry::standard(PredefinedItem::HideOthers), MenuEntry::standard(PredefinedItem::ShowAll),
                        MenuEntry::separator(), MenuEntry::item("quit", "Quit " + name, "CmdOrCtrl+Q")}});
  bar.menus.push_back({"Edit",
                       {MenuEntry::standard(PredefinedItem::Cut), MenuEntry::standard(PredefinedItem::Copy),
                        MenuEntry::standard(PredefinedItem::Paste), MenuEntry::standard(PredefinedItem::SelectAll),
                        MenuEntry::separator(), MenuEntry::item("page-find", "Find")}});
  bar.menus.push_back({"View",
                       {MenuEntry::item("zoom-in", "Zoom In", "CmdOrCtrl+="),
                        MenuEntry::item("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
                        MenuEntry::item("reset-zoom", "Actual Size", "CmdOrCtrl+0"), MenuEntry::separator(),
                        MenuEntry::item("toggle-devtools", "Toggle Developer Tools", "CmdOrCtrl+Alt+I")}});
  fw::Submenu help{"Help", {MenuEntry::item("upload-logs", "Send Log")}, true};
  bar.menus.push_back(std::move(help));
  return bar;
}

void handle_menu_event(fw::App& app, const fw::MenuEvent& event) {
  const std::string& id = event.id;
  if (auto tab = copy_page_url_tab(id)) {
    if (auto copied = tabs::copy_tab_link(app, *tab); !copied) {
      write_backend_log_line("[page-url-menu] copy failed: " + copied.error().message);
      tabs::show_copy_failure(app, copied.error().message);
    }
    return;
  }
  if (id == "toggle-devtools") {
    tabs::toggle_devtools(app);
  } else if (id == "check-for-updates") {
    app.emit("quillary-check-for-updates", nullptr);
  } else if (id == "quit") {
    app.request_exit(0);
  } else if (id == "upload-logs") {
    (void)log_upload::open(app);
  } else if (id == "zoom-in") {
    (void)tabs::change_active_page_zoom(app, 1);
  } else if (id == "zoom-out") {
    (void)tabs::change_active_page_zoom(app, -1);
  } else if (id == "reset-zoom") {
    (void)tabs::reset_active_page_zoom(app);
  } else if (id == "page-find") {
    (void)tabs::open_active_page_find(app);
  }
}

}  // namespace desktop::app
