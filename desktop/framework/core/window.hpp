#pragma once
// Windows and their child webviews as the application sees them; each backend
// implements these interfaces. Every operation is meant for the main thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/framework/core/download.hpp"
#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/menu.hpp"

namespace fw {

// The application's icon as pixels, for its windows and dialogs.
struct Icon {
  std::span<const uint8_t> rgba;  // row by row, 4 bytes per pixel, referred to in place
  uint32_t width = 0;
  uint32_t height = 0;
};

class Window;

struct Position {
  double x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
// A display, in physical pixels of the desktop's coordinate space.
struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the part windows may cover (without panels and docks)
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};
enum class Theme : uint8_t { Light, Dark };
// Logical points.
struct Rect {
  Position position;
  Size size;
  bool operator==(const Rect&) const = default;
};

enum class PageLoadEvent : uint8_t { Started, Finished };
struct PageLoadPayload {
  std::string url;
  PageLoadEvent event = PageLoadEvent::Started;
};

// Files dragged over a window or one of its webviews. Paths are given for enter and drop; the
// position (physical pixels, relative to the webview) for every kind but leave.
enum class DragDropKind : uint8_t { Enter, Over, Drop, Leave };
struct DragDropEvent {
  DragDropKind kind = DragDropKind::Enter;
  std::vector<std::string> paths;
  Position position;
};

enum class NewWindowResponse : uint8_t { Allow, Deny, Create };

// The answer to a window a page opened. `Create` names the webview the handler built for it,
// related to the opener (see WebviewAttributes::related_to); the engine shows the page there.
struct NewWindowAnswer {
  NewWindowResponse response = NewWindowResponse::Deny;
  std::string webview;
  NewWindowAnswer() = default;
  NewWindowAnswer(NewWindowResponse r) : response(r) {}  // NOLINT: plain answers convert
  static NewWindowAnswer create(std::string label) {
    NewWindowAnswer a(NewWindowResponse::Create);
    a.webview = std::move(label);
    return a;
  }
  bool operator==(NewWindowResponse r) const { return response == r; }
};

// One item the application adds at the end of the context menu the engine opens for a page.
struct PageMenuHook {
  // Given the titles of the items the engine put in the menu (mnemonic marks removed), the
  // title of the item to add; nothing leaves the menu as the engine built it.
  std::function<std::optional<std::string>(const std::vector<std::string>& titles)> item_title;
  // The user chose the item (main thread).
  std::function<void()> on_pick;
};

// Where a webview starts: a path inside the embedded assets, or an external URL.
struct WebviewUrl {
  enum class Kind : uint8_t { App, External } kind = Kind::App;
  std::string value;
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct WebviewAttributes {
  std::string label;
  WebviewUrl url;
  std::vector<InitScript> init_scripts;
  Rect bounds;
  bool visible = true;
  bool devtools = false;
  // Page-opened windows (window.open, target=_blank); absent: denied.
  std::function<NewWindowAnswer(const std::string& url)> on_new_window;
  // The webview whose page asked for this one as a new window: the engine must build it
  // sharing that page's process, or the opener's script handle would point nowhere.
  std::string related_to;
  // Allows or cancels a navigation; absent: allowed. The engine asks for the navigations of
  // the page's frames too.
  std::function<bool(const std::string& url)> on_navigation;
  // Allows or refuses a document that is about to replace the page itself, once its answer is
  // in and it would be shown; absent: allowed. Frames' documents and downloads never come here.
  std::function<bool(const std::string& url)> on_top_document;
  // Red, green, blue, alpha painted behind the page; absent: the backend's default.
  std::optional<std::array<uint8_t, 4>> background_color;
  // False switches the webview's own handling of dropped files off.
  bool file_drop = true;
};

// What the backend receives: the URL resolved and every script in final order.
struct WebviewSpec {
  std::string label;
  std::string url;
  std::vector<InitScript> init_scripts;
  Rect bounds;
  bool visible = true;
  bool devtools = false;
  std::optional<std::array<uint8_t, 4>> background_color;
  bool file_drop = true;
  std::string related_to;
};

struct WindowAttributes {
  std::string label;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Position> position;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  std::optional<Size> min_inner_size;
  bool maximized = false;
  bool fullscreen = false;
  // Laid out and rendered, but never on screen (a page-opened window not yet shown as a tab).
  bool offscreen = false;
};

// One answer to a page's command call.
struct IpcResponse {
  uint32_t callback = 0;
  uint32_t error = 0;
  bool ok = true;
  std::string json;                            // the value as JSON text
  std::optional<std::vector<uint8_t>> bytes;  // set when the value is raw bytes
  uint64_t document = 0;                      // the document that made the call
};

class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  virtual std::string window_label() const = 0;
  virtual Result<std::string> url() const = 0;
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual Result<void> eval(const std::string& script) = 0;
  virtual Result<Rect> bounds() const = 0;
  virtual Result<void> set_bounds(const Rect& bounds) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> close() = 0;
  // Re-attaches the webview to its window, which puts it in front of its siblings.
  virtual Result<void> reparent_to_front() = 0;
  virtual Result<void> set_zoom(double factor) = 0;
  virtual Result<void> open_devtools() = 0;
  virtual Result<void> close_devtools() = 0;
  virtual Result<bool> is_devtools_open() const = 0;
  // Moves the webview, page and all, into another window of the same backend.
  virtual Result<void> move_to_window(const std::shared_ptr<Window>&) {
    return fail("moving webviews is not supported by this backend");
  }
  // Runs a script and hands its result, as JSON text, to `done` on the main thread.
  virtual Result<void> evaluate(const std::string&, std::function<void(Result<std::string>)>) {
    return fail("script results are not supported by this backend");
  }
  // Stops the page's current load.
  virtual Result<void> stop_loading() { return {}; }
  // Hands every later download of this webview to `handlers`, replacing an earlier pair.
  virtual Result<void> install_download_handlers(DownloadHandlers handlers) {
    return fail("downloads are not supported by this backend");
  }

