#pragma once
// Tray icons as a backend shows them. The core keeps what a page asked for and hands the backend
// the whole picture each time something changes; the backend reports clicks by the number the
// core gave the icon, never by anything a page chose.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/image_resource.hpp"
#include "desktop/framework/core/menu.hpp"
#include "desktop/framework/core/window.hpp"

namespace fw {

// A page's tray icons report clicks to it under this event name; only the framework sends it.
inline constexpr std::string_view kTrayEventName = "tray-icon-event";

struct TrayIconState {
  std::shared_ptr<const Image> icon;  // none: the icon shows no picture
  std::string tooltip;
  std::string title;
  bool visible = true;
  // The menu the icon offers; none: a click only reports itself.
  std::optional<std::vector<MenuEntry>> menu;
  bool show_menu_on_left_click = true;
};

enum class TrayClickKind : uint8_t { Click, DoubleClick };
enum class TrayButton : uint8_t { Left, Right, Middle };

struct TrayClick {
  TrayClickKind kind = TrayClickKind::Click;
  TrayButton button = TrayButton::Left;
  bool pressed = true;  // the button went down (false: it came up)
  PhysicalPosition position;  // the pointer on the desktop
};

// One icon in the platform's tray; it leaves the tray when it is destroyed, closing its menu if
// that is open.
class NativeTrayIcon {
 public:
  virtual ~NativeTrayIcon() = default;
  virtual Result<void> update(const TrayIconState& state) = 0;
};

}  // namespace fw
