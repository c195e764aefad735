#pragma once
// Native menus as data: the application describes its menu bar once and the
// backend turns it into the platform's own widgets.
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// A page's own menus report picks to it under this event name; only the framework sends it.
inline constexpr std::string_view kMenuEventName = "menu-event";

// Items whose behaviour the platform provides. A backend without a form for
// one of them leaves it out.
enum class PredefinedItem : uint8_t { About, Hide, HideOthers, ShowAll, Cut, Copy, Paste, SelectAll };

struct AboutInfo {
  std::string name;
  std::string version;
  bool operator==(const AboutInfo&) const = default;
};

struct MenuEntry {
  enum class Kind : uint8_t { Item, Separator, Predefined, Submenu } kind = Kind::Item;
  std::string id;           // Item: reported to the menu-event handlers when picked
  std::string label;        // Item, Predefined (empty: the platform's label)
  std::string accelerator;  // "CmdOrCtrl+Q" form; empty: none
  PredefinedItem predefined = PredefinedItem::About;
  AboutInfo about;  // Predefined About
  bool enabled = true;
  bool checkable = false;  // Item: shown with a check mark that a pick toggles
  bool checked = false;
  std::vector<MenuEntry> children;  // Submenu: its items, under `label`

  static MenuEntry item(std::string id, std::string label, std::string accelerator = {}) {
    MenuEntry e;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
  }
  static MenuEntry separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
  }
  static MenuEntry standard(PredefinedItem which, std::string label = {}) {
    MenuEntry e;
    e.kind = Kind::Predefined;
    e.predefined = which;
    e.label = std::move(label);
    return e;
  }
  bool operator==(const MenuEntry&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
  bool help = false;  // the application's help menu
};

struct MenuBar {
  std::vector<Submenu> menus;
};

enum class MessageKind : uint8_t { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
};

}  // namespace fw