  // Adds an item to every context menu this webview's page opens, replacing an earlier hook;
  // nothing removes it.
  virtual Result<void> set_page_menu_hook(std::optional<PageMenuHook> hook) {
    return fail("page context menus are not supported by this backend");
  }

  // Delivery to the page; backends may override to observe traffic. A backend that numbers
  // documents drops what is addressed to a document other than the current one.
  // The response is handed over whole: an answer may be hundreds of megabytes of text.
  virtual void deliver_ipc_response(IpcResponse response);
  virtual void deliver_event(const std::string& event, const std::string& payload_json, uint64_t document = 0);

  // The page scripts that settle a call and dispatch an event in the page.
  static std::string ipc_response_script(const IpcResponse& response);
  static std::string event_script(const std::string& event, const std::string& payload_json);
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<std::string> title() const { return unsupported("title"); }
  virtual Result<void> set_size(const Size& size) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<void> close() = 0;

  // The area child webviews are laid out in, in physical pixels. It is smaller
  // than the inner size where the window also holds native parts (a menu bar).
  virtual Result<PhysicalSize> content_size() const { return inner_size(); }
  // Operations not every backend offers; the defaults say so.
  virtual Result<bool> is_minimized() const { return unsupported("is_minimized"); }
  virtual Result<bool> is_fullscreen() const { return unsupported("is_fullscreen"); }
  virtual Result<void> set_fullscreen(bool) { return unsupported("set_fullscreen"); }
  virtual Result<bool> is_focused() const { return unsupported("is_focused"); }
  virtual Result<void> start_dragging() { return unsupported("start_dragging"); }
  // The client area's and the frame's top-left corners on the desktop, and the frame's size.
  virtual Result<PhysicalPosition> inner_position() const { return unsupported("inner_position"); }
  virtual Result<PhysicalPosition> outer_position() const { return unsupported("outer_position"); }
  virtual Result<PhysicalSize> outer_size() const { return unsupported("outer_size"); }
  virtual Result<bool> is_decorated() const { return unsupported("is_decorated"); }
  virtual Result<bool> is_resizable() const { return unsupported("is_resizable"); }
  virtual Result<bool> is_closable() const { return unsupported("is_closable"); }
  virtual Result<bool> is_minimizable() const { return unsupported("is_minimizable"); }
  virtual Result<bool> is_maximizable() const { return unsupported("is_maximizable"); }
  virtual Result<bool> is_enabled() const { return unsupported("is_enabled"); }
  virtual Result<bool> is_always_on_top() const { return unsupported("is_always_on_top"); }
  virtual Result<Theme> theme() const { return unsupported("theme"); }
  // The display the window is on; none before it is on one.
  virtual Result<std::optional<Monitor>> current_monitor() const { return unsupported("current_monitor"); }
  // Pops a context menu up at a point of the area the webviews are laid out in (physical
  // pixels) without waiting for it; picked items reach the menu-event handlers by id. The menu is
  // tagged with `owner`, so Runtime::close_popup_menus can close it while it is open.
  virtual Result<void> popup_menu(const std::vector<MenuEntry>& entries, Position at, const std::string& owner = {}) {
    return unsupported("popup_menu");
  }

 protected:
  static std::unexpected<Error> unsupported(std::string_view what);
};

// The text with which an operation a backend does not offer fails.
inline constexpr std::string_view kNotSupportedHere = "not supported on this platform";

}  // namespace fw
